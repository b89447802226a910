// The precompiled headers of cmake/KelvantoLibrary.cmake are built beside this empty source.

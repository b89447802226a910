#pragma once

// Paths of the checkout and of the build tree that tests and benchmarks use. Each target defines the
// ones it is given by kelvanto_test_paths (cmake/KelvantoLibrary.cmake) in a source generated for it,
// so no other object carries the checkout's absolute path and a second clone's build takes them from
// the compiler cache. Using one the target was not given fails at link time.

extern const char KELVANTO_SOURCE_DIR[];  // the checkout
extern const char KELVANTO_TEST_DIR[];    // the folder of the CMakeLists.txt that made the target
extern const char KELVANTO_BUILD_DIR[];   // the build tree
extern const char KELVANTO_TINY_MODELS_DIR[];
extern const char KELVANTO_TEST_WHISPER_MODEL[];
extern const char KELVANTO_TEST_PARAKEET_MODEL[];
extern const char KELVANTO_SHELL_ARTIFACTS[];
extern const char KELVANTO_AGENT_TOOLS_DIR[];  // the pinned agent tools' node_modules

// Programs of the build.
extern const char KELVANTO_BINARY[];
extern const char KELVANTO_ASR_SIDECAR_BINARY[];
extern const char KELVANTO_DIARIZE_PROBE[];
extern const char KELVANTO_FAKE_COMPANION[];
extern const char KELVANTO_GEN_MODEL_BINARY[];
extern const char KELVANTO_MCP_SERVER[];
extern const char KELVANTO_PARAKEET_CLI[];
extern const char KELVANTO_STANDIN_WINDOW[];
extern const char KELVANTO_TRANSCRIBE_BINARY[];
extern const char KELVANTO_WHISPER_CLI[];

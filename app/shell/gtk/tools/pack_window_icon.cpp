// Build tool: turns the 32 × 32 PNG rendered from the application's vector mark into the C++
// source of the default window icon's RGBA bytes.
//   pack_window_icon <icon.png> <out.cpp>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr unsigned kSide = 32;

bool read_rgba(const char* path, std::vector<unsigned char>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return false;
  if (image.width != kSide || image.height != kSide) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack_window_icon <icon.png> <out.cpp>\n");
    return 2;
  }
  std::vector<unsigned char> rgba;
  if (!read_rgba(argv[1], rgba)) {
    std::fprintf(stderr, "pack_window_icon: %s is not a readable %u x %u PNG\n", argv[1], kSide, kSide);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << "// Generated from ui/public/favicon.svg by pack_window_icon; do not edit.\n"
         "#include \"window_icon.hpp\"\n\n"
         "namespace kelvanto::shell_gtk {\n\n"
         "const std::array<std::uint8_t, kWindowIconBytes> kWindowIconRgba = {";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(rgba[i]) << ",";
  }
  out << "\n};\n\n}  // namespace kelvanto::shell_gtk\n";
  return out ? 0 : 1;
}

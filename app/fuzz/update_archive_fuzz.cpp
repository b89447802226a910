// A release archive unpacked into a staging folder; nothing may land beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kelvanto/app/update_channel/bundle_files.hpp"
#include "kelvanto/app/update_channel/update_archive.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one folder serves every input of the process; each run has to empty it again for
  // the next.
  static kelvanto::base::TempDir dir;
  const fs::path staging = dir.path() / ".kelvanto-update-fuzz00";
  fs::create_directories(staging);
  (void)kelvanto::app::update_channel::unpack_update_archive(
      std::string_view(reinterpret_cast<const char*>(data), size), staging);
  // Refused archives are checked too, since the unpack result is ignored: an entry like "../x"
  // written out of staging would show up here.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path() != staging) __builtin_trap();
  kelvanto::app::update_channel::remove_tree(staging);
  return 0;
}

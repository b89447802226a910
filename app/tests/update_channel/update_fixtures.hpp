#pragma once

// Keys and signatures from Debian's minisign, and release archives written with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "update_test_files.hpp"

namespace kelvanto::app::update_channel::testing {

inline void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A minisign key pair made by the minisign program, without a password.
struct SigningKey {
  std::filesystem::path secret;
  std::string public_text;  // Base64 of the whole .pub file

  static SigningKey make(const std::filesystem::path& dir, const std::string& name) {
    SigningKey key{dir / (name + ".key"), {}};
    const auto pub = dir / (name + ".pub");
    run("minisign -G -W -p '" + pub.string() + "' -s '" + key.secret.string() + "' >/dev/null 2>&1");
    key.public_text = base64_of(slurp(pub));
    return key;
  }

  // Base64 of the whole .minisig of `bytes`; `legacy` makes an "Ed" (not prehashed) signature.
  std::string sign(const std::string& bytes, bool legacy = false) const {
    const auto dir = secret.parent_path();
    const auto file = dir / "to-sign";
    spill(file, bytes);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret.string() + "' -m '" +
        file.string() + "' -x '" + file.string() + ".minisig' -t 'Kelvanto release' >/dev/null 2>&1");
    return base64_of(slurp(file.string() + ".minisig"));
  }
};

// One entry of a test archive.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  unsigned mode = 0644;
  std::string data;
  std::string link;  // symbolic or hard link target
};

inline Entry file(std::string path, std::string data, unsigned mode = 0644) {
  return {std::move(path), AE_IFREG, mode, std::move(data), {}};
}
inline Entry folder(std::string path, unsigned mode = 0755) {
  return {std::move(path), AE_IFDIR, mode, {}, {}};
}

// A tar archive in memory, gzip-compressed unless `gzip` is false.
inline std::string make_archive(const std::vector<Entry>& entries, bool gzip = true) {
  std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(writer.get());
  if (gzip) archive_write_add_filter_gzip(writer.get());
  std::vector<char> buffer(64 << 20);
  std::size_t used = 0;
  archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry.get(), e.link.c_str());
    archive_entry_set_size(entry.get(), e.type == AE_IFREG && e.link.empty() ? e.data.size() : 0);
    archive_write_header(writer.get(), entry.get());
    if (!e.data.empty() && e.link.empty()) archive_write_data(writer.get(), e.data.data(), e.data.size());
  }
  archive_write_close(writer.get());
  return std::string(buffer.data(), used);
}

inline std::string info_plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleName</key>\n  <string>Kelvanto</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// A small release bundle: its property list and one marker program.
inline std::vector<Entry> small_bundle(const std::string& version) {
  return {folder("Kelvanto.app"), folder("Kelvanto.app/Contents"), folder("Kelvanto.app/Contents/MacOS"),
          file("Kelvanto.app/Contents/Info.plist", info_plist(version)),
          file("Kelvanto.app/Contents/MacOS/kelvanto", "#!/bin/sh\necho " + version + "\n", 0755)};
}

}  // namespace kelvanto::app::update_channel::testing

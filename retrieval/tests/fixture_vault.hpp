/*
 * Keeps a vault in a temporary directory and gives tests raw control over what lies on its disk.
 * The add methods only write files; index() then scans them into the opened vault, so tests add
 * first, index after, and index again after later additions. Failures to open, to write a contact
 * or to scan become std::runtime_error, which stops a test before it judges a tool on a half-built
 * vault.
 */
#pragma once

// A small real vault for the tool tests: note files written as raw text (so headers can be as
// damaged as a user's editor leaves them), contact files, transcript documents, a real index.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/retrieval/tools.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::retrieval::testing {

namespace fs = std::filesystem;

class FixtureVault {
 public:
  FixtureVault() {
    auto opened = vault::Vault::open(dir_ / "vault", dir_ / "data");
    if (!opened) throw std::runtime_error(opened.error().message());
    vault_ = *opened;
  }

  vault::Vault& vault() { return *vault_; }
  std::shared_ptr<vault::Vault> shared() { return vault_; }
  fs::path root() const { return dir_ / "vault"; }
  fs::path data_dir() const { return dir_ / "app-data"; }

  // `header_lines` are YAML lines after id, title and started_at; a transcript document is
  // written beside the note when given.
  void add_note(const std::string& id, const std::string& title, const std::string& started_at,
                const std::string& header_lines = "", const std::string& body = "\n",
                const std::string& transcript_json = "") {
    // The title goes in between double quotes unescaped, so a quote or backslash in it acts as
    // YAML syntax.
    std::string header =
        "id: " + id + "\ntitle: \"" + title + "\"\nstarted_at: " + started_at + "\n" + header_lines;
    if (!transcript_json.empty()) {
      fs::create_directories(root() / "meetings" / id);
      // The temporary stream closes at the end of this statement, so the data is on disk before a
      // later index().
      std::ofstream(root() / "meetings" / id / "transcript.json") << transcript_json;
      header += "transcript: ./" + id + "/transcript.json\n";
    }
    fs::create_directories(root() / "meetings");
    std::ofstream(root() / "meetings" / (id + ".md"), std::ios::binary) << "---\n"
                                                                        << header << "---\n"
                                                                        << body;
  }

  // Leaves the transcript folder and the index alone; an absent file is no error, as fs::remove
  // then just returns false.
  void remove_note_file(const std::string& id) { fs::remove(root() / "meetings" / (id + ".md")); }

  void add_contact(const std::string& slug, vault::ContactFrontmatter header, const std::string& body = "") {
    if (auto written = vault::write_contact_file(root(), slug, header, body); !written) {
      throw std::runtime_error(written.error().message());
    }
  }

  void index() {
    if (auto scanned = vault::scan_and_index(*vault_); !scanned)
      throw std::runtime_error(scanned.error().message());
  }

  // Binary mode keeps the bytes exact for comparisons; a file that cannot be opened reads as an
  // empty string.
  std::string read_file(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  // Declared before vault_, so it exists when the constructor opens the vault and outlives this
  // object's hold on it.
  base::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

inline vault::ContactFrontmatter contact(std::string name) {
  vault::ContactFrontmatter header;
  header.name = std::move(name);
  // A fixed instant keeps the written files the same from run to run.
  header.created_at = base::UtcInstant{1'700'000'000, 0};
  header.updated_at = header.created_at;
  return header;
}

}  // namespace kelvanto::retrieval::testing

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The native file dialogs. Each backend registers one as managed state; callers block their
// own (non-main) thread until the dialog closes.
namespace kelvanto::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, matched in any letter case
};

struct OpenFileDialog {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> starting_directory;
};

struct OpenFolderDialog {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> starting_directory;  // ignored unless it is a directory
};

struct SaveFileDialog {
  std::optional<std::string> title;
  std::string file_name;  // proposed
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen local path, or none when the dialog was closed (or the choice is not local).
  virtual std::optional<std::filesystem::path> pick_file(const OpenFileDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const OpenFolderDialog& dialog) = 0;
  // The path the user chose to save to, or none when the dialog was cancelled.
  virtual std::optional<std::filesystem::path> save_file(const SaveFileDialog& dialog) = 0;
  // Whether an open dialog can be shown to anyone; a headless run has nobody to answer one.
  virtual bool can_open() const { return true; }
};

// "*.[wW][aA][vV]" for "wav": a case-blind pattern for dialogs that match case.
std::string case_blind_pattern(const std::string& extension);

// For headless runs: every open dialog takes the first line of the file named by
// KELVANTO_TEST_DIALOG_ANSWERS (a path, or empty for closed); no file or no line means closed.
// A save dialog logs its title, proposed name and filters and answers KELVANTO_TEST_SAVE_DIALOG,
// or is cancelled when that is unset or empty.
class HeadlessDialogs : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const OpenFileDialog& dialog) override;
  std::optional<std::filesystem::path> pick_folder(const OpenFolderDialog& dialog) override;
  std::optional<std::filesystem::path> save_file(const SaveFileDialog& dialog) override;
  // Only with KELVANTO_TEST_DIALOG_ANSWERS set.
  bool can_open() const override;
};

}  // namespace kelvanto::shell

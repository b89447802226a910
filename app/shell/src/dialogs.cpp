/*
 * Answers file dialogs without showing any, from environment variables and a file of queued paths.
 * Picking a file or a folder uses up one line of the same queue, so the lines must stand in the
 * order the dialogs will open. The save dialog reads a variable of its own, which it does not use
 * up, and prints what it was asked for to stderr. No path means no choice was made, also when the
 * queue is empty.
 */
#include "kelvanto/shell/dialogs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace kelvanto::shell {
namespace {

// Held from the read to the rewrite, so that two threads of this process cannot take the same
// line.
std::mutex answers_mutex;

// Takes the first line off the answers file, so a test can queue one answer per dialog.
std::optional<std::filesystem::path> next_answer() {
  const char* file = std::getenv("KELVANTO_TEST_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  const std::lock_guard lock(answers_mutex);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string first;
  if (!std::getline(in, first)) return std::nullopt;
  std::ostringstream rest;
  rest << in.rdbuf();
  in.close();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << rest.str();
  // An empty line has been used up by now, so it works as a queued cancel.
  if (first.empty()) return std::nullopt;
  return std::filesystem::path(first);
}

}  // namespace

// Letters become pairs and other characters stay as they are: "mp3" gives "*.[mM][pP]3".
std::string case_blind_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Tells whether an answers file is named, not whether it exists or still holds a line.
bool HeadlessDialogs::can_open() const {
  const char* file = std::getenv("KELVANTO_TEST_DIALOG_ANSWERS");
  return file && *file;
}

std::optional<std::filesystem::path> HeadlessDialogs::pick_file(const OpenFileDialog&) {
  return next_answer();
}

std::optional<std::filesystem::path> HeadlessDialogs::pick_folder(const OpenFolderDialog&) {
  return next_answer();
}

std::optional<std::filesystem::path> HeadlessDialogs::save_file(const SaveFileDialog& dialog) {
  std::string filters;
  for (const auto& filter : dialog.filters) {
    filters += fmt::format("{}{} ({})", filters.empty() ? "" : "; ", filter.name,
                           fmt::join(filter.extensions, ", "));
  }
  std::fputs(fmt::format("save dialog: title \"{}\", name \"{}\", filters {}\n", dialog.title.value_or(""),
                         dialog.file_name, filters)
                 .c_str(),
             stderr);
  const char* answer = std::getenv("KELVANTO_TEST_SAVE_DIALOG");
  if (!answer || !*answer) return std::nullopt;
  return std::filesystem::path(answer);
}

}  // namespace kelvanto::shell

/*
 * Splits a companion's standard error into progress reports for a callback and free text for a
 * bounded tail. The drain loop runs on its caller's thread until the reader returns anything but a
 * line. Another thread may call joined() meanwhile, since both tail methods take the same lock.
 */
#include "stderr_drain.hpp"

#include <fmt/format.h>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/line_reader.hpp"
#include "kelvanto/summarize/progress.hpp"
#include "kelvanto/summarize/resident.hpp"

namespace kelvanto::summarize::detail {
namespace {

// A line cut at the length limit may end inside a character.
void drop_cut_character(std::string& line) {
  // A UTF-8 character has at most four bytes, so a cut leaves at most three of them behind.
  for (int i = 0; i < 3 && !line.empty() && !base::unicode::is_valid_utf8(line); ++i) line.pop_back();
}

}  // namespace

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kStderrTailLines) lines_.pop_front();
}

std::string StderrTail::joined() const {
  std::lock_guard lock(mutex_);
  return fmt::format("{}", fmt::join(lines_, " | "));
}

void drain_companion_stderr(int fd, int cancel_fd, StderrTail& tail,
                            const std::function<void(std::uint64_t, std::uint64_t)>& on_progress) {
  platform::LineReader reader(fd, 8192);
  const platform::LineReader::Options options{.max_line = kStderrLineBytes,
                                              .overflow = platform::LineReader::Overflow::truncate,
                                              .cancel_fd = cancel_fd};
  bool discarding = false;
  for (;;) {
    auto read = reader.read_line(options);
    if (read.status != platform::LineReader::Status::line) return;
    if (discarding) continue;
    // A shorter line is never trimmed: if it is invalid it must stay so, to start the discarding
    // below.
    if (read.line.size() >= kStderrLineBytes && read.line.back() != '\n') drop_cut_character(read.line);
    if (!base::unicode::is_valid_utf8(read.line)) {
      discarding = true;
      continue;
    }
    // Progress lines stay out of the tail, so many of them cannot push out the free text.
    if (const auto progress = parse_progress_line(read.line)) {
      on_progress(progress->first, progress->second);
      continue;
    }
    tail.push(std::string(base::unicode::trim_end(read.line)));
  }
}

}  // namespace kelvanto::summarize::detail

/*
 * Feeds text through pipes to a line reader and checks how a read ends: with a line, at end of
 * input, at a deadline, on an over-long line or on cancellation. The reader is given the bare
 * number of a descriptor that the pipe owns, so each pipe is declared before its reader.
 */
#include "kelvanto/platform/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::platform {
namespace {

using namespace std::chrono_literals;
using Status = LineReader::Status;

struct TestPipe {
  TestPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  void put(const std::string& text) { ASSERT_EQ(::write(write.get(), text.data(), text.size()), ssize_t(text.size())); }
  UniqueFd read;
  UniqueFd write;
};

// Gives a read two seconds, so a reader that misses its data fails the test instead of hanging it.
LineReader::Options soon(LineReader::Options options = {}) {
  options.deadline = std::chrono::steady_clock::now() + 2s;
  return options;
}

TEST(LineReader, SplitsLinesAcrossBufferRefillsAndKeepsALastPartialLine) {
  TestPipe pipe;
  const std::string long_line(20000, 'a');
  // All 20013 bytes fit in a default Linux pipe, so this write returns before anyone reads; the
  // 8192-byte buffer then needs at least three fills.
  pipe.put("one\ntwo\n" + long_line + "\nlast");
  pipe.write.reset();
  LineReader reader(pipe.read.get(), 8192);
  EXPECT_EQ(reader.read_line(soon()).line, "one\n");
  EXPECT_EQ(reader.read_line(soon()).line, "two\n");
  EXPECT_EQ(reader.read_line(soon()).line, long_line + "\n");
  const auto last = reader.read_line(soon());
  EXPECT_EQ(last.status, Status::line);
  EXPECT_EQ(last.line, "last");
  EXPECT_EQ(reader.read_line(soon()).status, Status::eof);
}

TEST(LineReader, TimeoutKeepsWhatArrivedForTheNextCall) {
  TestPipe pipe;
  pipe.put("half");
  LineReader reader(pipe.read.get());
  EXPECT_EQ(reader.read_line({.deadline = std::chrono::steady_clock::now() + 50ms}).status, Status::timeout);
  pipe.put(" line\n");
  EXPECT_EQ(reader.read_line(soon()).line, "half line\n");
}

TEST(LineReader, OverLongLinesFailOrAreCut) {
  TestPipe pipe;
  pipe.put(std::string(100, 'x') + "\nnext\n");
  {
    LineReader reader(pipe.read.get(), 16);
    // Ten of the 100 characters come back without a newline; the other 90 are dropped, so the next
    // read starts at the following line.
    const auto cut = reader.read_line(soon({.max_line = 10, .overflow = LineReader::Overflow::truncate}));
    EXPECT_EQ(cut.line, std::string(10, 'x'));
    EXPECT_EQ(reader.read_line(soon({.max_line = 10})).line, "next\n");
  }
  pipe.put(std::string(100, 'y') + "\n");
  LineReader reader(pipe.read.get(), 16);
  EXPECT_EQ(reader.read_line(soon({.max_line = 10})).status, Status::too_long);
}

TEST(LineReader, CancelFdEndsAWaitWithoutData) {
  TestPipe data;
  TestPipe cancel;
  LineReader reader(data.read.get());
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    cancel.put("x");
  });
  // No deadline is given and the data pipe's write end stays open, so only the cancel descriptor
  // can end this wait.
  EXPECT_EQ(reader.read_line({.cancel_fd = cancel.read.get()}).status, Status::cancelled);
  waker.join();
}

}  // namespace
}  // namespace kelvanto::platform

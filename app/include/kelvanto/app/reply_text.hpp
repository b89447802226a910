#pragma once

#include <cstddef>
#include <string>

#include "kelvanto/shell/command.hpp"

namespace kelvanto::app {

// A large reply's wire text as its command writes it. Where the shell passes replies on as they are
// written, each slice goes out once it is full, so the first items reach the page while the rest is
// still being written; elsewhere the text stays whole.
class ReplyText {
 public:
  // A slice is sent once it holds this much.
  static constexpr std::size_t kSliceBytes = 64 * 1024;

  explicit ReplyText(shell::Resolver resolver);

  // What is written and not sent yet: append to it.
  std::string& text() { return text_; }
  // Called after each whole item (a row): the text so far may go out.
  void wrote();
  // Whether part of the reply has gone out: it can no longer be taken back for an error.
  bool sent_some() const { return sent_some_; }

 private:
  [[gnu::noinline]] void send();

  shell::Resolver resolver_;
  bool slices_;
  bool sent_some_ = false;
  std::string text_;
};

}  // namespace kelvanto::app

#include "kelvanto/app/reply_text.hpp"

#include <utility>

namespace kelvanto::app {

ReplyText::ReplyText(shell::Resolver resolver)
    : resolver_(std::move(resolver)), slices_(resolver_.takes_slices()), text_(shell::kWireOkPrefix) {
  if (slices_) text_.reserve(kSliceBytes * 2);
}

void ReplyText::wrote() {
  if (slices_ && text_.size() >= kSliceBytes) send();
}

// Apart from `wrote`, where GCC 12 takes the known length for a copy into a short string's buffer.
void ReplyText::send() {
  // Moved on, never copied: the slice is written to the connection as it is.
  resolver_.send_slice(std::move(text_));
  text_.clear();
  text_.reserve(kSliceBytes * 2);
  sent_some_ = true;
}

}  // namespace kelvanto::app

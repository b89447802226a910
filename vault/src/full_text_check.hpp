#pragma once

#include <mutex>

namespace kelvanto::vault {

class Vault;

// The whole full-text table read once, before the first search answers, for damage deep inside
// its pages that the probe at open does not reach. A damaged table is rebuilt from the notes
// first. Lists and writes never wait for it; an index that is as a healthy close left it needs
// none.
class FullTextCheck {
 public:
  explicit FullTextCheck(bool vouched) : vouched_(vouched) {}

  // Checks (and rebuilds) unless done before; a search waiting here waits for the first one.
  // Takes the index mutex itself.
  void ensure(Vault& vault);
  // Reads the whole table now, unless done before; true when it is healthy. Nothing is rebuilt.
  bool healthy_now(Vault& vault);
  // The table was read whole and found healthy, or rebuilt, or needed no check.
  bool vouched();

 private:
  std::mutex mutex_;
  bool vouched_;
};

}  // namespace kelvanto::vault

#include "logind_sleep.hpp"

namespace kelvanto::detect {

std::shared_ptr<SleepSignals> make_logind_sleep_signals() {
  return nullptr;
}

}  // namespace kelvanto::detect

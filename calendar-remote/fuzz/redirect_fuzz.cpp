// One request on the sign-in's loopback listener, judged against the state "S": a code only with
// that state and without an error pair, always one of the known pages or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvanto/calendar_remote/oauth_sign_in.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace remote = kelvanto::calendar_remote;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const remote::RedirectOutcome outcome = remote::judge_redirect(request, "S");
  if (outcome.code && outcome.page != "Kelvanto is connected. You can close this tab.") std::abort();
  if (!outcome.code && outcome.code.error().kind != remote::CalendarRemoteError::Kind::NotCompleted)
    std::abort();
  (void)remote::query_pairs(request);
  (void)remote::percent_decode(request);
  return 0;
}

/*
 * Checks the consent record's Markdown text in full, both for an empty record and for tables of
 * events, so that a change in wording, spacing or escaping shows up.
 */
#include "kelvanto/voiceid/consent_record.hpp"

#include <gtest/gtest.h>

namespace kelvanto::voiceid {
namespace {

constexpr const char* kHead =
    "# Voice data & consent\n\nThis record lists every time a voiceprint sample was stored on this device, "
    "and why. "
    "It stays on your device.\n\n";

TEST(ConsentRecord, EmptyRecord) {
  EXPECT_EQ(render_voice_consent_record({}),
            std::string(kHead) + "0 consent events.\n\n_No voice data has been stored yet._\n");
}

TEST(ConsentRecord, OneRowPerEventWithLabelsAndEscapes) {
  // The true flag adds "(you)" to the name, the missing meeting becomes a dash, and 4200
  // milliseconds are shown as 4.2s.
  const std::vector<ConsentEvent> one{
      {1, 5, "Ana", "enrollment", true, std::nullopt, 4200, "2024-01-02T03:04:05+00:00"}};
  EXPECT_EQ(render_voice_consent_record(one),
            std::string(kHead) +
                "1 consent event.\n\n| Date | Person | Consent basis | Meeting | Sample length "
                "|\n|---|---|---|---|---|\n"
                "| 2024-01-02T03:04:05+00:00 | Ana (you) | Explicit enrollment | \u2014 | 4.2s |\n");

  // Covers the awkward cells: a pipe is escaped, a newline becomes a space and a carriage return
  // stays. A length of 0 shows the same dash as a missing one, a basis without a label is printed
  // as it is, and 12345 milliseconds are cut to 12.3s.
  const std::vector<ConsentEvent> events{
      {1, 1, "A|B", "correction_opt_in", false, "note|1", 500, "t1"},
      {2, 2, "Line\nbreak\r", "reenroll", false, std::nullopt, 0, "t2"},
      {3, 3, "C", "auto_attribution", false, "n\nx", std::nullopt, "t3"},
      {4, 4, "D", "future_basis", false, std::nullopt, 12345, "t4"},
  };
  EXPECT_EQ(render_voice_consent_record(events),
            std::string(kHead) +
                "4 consent events.\n\n| Date | Person | Consent basis | Meeting | Sample length "
                "|\n|---|---|---|---|---|\n"
                "| t1 | A\\|B | Voice-sample opt-in (name correction) | note\\|1 | 0.5s |\n"
                "| t2 | Line break\r | Re-enrollment | \u2014 | \u2014 |\n"
                "| t3 | C | Automatic recognition | n x | \u2014 |\n"
                "| t4 | D | future_basis | \u2014 | 12.3s |\n");
}

}  // namespace
}  // namespace kelvanto::voiceid

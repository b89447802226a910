// Attendee candidates from a note's system-calendar meeting, on a real vault with contacts.
#include "kelvanto/app/pipeline/calendar_priors.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;
using Candidate = voiceid::CalendarCandidate;

constexpr const char* kNote = "01HF7YAT000000000000000031";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// `more` is spliced between other header lines, so it must be empty or whole lines that end in a
// newline.
std::string contact(const std::string& name, const std::string& more = "") {
  return "---\nname: " + name + "\n" + more +
         "created_at: 2026-01-01T00:00:00Z\nupdated_at: 2026-01-01T00:00:00Z\n---\n";
}

// Builds a fresh vault with one note and the same four contacts on each call, then asks for that
// note's candidates. `calendar` goes into the note header as it stands, so unless empty it must
// end in a newline. The files have to be on disk before the scan, or the index would miss them.
std::vector<Candidate> priors_for(const std::string& calendar,
                                  std::span<const voiceid::GalleryVoice> voices) {
  base::TempDir dir;
  const auto root = dir.path() / "vault";
  write_text(root / "meetings/m.md", std::string("---\nid: ") + kNote +
                                         "\ntitle: M\nstarted_at: 2026-03-10T14:00:00Z\n" + calendar +
                                         "---\n\n");
  write_text(root / "contacts/ana-lima.md", contact("Ana Lima", "voice_id: 7\n"));
  write_text(root / "contacts/bo-chen.md", contact("Bo Chen"));
  // The alias repeats the other contact's name, which is what makes "Bo Chen" ambiguous.
  write_text(root / "contacts/bo-chang.md", contact("Bo Chang", "aliases: [Bo Chen]\n"));
  write_text(root / "contacts/me.md", contact("Me Myself", "voice_id: 1\n"));
  auto vault = vault::Vault::open(root, std::nullopt);
  EXPECT_TRUE(vault);
  EXPECT_TRUE(vault::scan_and_index(**vault));
  return calendar_priors_for_note(**vault, kNote, voices);
}

TEST(CalendarPriors, AttendeesOfASystemCalendarMeeting) {
  // The ids tie in with the voice_id lines of the contacts: 1 is the owner's voice, 7 is Ana's.
  const std::vector<voiceid::GalleryVoice> voices{{1, "Owner voice", true, {}}, {7, "Ana", false, {}}};
  // The first entry equals Ana's name only once its outer and repeated inner spaces are collapsed.
  // The blank last entry gives no candidate.
  const std::string local =
      "calendar:\n  title: Sync\n  attendees:\n  - ' Ana   Lima '\n  - Ana Lima\n  - Bo Chen\n  - Cleo Park\n"
      "  - '  '\n  source: Local macOS calendars\n";
  // Ana twice is one candidate with her voice; "Bo Chen" matches two contacts and is dropped; Cleo has
  // no contact; the owner joins, named after the contact linked to the voice.
  EXPECT_EQ(priors_for(local, voices), (std::vector<Candidate>{{"Ana Lima", "ana-lima", 7},
                                                               {"Cleo Park", std::nullopt, std::nullopt},
                                                               {"Me Myself", "me", 1}}));
  // Ana has a contact and a voice, yet with another source nobody is returned, not even the owner.
  EXPECT_TRUE(
      priors_for("calendar:\n  title: Sync\n  attendees:\n  - Ana Lima\n  source: Google Calendar\n", voices)
          .empty());
  // Without a calendar block the owner is not added on their own.
  EXPECT_TRUE(priors_for("", voices).empty());
}

}  // namespace
}  // namespace kelvanto::app::pipeline

// The participant header write draws the generated body sections again from the header, without
// narrowing the stored action items to the summary's vocabulary.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvanto/app/pipeline/participant_frontmatter.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace fs = std::filesystem;

// Builds a meeting note on disk whose header and body disagree, opens and indexes a vault over it,
// writes a participant list into the header, then reads the whole file back. The header's summary,
// action items and decisions must replace the outdated sections below, while the user's notes and
// the transcript stay as typed. The scan comes before the write, which finds the note by id.
TEST(ParticipantSections, TheBodyFollowsTheHeaderAndItemsKeepTheirStatus) {
  base::TempDir dir;
  const fs::path note = dir.path() / "vault" / "meetings" / "weekly.md";
  fs::create_directories(note.parent_path());
  // Kept in one string so that the bytes put into the header are the same bytes searched for after
  // the write.
  const std::string items =
      "action_items:\n- text: Send deck\n  owner: Ana\n  status: in_progress\n  id: "
      "01HF7YAT00000000000000000A\n"
      "  source_meeting: 01HF7YAT000000000000000001\n";
  std::ofstream(note)
      << "---\nid: 01HF7YAT000000000000000001\ntitle: Weekly\nstarted_at: 2026-03-10T14:00:00Z\n"
         "tags:\n- budget\nsummary: We met.\n"
      << items
      << "decisions:\n- Cut travel\n- text: Hire\n  status: open\n---\n\n## Summary\n\nStale.\n\n"
         "## My notes\n\nmine\n\n## Action items\n\n- [ ] stale\n\n## Transcript\n\nhello\n";
  auto vault = vault::Vault::open(dir.path() / "vault", dir.path() / "index");
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault::scan_and_index(**vault));

  voiceid::Participant ana;
  ana.label = "Ana";
  ana.attribution = "confirmed";
  // The same label twice with different attributions: the header must keep the first, so confirmed
  // wins over manual.
  voiceid::Participant again = ana;
  again.attribution = "manual";
  const std::vector<voiceid::Participant> participants = {ana, again};
  ASSERT_TRUE(write_participant_frontmatter(**vault, "01HF7YAT000000000000000001", participants));

  const std::string text = base::read_whole_file(note).value_or("");
  EXPECT_NE(text.find("participants:\n- Ana\n"), std::string::npos) << text;
  EXPECT_NE(text.find("participant_attribution:\n  Ana: confirmed\n"), std::string::npos) << text;
  EXPECT_NE(text.find(items), std::string::npos) << text;
  EXPECT_NE(text.find("decisions:\n- Cut travel\n- text: Hire\n  status: open\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n## Summary\n\nWe met.\n"), std::string::npos) << text;
  // The stored in_progress is drawn as "in progress", and the item's id is lowercased to form the
  // anchor after "^ai-".
  EXPECT_NE(text.find("- [ ] Send deck \u2014 Ana (in progress) ^ai-01hf7yat00000000000000000a\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("## Decisions\n\n- Cut travel\n- Hire (open)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## My notes\n\nmine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## Transcript\n\nhello\n"), std::string::npos) << text;
  // The search is case-sensitive, so the old summary and the old action item each need their own
  // check.
  EXPECT_EQ(text.find("Stale."), std::string::npos) << text;
  EXPECT_EQ(text.find("stale"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvanto::app::pipeline

// Every committed merge is reported once, merged-away id first, so callers can repoint what
// still names the voice that went.
#include <gtest/gtest.h>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/voiceid/gallery.hpp"

namespace kelvanto::voiceid {
namespace {

using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(VoiceGalleryMergedPairs, ReportsExplicitAndSameNameMergesOnce) {
  base::TempDir dir;
  auto gallery = Gallery::open(dir.path());
  ASSERT_TRUE(gallery.has_value());
  const std::vector<float> print(4, 0.5F);
  const auto a = *gallery->add_speaker("Ana", false, print, std::nullopt, 4000, std::nullopt);
  const auto b = *gallery->add_speaker("Bo", false, print, std::nullopt, 4000, std::nullopt);
  const auto c = *gallery->add_speaker("Cy", false, print, std::nullopt, 4000, std::nullopt);
  EXPECT_EQ(gallery->take_merged_pairs(), Pairs{});

  ASSERT_TRUE(gallery->merge_speakers(a, std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(gallery->take_merged_pairs(), (Pairs{{b, a}}));
  EXPECT_EQ(gallery->take_merged_pairs(), Pairs{});

  // A rename to a taken name, then a new sample under it, folds the two voices together.
  ASSERT_TRUE(gallery->rename_speaker(c, " Ana "));
  (void)gallery->take_merged_pairs();
  const auto kept = *gallery->add_speaker("Ana", false, print, std::nullopt, 4000, std::nullopt);
  const auto merged = gallery->take_merged_pairs();
  ASSERT_EQ(merged.size(), 1U);
  EXPECT_EQ(merged[0].second, kept);
  EXPECT_EQ(merged[0].first, kept == a ? c : a);
}

}  // namespace
}  // namespace kelvanto::voiceid

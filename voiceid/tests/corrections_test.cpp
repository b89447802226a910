/*
 * Tests how live corrections are written to JSON, read back and kept in a file. The exact output
 * text is fixed first, then the inputs that the parser must accept or refuse. The last test works
 * in a temporary folder and compares the lenient and the strict loader on missing, damaged and
 * unreadable files.
 */
#include "kelvanto/voiceid/corrections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "kelvanto/base/temp_dir.hpp"
#include "test_support.hpp"

namespace kelvanto::voiceid {
namespace {

TEST(Corrections, WritesCompactJsonInTheFixedKeyOrder) {
  // The first record fills each field, including a negative person id and a name with quotes to
  // escape. The second has the largest 32-bit speaker number and nothing optional: its empty
  // centroid loses its key, while the missing person and sample are written as null.
  const std::vector<LiveCorrection> corrections{
      {3, {0.1F, -2.0F, 1e-7F}, {{0, 1500}, {4000, 9000}}, -7, "Ana \"A\"", EnrollSample{{0.5F}, 2500}},
      {4294967295U, {}, {}, std::nullopt, "Bo", std::nullopt},
  };
  const std::string expected =
      R"([{"live_speaker":3,"centroid":[0.1,-2.0,1e-7],"spans_ms":[{"start_ms":0,"end_ms":1500},)"
      R"({"start_ms":4000,"end_ms":9000}],"person_id":-7,"name":"Ana \"A\"","enroll_sample":{"centroid":[0.5],)"
      R"("speech_ms":2500}},{"live_speaker":4294967295,"spans_ms":[],"person_id":null,"name":"Bo",)"
      R"("enroll_sample":null}])";
  EXPECT_EQ(serialize_corrections(corrections), expected);
  EXPECT_EQ(serialize_corrections({}), "[]");
  // Reading the text back must give equal records, so the absent centroid key reads as an empty
  // centroid.
  EXPECT_EQ(parse_corrections(expected), corrections);
}

TEST(Corrections, AValueThatIsNotFiniteDropsOnlyThatCentroid) {
  // One NaN among good values drops the whole centroid, and an infinity in the sample does the
  // same there. The spans, the person, the name and the sample's speech_ms must survive.
  const std::vector<LiveCorrection> corrections{{1,
                                                 {0.5F, std::numeric_limits<float>::quiet_NaN()},
                                                 {{1, 2}},
                                                 5,
                                                 "Cy",
                                                 EnrollSample{{std::numeric_limits<float>::infinity()}, 10}}};
  const auto text = serialize_corrections(corrections);
  EXPECT_EQ(text, R"([{"live_speaker":1,"spans_ms":[{"start_ms":1,"end_ms":2}],"person_id":5,"name":"Cy",)"
                  R"("enroll_sample":{"speech_ms":10}}])");
  // The shortened text must still be readable, so a centroid cannot be a required key, even inside
  // the sample.
  ASSERT_TRUE(parse_corrections(text).has_value());
}

TEST(Corrections, ReadingAcceptsFieldArraysAndRefusesDamagedRecords) {
  struct Case {
    const char* text;
    bool parses;
  };
  // A record may be an object or an array of its fields in order. An array of five is accepted
  // because the sample at the end may be left out, while one or seven elements are refused.
  // Unknown keys are allowed and repeated ones are not; 4294967296 is one more than 32 bits can
  // hold. One bad record fails the whole list.
  const Case cases[] = {
      {R"([{"live_speaker":4294967295,"name":"x"}])", true},
      {R"( [ {"name":"x","live_speaker":1,"future":{"a":[1]}} ] )", true},
      {R"([[2,[1,2.5],[[0,10]],null,"x",[[0.5],7]]])", true},
      {R"([[2,[],[],3,"x"]])", true},
      {R"([{"live_speaker":1,"name":"x","enroll_sample":{"speech_ms":5}}])", true},
      {R"([{"live_speaker":4294967296,"name":"x"}])", false},
      {R"([{"live_speaker":-1,"name":"x"}])", false},
      {R"([{"live_speaker":1}])", false},
      {R"([{"live_speaker":1,"name":"x","name":"y"}])", false},
      {R"([{"live_speaker":1,"name":"x","enroll_sample":{"centroid":[1]}}])", false},
      {R"([{"live_speaker":1,"name":"x","spans_ms":[{"start_ms":1.5,"end_ms":2}]}])", false},
      {R"([{"live_speaker":1,"name":"x","spans_ms":[{"start_ms":-1,"end_ms":2}]}])", false},
      {R"([{"live_speaker":1,"name":"x","centroid":[1,"a"]}])", false},
      {R"([{"live_speaker":1,"name":"x"},{"live_speaker":2}])", false},
      {R"([[1]])", false},
      {R"([[1,[],[],null,"x",null,7]])", false},
      {R"([{"live_speaker":1,"name":"x"}] x)", false},
      {R"({"live_speaker":1,"name":"x"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_corrections(c.text).has_value(), c.parses) << c.text;
  const auto arrays = parse_corrections(R"([[2,[1,2.5],[[0,10]],null,"x",[[0.5],7]]])");
  // Checks the values as well, since a parser that mixed up the positions could still report
  // success.
  EXPECT_EQ(arrays->front(),
            (LiveCorrection{2, {1.0F, 2.5F}, {{0, 10}}, std::nullopt, "x", EnrollSample{{0.5F}, 7}}));
  // An unknown key is accepted but not kept: writing the record again leaves it out and fills in
  // the usual defaults.
  const auto extra = parse_corrections(R"([{"name":"x","live_speaker":1,"future":true}])");
  EXPECT_EQ(serialize_corrections(*extra),
            R"([{"live_speaker":1,"spans_ms":[],"person_id":null,"name":"x","enroll_sample":null}])");
}

TEST(Corrections, FileOperations) {
  base::TempDir dir;
  // A folder without the file means no corrections, for the strict loader too.
  EXPECT_EQ(load_corrections(dir.path()), std::vector<LiveCorrection>{});
  EXPECT_EQ(load_corrections_strict(dir.path()), std::vector<LiveCorrection>{});
  // Saving an empty list writes "[]" and does not leave the file out.
  ASSERT_TRUE(save_corrections(dir.path(), {}));
  EXPECT_EQ(read_text(dir / "corrections.json"), "[]");

  const std::vector<LiveCorrection> one{{1, {}, {}, std::nullopt, "x", std::nullopt}};
  ASSERT_TRUE(save_corrections(dir.path(), one));
  EXPECT_EQ(load_corrections(dir.path()), one);
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(),
            "corrections.json");  // no leftovers

  // A half-written file: the lenient reader sees nothing, the strict one refuses.
  write_text(dir / "corrections.json", R"([{"live_speaker":1,"na)");
  EXPECT_EQ(load_corrections(dir.path()), std::vector<LiveCorrection>{});
  // The strict loader reports the damage, so a caller about to rewrite the file can tell it from
  // an empty list.
  const auto strict = load_corrections_strict(dir.path());
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message().starts_with("voiceid: unreadable corrections.json: "))
      << strict.error().message();

  // A folder where the file should be is an I/O error, for both readers and the writer.
  std::filesystem::remove(dir / "corrections.json");
  std::filesystem::create_directory(dir / "corrections.json");
  // The lenient loader forgives bad content only; a failed read is still reported as an error.
  EXPECT_EQ(load_corrections(dir.path()).error().kind, VoiceIdError::Kind::Io);
  EXPECT_EQ(save_corrections(dir.path(), one).error().kind, VoiceIdError::Kind::Io);
}

}  // namespace
}  // namespace kelvanto::voiceid

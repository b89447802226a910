#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/diarize/hdbscan.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"

namespace kelvanto::diarize {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(DiarizeConfig, ExtractorPoolFollowsTheProcessorsAndTheCap) {
  const struct {
    std::uint32_t processors;
    const char* cap;
    std::uint32_t expected;
  } cases[] = {{0, nullptr, 1}, {1, nullptr, 1}, {2, nullptr, 1}, {4, nullptr, 2}, {8, nullptr, 3},
               {8, "1", 1},     {8, "0", 3},     {8, "abc", 3},   {8, "+", 3},     {8, " 2 ", 2}};
  for (const auto& c : cases) {
    EnvVar cap("KELVANTO_DIARIZE_MAX_THREADS", c.cap);
    EXPECT_EQ(embed_pool_size(c.processors, diarize_thread_cap()), c.expected)
        << c.processors << " " << c.cap;
  }
}

TEST(DiarizeConfig, HopFromSecondsAndFromTheEnvironment) {
  EXPECT_EQ(hop_samples_for(2.0f), 32000u);
  EXPECT_EQ(hop_samples_for(0.001f), 270u);
  EXPECT_EQ(hop_samples_for(0.0001f), 270u);
  EXPECT_EQ(hop_samples_for(15.0f), 160000u);
  EXPECT_EQ(hop_samples_for(-1.0f), 270u);
  EXPECT_EQ(hop_samples_for(std::nanf("")), 270u);
  const struct {
    const char* text;
    float expected;
  } cases[] = {{"3.5", 3.5f}, {" 3.5", 2.0f}, {"3.5 ", 2.0f}, {"0", 2.0f},
               {"-1", 2.0f},  {"abc", 2.0f},  {"", 2.0f},     {"+1.5", 1.5f}};
  for (const auto& c : cases) {
    EnvVar hop("KELVANTO_DIARIZE_SEG_HOP_SECS", c.text);
    EXPECT_EQ(seg_hop_secs_from_env(), c.expected) << c.text;
  }
  // Too large for a float saturates instead of wrapping.
  EnvVar huge("KELVANTO_DIARIZE_SEG_HOP_SECS", "1e39");
  EXPECT_EQ(hop_samples_for(seg_hop_secs_from_env()), 160000u);
}

TEST(DiarizeConfig, ClustererChoice) {
  base::log::Capture logs;
  DiarizeConfig c = standard_diarize_config(0.55f);
  c.plda_model = PldaModel{{0}, {{1}}, {1}};
  EXPECT_NE(dynamic_cast<AgglomerativeClusterer*>(make_clusterer(c).get()), nullptr);
  c.cluster_method = ClusterMethod::Plda;
  EXPECT_NE(dynamic_cast<PldaClusterer*>(make_clusterer(c).get()), nullptr);
  c.num_speakers = 3;
  auto counted = make_clusterer(c);
  ASSERT_NE(dynamic_cast<AgglomerativeClusterer*>(counted.get()), nullptr);
  EXPECT_EQ(std::get<ClusterCount>(dynamic_cast<AgglomerativeClusterer&>(*counted).stop).count, 3u);
  EXPECT_EQ(logs.count(base::log::Level::warn, kEngineLogTarget), 0u);
  c.num_speakers.reset();
  c.plda_model.reset();
  EXPECT_NE(dynamic_cast<AgglomerativeClusterer*>(make_clusterer(c).get()), nullptr);
  EXPECT_TRUE(logs.contains(base::log::Level::warn, kEngineLogTarget,
                            "diarize: ClusterMethod::Plda selected but no plda_model loaded; falling back to "
                            "Agglomerative(0.55)"));
  c.cluster_method = ClusterMethod::Hdbscan;
  EXPECT_NE(dynamic_cast<HdbscanClusterer*>(make_clusterer(c).get()), nullptr);
}

TEST(DiarizeConfig, ConstructionLogAndProvider) {
  base::log::Capture logs;
  DiarizeConfig c = standard_diarize_config(0.5f);
  c.provider.reset();
  auto engine = OnnxDiarizer::create({"seg", "emb"}, c, testing::fake_backends({.processors = 8}));
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->embed_pool(), 3u);
  EXPECT_TRUE(
      logs.contains(base::log::Level::info, kEngineLogTarget,
                    "diarize: onnx init (provider=<default>, cluster_threshold=0.5, min_duration_on=0.5, "
                    "embed_pool=3, seg_hop_s=2.00)"));
}

}  // namespace
}  // namespace kelvanto::diarize

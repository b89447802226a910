/*
 * Pins down the results of the clustering algorithms on small inputs whose grouping can be worked
 * out by hand, and checks the faster complete-linkage path against a plain greedy one. Most inputs
 * are unit vectors at chosen angles, so a pair's cosine distance is 1 minus the cosine of the
 * angle between them. Expected labels are compared exactly, which also fixes the numbering:
 * clusters are numbered by their smallest member. Several cases sit right on a threshold, where a
 * change of rounding or of a comparison would show.
 */
#include "kelvanto/diarize/clustering.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "../src/linkage.hpp"
#include "../src/pair_distances.hpp"
#include "kelvanto/diarize/hdbscan.hpp"
#include "kelvanto/diarize/plda.hpp"

namespace kelvanto::diarize {
namespace {

// Only the difference between two angles matters: 0 and 0.4 are at distance 0.079, 0 and 1.5 at
// 0.929.
std::vector<Embedding> at_angles(std::initializer_list<double> angles) {
  std::vector<Embedding> out;
  for (double a : angles) out.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))});
  return out;
}

Labels agglomerative(const std::vector<Embedding>& e, StopRule stop) {
  return agglomerative_cluster(AgglomerativeClusterer(stop, Linkage::Complete), e);
}

TEST(Agglomerative, EdgeCasesOfTheStopRulesAndDistances) {
  const struct {
    const char* name;
    std::vector<Embedding> embeddings;
    StopRule stop;
    Labels expected;
  } cases[] = {
      {"none", {}, DistanceThreshold{0.5f}, {}},
      {"one", {{1, 0}}, DistanceThreshold{0.5f}, {0}},
      {"equal distance merges", {{1, 0}, {1, 0}}, DistanceThreshold{0.0f}, {0, 0}},
      {"distance 1 above 0.99", {{1, 0}, {0, 1}}, DistanceThreshold{0.99f}, {0, 1}},
      {"distance 1 at 1.0", {{1, 0}, {0, 1}}, DistanceThreshold{1.0f}, {0, 0}},
      {"angles", at_angles({0, 1.5, 0.01}), DistanceThreshold{0.55f}, {0, 1, 0}},
      {"incomparable stay apart", {{0, 0}, {}, {1, 0, 0}, {1, 0}}, DistanceThreshold{0.55f}, {0, 1, 2, 3}},
      {"incomparable merge at 2.0", {{0, 0}, {}, {1, 0, 0}, {1, 0}}, DistanceThreshold{2.0f}, {0, 0, 0, 0}},
      {"count 0 acts as 1", at_angles({0, 1, 2}), ClusterCount{0}, {0, 0, 0}},
      {"count at least n merges nothing", at_angles({0, 0.01, 0.02}), ClusterCount{5}, {0, 1, 2}},
      {"count 2", at_angles({0, 1.5, 0.01, 1.51}), ClusterCount{2}, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(agglomerative(c.embeddings, c.stop), c.expected) << c.name;
}

// The distance matrix is computed many pairs at a time; each value is still the one pair's own,
// to the bit, a zero vector's included, for a count that fills no whole group.
TEST(Agglomerative, PairDistancesAreEachPairsOwnToTheBit) {
  std::vector<Embedding> e;
  for (int i = 0; i < 37; ++i) {
    Embedding v(19);
    for (int l = 0; l < 19; ++l) v[l] = std::sin(0.7f * static_cast<float>(i * 19 + l)) * (1.0f + 0.1f * l);
    e.push_back(std::move(v));
  }
  // A zero vector has no direction, so this row exercises the special case inside the grouped
  // computation.
  e[5].assign(19, 0.0f);
  const DistanceTriangle d = pair_distances(e);
  for (std::size_t a = 0; a < e.size(); ++a) {
    for (std::size_t b = a + 1; b < e.size(); ++b) {
      const float expected = cosine_distance(e[a], embedding_norm(e[a]), e[b], embedding_norm(e[b]));
      // Comparing bit patterns is stricter than comparing floats: it tells 0.0 from -0.0 and
      // accepts identical NaNs.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(d.at(a, b)), std::bit_cast<std::uint32_t>(expected))
          << a << " " << b;
    }
  }
}

TEST(Agglomerative, TheEnrichmentThresholdMergesACosineOfExactlyPointSix) {
  const float threshold = 1.0f - 0.6f;  // 0.39999998
  // cos = 0.6 exactly in single precision: (0.6, 0.8) against (1, 0).
  const std::vector<Embedding> at_point_six{{1, 0}, {0.6f, 0.8f}};
  EXPECT_EQ(agglomerative(at_point_six, DistanceThreshold{threshold}), (Labels{0, 0}));
  // A distance of 0.4f itself (the float just above 1 − 0.6f) stays apart.
  EXPECT_EQ(agglomerative(at_point_six, DistanceThreshold{std::nextafter(threshold, 0.0f)}), (Labels{0, 1}));
}

// Checks the property rather than fixed labels: under complete linkage any two members of a
// cluster are within the threshold, not just neighbours. The points follow an arc in small steps,
// which would tempt a chaining method to join too much. Pairs in different clusters are skipped,
// as they may be close as well.
TEST(Agglomerative, CompleteLinkageKeepsEveryClusterWithinTheThreshold) {
  std::vector<Embedding> e;
  for (int i = 0; i < 60; ++i) e.push_back({std::cos(i * 0.05f), std::sin(i * 0.05f), 0.2f * (i % 3)});
  const float t = 0.1f;
  const Labels labels = agglomerative(e, DistanceThreshold{t});
  for (std::size_t a = 0; a < e.size(); ++a) {
    for (std::size_t b = a + 1; b < e.size(); ++b) {
      if (labels[a] != labels[b]) continue;
      EXPECT_LE(cosine_distance(e[a], embedding_norm(e[a]), e[b], embedding_norm(e[b])), t) << a << " " << b;
    }
  }
  EXPECT_EQ(labels.front(), 0u);
}

TEST(Agglomerative, LinkagesAndEqualDistances) {
  // Three at equal mutual distance below the threshold: one cluster.
  const auto triangle = at_angles({0, 2.0943951, 4.1887902});
  EXPECT_EQ(agglomerative(triangle, DistanceThreshold{1.6f}), (Labels{0, 0, 0}));
  // A chain: single linkage joins it, complete linkage does not.
  const auto chain = at_angles({0, 0.4, 0.8, 1.2});
  EXPECT_EQ(agglomerative_cluster(AgglomerativeClusterer(DistanceThreshold{0.1f}, Linkage::Single), chain),
            (Labels{0, 0, 0, 0}));
  EXPECT_NE(agglomerative(chain, DistanceThreshold{0.1f}), (Labels{0, 0, 0, 0}));
  // The pair 0.3 apart merges first, then the pair 0.4 apart, and the count of 2 stops it before
  // the wider gap of 0.7 is closed.
  EXPECT_EQ(agglomerative_cluster(AgglomerativeClusterer(ClusterCount{2}, Linkage::Average),
                                  at_angles({0, 0.3, 1.0, 1.4})),
            (Labels{0, 0, 1, 1}));
}

// Complete linkage runs on nearest-neighbour chains; the greedy loop is the reference. Vectors
// of small integers repeat the same distances bit for bit (duplicates at 0), so the tie order is
// what decides most merges, under every count and at thresholds on and between the distances.
TEST(Agglomerative, NearestNeighbourChainsMergeAsTheGreedyLoop) {
  const struct {
    std::size_t n, dim;
    int spread;
  } fixtures[] = {{40, 3, 1}, {60, 2, 2}, {33, 4, 1}, {50, 8, 3}};
  std::mt19937 rng(11);
  for (const auto& f : fixtures) {
    std::uniform_int_distribution<int> value(-f.spread, f.spread);
    std::vector<Embedding> e(f.n, Embedding(f.dim));
    for (auto& v : e) {
      // All-zero vectors are drawn again, so every vector has a direction and the ties come from
      // real angles.
      do {
        for (auto& x : v) x = static_cast<float>(value(rng));
      } while (std::all_of(v.begin(), v.end(), [](float x) { return x == 0; }));
    }
    std::vector<StopRule> stops;
    for (std::uint64_t c = 1; c <= f.n; ++c) stops.push_back(ClusterCount{c});
    // 0.29289323 is the distance of a 45 degree angle, such as (1, 0) against (1, 1), so this
    // threshold falls on a distance the small integers produce.
    for (float t : {0.0f, 0.05f, 0.1f, 0.2f, 0.29289323f, 0.5f, 1.0f, 1.5f, 2.0f})
      stops.push_back(DistanceThreshold{t});
    for (const auto& stop : stops) {
      const AgglomerativeClusterer clusterer(stop, Linkage::Complete);
      // The matrix is built anew for each stop rule and each algorithm gets its own, so neither
      // can influence the other's input.
      DistanceTriangle d = pair_distances(e);
      ASSERT_EQ(complete_linkage_chain(clusterer, d), greedy_linkage(clusterer, pair_distances(e)))
          << f.n << "x" << f.dim << " stop " << stop.index() << " "
          << (stop.index() == 0 ? std::get<0>(stop).count : std::get<1>(stop).distance);
    }
  }
}

// The smallest members are 3, 1 and 0, so {0, 2} becomes 0, {1} becomes 1 and {3, 4} becomes 2
// regardless of list order. Item 5 is in no cluster and gets 0, as does everything when there are
// no clusters.
TEST(LabelsFromClusters, NumberedBySmallestMember) {
  const std::vector<std::vector<std::size_t>> clusters{{3, 4}, {1}, {0, 2}};
  EXPECT_EQ(labels_from_clusters(clusters, 6), (Labels{0, 1, 0, 2, 2, 0}));
  EXPECT_EQ(labels_from_clusters({}, 2), (Labels{0, 0}));
}

TEST(Plda, TheModelTableAndItsEdges) {
  const PldaModel identity{{0, 0}, {{1, 0}, {0, 1}}, {2, 2}};
  EXPECT_EQ(plda_cluster(PldaClusterer(identity, 0.0), std::vector<Embedding>{{3, 3}, {-3, -3}, {3, 2.9f}}),
            (Labels{0, 1, 0}));
  EXPECT_EQ(plda_cluster(PldaClusterer(identity, 0.0),
                         std::vector<Embedding>{{3, 3}, {-3, -3}, {3, 2.9f}, {-3, -2.8f}}),
            (Labels{0, 1, 0, 1}));
  // Without usable variances every pair scores exactly 0 and merges; wrong lengths stay alone.
  const PldaModel flat{{0, 0}, {{1, 0}, {0, 1}}, {0, -1}};
  // The first and third vectors differ widely yet merge, so a score equal to the 0.0 limit is
  // enough. The vectors of length 1 and 3 each keep a label of their own.
  EXPECT_EQ(plda_cluster(PldaClusterer(flat, 0.0), std::vector<Embedding>{{1, 2}, {1}, {-5, 3}, {1, 2, 3}}),
            (Labels{0, 1, 0, 2}));
  EXPECT_EQ(plda_cluster(PldaClusterer(identity, 0.0), std::vector<Embedding>{}), Labels{});
  EXPECT_EQ(plda_cluster(PldaClusterer(identity, 0.0), std::vector<Embedding>{{1, 1}}), (Labels{0}));
}

// Every point gets a cluster; none is left as noise. Two tight groups separate even when
// interleaved. The lone point at 3.0 takes label 1, that of the group nearest to it. Evenly spaced
// points, a single group with one far point, and any two points all come back as one cluster.
TEST(Hdbscan, TheAngleTables) {
  const HdbscanClusterer h(2, 1);
  EXPECT_EQ(hdbscan_cluster(h, {}), Labels{});
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0})), (Labels{0}));
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0, 1})), (Labels{0, 0}));
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0, 0.01, 0.02, 1.5, 1.51, 1.52})), (Labels{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0, 1.5, 0.01, 1.51, 0.02, 1.52})), (Labels{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0, 0.01, 0.02, 1.5, 1.51, 1.52, 3.0})),
            (Labels{0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0, 0.1, 0.2, 0.3})), (Labels{0, 0, 0, 0}));
  EXPECT_EQ(hdbscan_cluster(h, at_angles({0, 0.01, 0.02, 1.0})), (Labels{0, 0, 0, 0}));
  EXPECT_EQ(hdbscan_cluster(h, std::vector<Embedding>{{1, 0}, {1, 0}}), (Labels{0, 0}));
}

}  // namespace
}  // namespace kelvanto::diarize

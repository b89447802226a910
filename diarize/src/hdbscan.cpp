/*
 * Clusters embeddings with HDBSCAN. Pair distances give each input a core distance, a minimum
 * spanning tree over the resulting reach distances becomes a merge tree, and that tree is
 * condensed into clusters of a minimum size. The most stable clusters are selected from the leaves
 * up, and inputs outside them join their nearest clustered neighbour. The steps share one
 * numbering: ids below n are inputs, and higher ones are merges.
 */
#include "kelvanto/diarize/hdbscan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "pair_distances.hpp"

namespace kelvanto::diarize {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives NaN only when both values are NaN, so one undefined distance does not wipe out a known
// one.
float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

struct Edge {
  std::size_t u;
  std::size_t v;
  float weight;
};

// One merge; left and right are ids that may name an input or an earlier merge.
struct TreeNode {
  std::size_t left;
  std::size_t right;
  std::size_t size;
  float distance;
};

// A cluster of the condensed tree. points holds the inputs that dropped out of it, each with the
// lambda (1 / distance) at which it did; birth is the lambda at which the cluster split off.
struct Condensed {
  std::optional<std::size_t> parent;
  std::vector<std::pair<std::size_t, float>> points;
  std::vector<std::size_t> children;
  float birth = 0;
  float stability = 0;
};

// The merge tree. Id n + k stands for nodes_[k]: with 4 inputs, id 5 is nodes_[1]. node needs an
// id of at least n, and root needs a tree that is not empty.
class Hierarchy {
 public:
  Hierarchy(std::size_t n, std::vector<TreeNode> nodes) : n_(n), nodes_(std::move(nodes)) {}

  std::size_t size_of(std::size_t node) const { return node < n_ ? 1 : nodes_[node - n_].size; }
  const TreeNode& node(std::size_t index) const { return nodes_[index - n_]; }
  // Merges are added in rising distance, so the last one is the top.
  std::size_t root() const { return n_ + nodes_.size() - 1; }
  bool empty() const { return nodes_.empty(); }

  // The inputs under `index`, left subtree before right.
  std::vector<std::size_t> inputs_under(std::size_t index) const {
    std::vector<std::size_t> out;
    std::vector<std::size_t> stack{index};
    while (!stack.empty()) {
      const std::size_t top = stack.back();
      stack.pop_back();
      if (top < n_) {
        out.push_back(top);
        continue;
      }
      // Right is pushed first so that left is popped first.
      stack.push_back(node(top).right);
      stack.push_back(node(top).left);
    }
    return out;
  }

 private:
  std::size_t n_;
  std::vector<TreeNode> nodes_;
};

// Prim's algorithm on reach distances, in quadratic time without storing all edges. reach is the
// largest of the pair's distance and both core distances: 0.2 with cores 0.3 and 0.1 gives 0.3.
std::vector<Edge> spanning_tree(const DistanceTriangle& d, const std::vector<float>& core) {
  const std::size_t n = d.size();
  const auto reach = [&](std::size_t a, std::size_t b) {
    return max_ignoring_nan(max_ignoring_nan(d.at(a, b), core[a]), core[b]);
  };
  std::vector<float> best(n, kInf);
  std::vector<std::size_t> parent(n, 0);
  std::vector<std::uint8_t> in_tree(n, 0);
  in_tree[0] = 1;
  for (std::size_t j = 1; j < n; ++j) best[j] = reach(0, j);
  std::vector<Edge> edges;
  for (std::size_t round = 1; round < n; ++round) {
    std::optional<std::size_t> picked;
    float value = kInf;
    for (std::size_t j = 0; j < n; ++j) {
      // The strict test picks the lowest index on ties and never picks an infinite or NaN value.
      if (in_tree[j] == 0 && best[j] < value) {
        value = best[j];
        picked = j;
      }
    }
    // No remaining input can be reached, so the tree ends early and holds fewer than n - 1 edges.
    if (!picked) break;
    const std::size_t p = *picked;
    in_tree[p] = 1;
    edges.push_back({parent[p], p, best[p]});
    for (std::size_t j = 0; j < n; ++j) {
      if (in_tree[j] != 0) continue;
      const float r = reach(p, j);
      if (r < best[j]) {
        best[j] = r;
        parent[j] = p;
      }
    }
  }
  return edges;
}

Hierarchy single_linkage(std::size_t n, std::vector<Edge> edges) {
  // Stable, so equal weights keep the order in which the tree grew. No weight is NaN, since
  // spanning_tree picks edges with a strict less-than; a NaN would break the sort's ordering.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& a, const Edge& b) { return a.weight < b.weight; });
  std::vector<std::size_t> set_parent(n);
  // For the root of each set, the id of the tree node that now stands for it.
  std::vector<std::size_t> current(n);
  std::vector<std::size_t> set_size(n, 1);
  for (std::size_t i = 0; i < n; ++i) set_parent[i] = current[i] = i;
  const auto find = [&](std::size_t x) {
    std::size_t root = x;
    while (set_parent[root] != root) root = set_parent[root];
    // Path compression: points each visited entry straight at the root to shorten later lookups.
    while (set_parent[x] != root) {
      const std::size_t next = set_parent[x];
      set_parent[x] = root;
      x = next;
    }
    return root;
  };
  std::vector<TreeNode> nodes;
  for (const Edge& e : edges) {
    const std::size_t a = find(e.u);
    const std::size_t b = find(e.v);
    if (a == b) continue;
    // With 3 inputs and edges 0-1 at 0.1 and 1-2 at 0.4, this makes node 3 from 0 and 1, then node
    // 4 from 3 and 2 with size 3.
    nodes.push_back({current[a], current[b], set_size[a] + set_size[b], e.weight});
    set_parent[b] = a;
    current[a] = n + nodes.size() - 1;
    set_size[a] += set_size[b];
  }
  return Hierarchy(n, std::move(nodes));
}

}  // namespace

Labels HdbscanClusterer::cluster(std::span<const Embedding> embeddings) const {
  return hdbscan_cluster(*this, embeddings);
}

std::uint64_t HdbscanClusterer::working_bytes(std::size_t n) const {
  // The distance triangle plus 128 bytes per input: 1000 inputs need 1998000 + 128000 bytes. The
  // inner test keeps n - 1 from wrapping at 0.
  return std::uint64_t{n} * (n - (n > 0 ? 1 : 0)) / 2 * sizeof(float) + std::uint64_t{n} * 128;
}

Labels hdbscan_cluster(const HdbscanClusterer& clusterer, std::span<const Embedding> embeddings) {
  const std::size_t n = embeddings.size();
  if (n < 2) return Labels(n, 0);
  // At least 2, because both sides of a split go on the stack and must be merges; tree.node cannot
  // look up a single input.
  const std::size_t mcs = std::max<std::uint64_t>(clusterer.min_cluster_size, 2);
  const std::size_t k = std::max<std::uint64_t>(clusterer.min_samples, 1);

  const DistanceTriangle d = pair_distances(embeddings);
  std::vector<float> core(n);
  std::vector<float> row;
  for (std::size_t i = 0; i < n; ++i) {
    row.clear();
    for (std::size_t j = 0; j < n; ++j) {
      if (j != i) row.push_back(d.at(i, j));
    }
    // Sorts NaN last, so it becomes a core distance only when too few real distances exist: {0.4,
    // NaN, 0.1} with k = 2 gives 0.4.
    std::sort(row.begin(), row.end(),
              [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    core[i] = row[std::min(k, n - 1) - 1];
  }

  const Hierarchy tree = single_linkage(n, spanning_tree(d, core));

  std::vector<Condensed> clusters;
  std::vector<std::optional<std::size_t>> recorded(n);
  if (!tree.empty()) {
    clusters.push_back({});
    std::vector<std::pair<std::size_t, std::size_t>> stack{{tree.root(), 0}};
    const auto fall_out = [&](std::size_t node, std::size_t c, float lambda) {
      for (std::size_t input : tree.inputs_under(node)) {
        clusters[c].points.emplace_back(input, lambda);
        recorded[input] = c;
      }
    };
    while (!stack.empty()) {
      // Copied, not referenced, because the stack entry is replaced or popped below.
      const auto [index, c] = stack.back();
      const TreeNode& node = tree.node(index);
      // Higher lambda means denser: distance 0.5 gives 2, and distance 0 gives infinity.
      const float lambda = node.distance > 0 ? 1.0f / node.distance : kInf;
      const std::size_t sl = tree.size_of(node.left);
      const std::size_t sr = tree.size_of(node.right);
      if (sl < mcs && sr < mcs) {
        fall_out(index, c, lambda);
        stack.pop_back();
      } else if (sl < mcs) {
        // A side below the minimum size is not a cluster of its own. Its inputs drop out here, and
        // the larger side goes on as the same cluster c.
        fall_out(node.left, c, lambda);
        stack.back() = {node.right, c};
      } else if (sr < mcs) {
        fall_out(node.right, c, lambda);
        stack.back() = {node.left, c};
      } else {
        // A true split: every input still in c leaves it now. Sides of 5 and 4 at lambda 2, with
        // birth 0.5, add 9 * 1.5 = 13.5.
        clusters[c].stability += static_cast<float>(sl + sr) * std::max(lambda - clusters[c].birth, 0.0f);
        const std::size_t c1 = clusters.size();
        const std::size_t c2 = c1 + 1;
        // May reallocate clusters, which is why c is used as an index throughout and no reference
        // is held.
        clusters.push_back({c, {}, {}, lambda, 0});
        clusters.push_back({c, {}, {}, lambda, 0});
        clusters[c].children.push_back(c1);
        clusters[c].children.push_back(c2);
        stack.pop_back();
        stack.emplace_back(node.left, c1);
        stack.emplace_back(node.right, c2);
      }
    }
  }

  // Excess of mass, from the last cluster up to the root.
  std::vector<std::uint8_t> selected(clusters.size(), 0);
  std::vector<float> value(clusters.size(), 0);
  // Children get higher indices than their parent, so counting down settles them first.
  for (std::size_t c = clusters.size(); c-- > 0;) {
    Condensed& cl = clusters[c];
    float stability = cl.stability;
    for (const auto& [input, lambda] : cl.points) {
      // Inputs that dropped out at distance 0 have an infinite lambda and are left out of the sum.
      if (std::isfinite(lambda)) stability += std::max(lambda - cl.birth, 0.0f);
    }
    if (cl.children.empty()) {
      selected[c] = 1;
      value[c] = stability;
      continue;
    }
    float sum = 0;
    for (std::size_t child : cl.children) sum += value[child];
    // The parent wins ties: 5 against children worth 3 + 2 selects the parent. Everything below it
    // is then deselected, so no selected cluster lies inside another.
    if (stability >= sum) {
      selected[c] = 1;
      value[c] = stability;
      std::vector<std::size_t> below(cl.children.begin(), cl.children.end());
      while (!below.empty()) {
        const std::size_t x = below.back();
        below.pop_back();
        selected[x] = 0;
        below.insert(below.end(), clusters[x].children.begin(), clusters[x].children.end());
      }
    } else {
      value[c] = sum;
    }
  }

  std::vector<std::optional<std::size_t>> assigned(n);
  bool any = false;
  for (std::size_t i = 0; i < n && !clusters.empty(); ++i) {
    // Climbs to the nearest selected ancestor. Inputs that the spanning tree did not reach have no
    // record and start at the root cluster; those that find no selected cluster stay unassigned
    // for now.
    std::optional<std::size_t> at = recorded[i].value_or(0);
    while (at && selected[*at] == 0) at = clusters[*at].parent;
    assigned[i] = at;
    any = any || at.has_value();
  }
  if (!any) return Labels(n, 0);
  // A snapshot, so that inputs placed below cannot attract others and the result does not depend
  // on their order.
  const std::vector<std::optional<std::size_t>> clustered = assigned;
  for (std::size_t i = 0; i < n; ++i) {
    if (clustered[i]) continue;
    float nearest = kInf;
    std::optional<std::size_t> choice;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !clustered[j]) continue;
      // Strict, so ties go to the lowest index, and an input with no finite distance to a
      // clustered one stays out of the groups.
      if (d.at(i, j) < nearest) {
        nearest = d.at(i, j);
        choice = j;
      }
    }
    if (choice) assigned[i] = clustered[*choice];
  }
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::optional<std::size_t>> group_of(clusters.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!assigned[i]) continue;
    auto& g = group_of[*assigned[i]];
    // Groups are numbered by the first input that falls in each, not by cluster index.
    if (!g) {
      g = groups.size();
      groups.emplace_back();
    }
    groups[*g].push_back(i);
  }
  return labels_from_clusters(groups, n);
}

}  // namespace kelvanto::diarize

#pragma once

#include "kelvanto/diarize/clustering.hpp"
#include "pair_distances.hpp"

namespace kelvanto::diarize {

// Merges the smallest current (distance, i, j) in the IEEE total order again and again, as a queue
// of all pairs with lazy deletion would: any linkage, any distances, NaN ones never merging.
Labels greedy_linkage(const AgglomerativeClusterer& clusterer, DistanceTriangle d);

// Complete linkage by nearest-neighbour chains: the same merges, tie order and labels as
// greedy_linkage, for finite distances only. Overwrites `d`.
Labels complete_linkage_chain(const AgglomerativeClusterer& clusterer, DistanceTriangle& d);

}  // namespace kelvanto::diarize

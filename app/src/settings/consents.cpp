/*
 * Checks that a set of accepted documents is exactly the required one, and adds an acceptance to
 * the settings unless it repeats the latest.
 */
#include "kelvanto/app/settings/consents.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kelvanto::app::settings {

std::expected<void, std::string_view> contract_set_complete(std::span<const AcceptedDoc> docs) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // This list must stay sorted by id and version, because it is compared in order with the sorted
  // input.
  static constexpr std::array<Pair, 3> kRequired = {Pair{"biometric", "2026-08-17"},
                                                    Pair{"privacy", "2026-08-17"}, Pair{"tos", "2026-08-17"}};
  std::vector<Pair> given;
  given.reserve(docs.size());
  for (const AcceptedDoc& doc : docs) given.emplace_back(doc.id, doc.version);
  std::sort(given.begin(), given.end());
  // Lengths count too: a missing, extra or duplicate document fails, so the three required ones
  // plus a second "tos" are refused.
  if (!std::equal(given.begin(), given.end(), kRequired.begin(), kRequired.end())) {
    return std::unexpected(kIncompleteContractSet);
  }
  return {};
}

void append_contract_acceptance(Settings& settings, std::span<const AcceptedDoc> docs, std::int64_t now) {
  auto& acceptances = settings.contract_acceptances;
  // Only the latest entry is compared, in the order given, so accepting A, B and then A again
  // stores three entries.
  if (!acceptances.empty() && std::ranges::equal(acceptances.back().doc_versions, docs)) return;
  acceptances.push_back({now, std::vector<AcceptedDoc>(docs.begin(), docs.end())});
}

}  // namespace kelvanto::app::settings

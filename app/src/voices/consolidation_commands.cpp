// Finding voices that sound like one person, merging them, and dismissing a proposed pair.
#include "../people/contact_sync.hpp"
#include "../people/people_access.hpp"
#include "../people/people_families.hpp"
#include "../participants/speaker_links.hpp"
#include "kelvanto/vault/contact_lookup.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "voice_json.hpp"

namespace kelvanto::app::voices {
namespace {

using Json = nlohmann::ordered_json;
using Proposals = std::vector<voiceid::ConsolidationProposal>;

Json proposals_json(const Proposals& proposals) {
  Json out = Json::array();
  for (const auto& proposal : proposals) out.push_back(proposal_json(proposal));
  return out;
}

// What the search takes out of the gallery. On a cache hit `cached` is set and the two lists stay
// empty; on a miss it is the other way round. An empty `cached` list is still a hit, meaning that
// nothing was found to propose.
struct Loaded {
  std::uint64_t generation = 0;
  std::optional<Proposals> cached;
  std::vector<voiceid::GalleryVoice> voices;
  std::set<std::pair<std::int64_t, std::int64_t>> dismissed;
};

// Copies what it needs inside the gallery callback, then compares voices after the callback has
// returned, so the comparison does not run within the gallery access. Results are cached under the
// gallery's change counter.
CommandReply find_voice_consolidations(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  AppState& app = **state;
  auto loaded = people::with_gallery(app, [&](voiceid::Gallery& gallery) -> voiceid::Result<Loaded> {
    // Read before the voices are loaded, so a cached result is not labelled newer than its data.
    Loaded out{.generation = gallery.change_counter()};
    {
      // Held for the comparison and the copy; the JSON is built from the copy once the lock is
      // released.
      std::lock_guard cache(app.consolidation_cache.mutex);
      if (app.consolidation_cache.value && app.consolidation_cache.value->generation == out.generation) {
        out.cached = app.consolidation_cache.value->proposals;
        return out;
      }
    }
    auto voices = voiceid::Gallery::load_all(gallery.connection());
    if (!voices) return std::unexpected(voices.error());
    auto dismissed = voiceid::Gallery::dismissed_pairs(gallery.connection());
    if (!dismissed) return std::unexpected(dismissed.error());
    out.voices = std::move(*voices);
    out.dismissed = std::move(*dismissed);
    return out;
  });
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->cached) return proposals_json(*loaded->cached);

  // The cohort may be absent, and each case has its own threshold, so the pointer and the
  // threshold must be chosen together.
  const voiceid::Cohort* cohort = app.cohort.get();
  const float threshold =
      cohort ? voiceid::kConsolidationThresholdWithCohort : voiceid::kConsolidationThresholdWithoutCohort;
  Proposals proposals = voiceid::drop_dismissed_proposals(
      voiceid::find_consolidations(loaded->voices, cohort, threshold), loaded->dismissed);
  {
    std::lock_guard cache(app.consolidation_cache.mutex);
    // Stored under the counter read at the start. If that was 7 and the gallery moved to 8 during
    // the comparison, the entry says 7 and the next search computes afresh.
    app.consolidation_cache.value = ConsolidationCacheEntry{loaded->generation, proposals};
  }
  return proposals_json(proposals);
}

// After a merge the primary keeps at most one linked contact: its own, else the first of the
// others'; the others' contacts go.
// Deleted contacts map to the primary's, for the side files that name them.
std::map<std::string, std::string> align_merged_contacts(AppState& state, const vault::Vault& vault, std::int64_t primary,
                                                         const std::vector<std::int64_t>& others) {
  // Maps the slug of a deleted contact to that of the one kept. Example: primary 5 has no contact,
  // and voices 7 and 9 have contacts "c7" and "c9". "c7" is relinked to voice 5, "c9" is deleted,
  // and the result is {"c9": "c7"}.
  std::map<std::string, std::string> replaced;
  auto primary_contact = vault::find_contact_by_voice(vault, primary);
  if (!primary_contact) return replaced;  // unknown link state: leave every contact as it is
  bool primary_linked = primary_contact->has_value();
  std::optional<std::string> survivor;
  if (*primary_contact) survivor = (**primary_contact).slug;
  std::vector<std::string> deleted;
  for (const auto other : others) {
    // The list may name the primary itself; without this skip, its own contact would be deleted as
    // a duplicate.
    if (other == primary) continue;
    auto found = vault::find_contact_by_voice(vault, other);
    // A failed lookup is treated like a voice with no contact: the merge goes on with the next
    // one.
    if (!found || !*found) continue;
    const std::string& slug = (*found)->slug;
    if (primary_linked) {
      const auto lock = people::lock_contact(state, slug);
      // Only a contact that was really deleted is recorded, so references to one that is still
      // there are not redirected.
      if (vault::delete_contact(vault, slug)) deleted.push_back(slug);
      continue;
    }
    auto relinked = people::edit_contact(state, vault, slug, [&](vault::ContactFrontmatter& header) {
      // The link is compared again within the edit, so a contact that has moved to another voice
      // since the lookup keeps its new link.
      if (header.voice_id == other) header.voice_id = primary;
    });
    // If the edit fails, primary_linked stays false and the next linked contact gets its chance to
    // become the survivor.
    if (relinked && *relinked) {
      primary_linked = true;
      survivor = slug;
    }
  }
  // A deletion needs primary_linked, and that goes together with a survivor, so no deleted slug is
  // left without a target.
  if (survivor) {
    for (const auto& slug : deleted) replaced[slug] = *survivor;
  }
  return replaced;
}

// Merges in the gallery first, then aligns the contacts, then rewrites the files that name either.
// The order matters: aligning deletes contacts, which must not happen when the merge failed.
CommandReply consolidate_voices(CommandContext& context) {
  auto primary = context.args().required_i64("primary");
  if (!primary) return std::unexpected(primary.error());
  auto others = context.args().required_i64_list("others");
  if (!others) return std::unexpected(others.error());
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  participants::SpeakerRelinks relinks;
  auto merged = people::with_gallery(*scope->state, [&](voiceid::Gallery& gallery) {
    auto outcome = gallery.merge_speakers(*primary, *others);
    // Collected inside the callback, while the gallery is at hand. On a failed merge the pairs go
    // unused, because the command returns before relinking.
    relinks.add_merged_pairs(gallery.take_merged_pairs());
    return outcome;
  });
  if (!merged) return std::unexpected(merged.error());
  relinks.slugs = align_merged_contacts(*scope->state, *scope->vault, *primary, *others);
  // Notes keep naming live voices and contacts; a failure here is logged and the merge stays.
  participants::relink_speaker_files(*scope->state, *scope->vault, relinks);
  scope->state->contact_backfill_marker.store(-1, std::memory_order_relaxed);
  return nullptr;
}

// The pair is passed on in the order given. Later searches filter their proposals against the
// dismissed pairs stored in the gallery.
CommandReply dismiss_voice_consolidation(CommandContext& context) {
  auto a = context.args().required_i64("speakerA");
  if (!a) return std::unexpected(a.error());
  auto b = context.args().required_i64("speakerB");
  if (!b) return std::unexpected(b.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto dismissed =
      people::with_gallery(**state, [&](voiceid::Gallery& gallery) { return gallery.dismiss_consolidation(*a, *b); });
  if (!dismissed) return std::unexpected(dismissed.error());
  return nullptr;
}

}  // namespace

Added add_consolidation_commands(CommandTable& table) {
  for (auto spec : {CommandSpec{"find_voice_consolidations", CommandMode::task, find_voice_consolidations},
                    CommandSpec{"consolidate_voices", CommandMode::task, consolidate_voices},
                    CommandSpec{"dismiss_voice_consolidation", CommandMode::task, dismiss_voice_consolidation}}) {
    // Stops at the first command that cannot be added; those added earlier stay in the table.
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices

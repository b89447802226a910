// Reviewing a voice's stored samples: listing them, playing one's clip, deleting one.
#include <sqlite3.h>

#include <string>

#include "../people/contact_sync.hpp"
#include "../people/people_access.hpp"
#include "../people/people_families.hpp"
#include "voice_json.hpp"

namespace kelvanto::app::voices {
namespace {

using Json = nlohmann::ordered_json;

// Turns each three bytes into four characters and pads the last group: "Man" gives "TWFu", "Ma"
// gives "TWE=" and "M" gives "TQ==". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups, so four bytes reserve eight characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first; where char is signed, a byte of 0x80 or more
    // would otherwise spread its sign bit over the neighbouring bytes.
    const auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes remain. They are placed at the top of the 24 bits as in a full group, so the
  // same shifts apply and the missing low bits are zero.
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

CommandReply list_voice_samples(CommandContext& context) {
  auto id = context.args().required_i64("speakerId");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto samples = people::read_gallery(**state, [&](base::SqliteConnection& db) { return voiceid::Gallery::list_samples(db, *id); });
  if (!samples) return std::unexpected(samples.error());
  Json out = Json::array();
  for (const auto& sample : *samples) out.push_back(voice_sample_json(sample));
  return out;
}

// Replies with the stored audio as a data URL that can be played directly, or with null when there
// is no clip. The bytes are labelled as WAV without being converted.
CommandReply voice_sample_clip(CommandContext& context) {
  auto id = context.args().required_i64("sampleId");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto clip = people::read_gallery(**state, [&](base::SqliteConnection& db) { return voiceid::Gallery::sample_clip(db, *id); });
  if (!clip) return std::unexpected(clip.error());
  if (!*clip) return nullptr;
  return "data:audio/wav;base64," + base64((*clip)->audio);
}

// SQLite keeps only the connection's most recent error, so this has to be called before another
// query runs on it.
voiceid::VoiceIdError database_error(sqlite3* db) {
  return voiceid::VoiceIdError::database(base::SqliteError{sqlite3_errcode(db), sqlite3_errmsg(db)});
}

// The voice the sample belongs to; none when there is no such sample.
voiceid::Result<std::optional<std::int64_t>> sample_owner(base::SqliteConnection& connection, std::int64_t sample_id) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT speaker_id FROM speaker_embeddings WHERE id = ?1", -1, &statement, nullptr) !=
      SQLITE_OK)
    return std::unexpected(database_error(db));
  sqlite3_bind_int64(statement, 1, sample_id);
  // The id selects at most one row, so a single step is enough: a row carries the owner,
  // SQLITE_DONE means there is no such sample, and any other code is an error.
  const int code = sqlite3_step(statement);
  std::optional<std::int64_t> owner;
  if (code == SQLITE_ROW) owner = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (code != SQLITE_ROW && code != SQLITE_DONE) return std::unexpected(database_error(db));
  return owner;
}

// Deleting an id that does not exist also ends in SQLITE_DONE, so it counts as success.
voiceid::Result<void> delete_sample_row(base::SqliteConnection& connection, std::int64_t sample_id) {
  sqlite3* db = connection.handle();
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM speaker_embeddings WHERE id = ?1", -1, &statement, nullptr) != SQLITE_OK)
    return std::unexpected(database_error(db));
  sqlite3_bind_int64(statement, 1, sample_id);
  const int code = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) return std::unexpected(database_error(db));
  return {};
}

// Deletes the sample, and its voice when that was the voice's last one; true when the voice went.
voiceid::Result<std::optional<std::int64_t>> delete_sample(voiceid::Gallery& gallery, std::int64_t sample_id) {
  // The owner has to be looked up first, because the link to the voice disappears with the row.
  auto owner = sample_owner(gallery.connection(), sample_id);
  if (!owner) return std::unexpected(owner.error());
  gallery.advance_change_counter();
  if (auto deleted = delete_sample_row(gallery.connection(), sample_id); !deleted)
    return std::unexpected(deleted.error());
  // An unknown sample ends here as a success with nothing removed.
  if (!*owner) return std::nullopt;
  auto voices = voiceid::Gallery::list_speakers(gallery.connection());
  // The sample is already gone, so a failure to list the voices is not reported as a failed
  // deletion; the voice simply stays.
  if (!voices) return std::nullopt;
  const auto it = std::ranges::find(*voices, **owner, &voiceid::SpeakerSummary::id);
  // The count is read after the deletion: a voice that had two samples now shows one and stays,
  // while one that had a single sample shows zero and is deleted.
  if (it != voices->end() && it->sample_count > 0) return std::nullopt;
  if (auto gone = gallery.delete_speaker(**owner); !gone) return std::unexpected(gone.error());
  // The result is the id of the removed voice, which delete_voice_sample needs to find the linked
  // contact.
  return *owner;
}

// Deletes in the gallery first and touches the contact only when the voice went with its last
// sample.
CommandReply delete_voice_sample(CommandContext& context) {
  auto id = context.args().required_i64("sampleId");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto removed_voice = people::with_gallery(**state, [&](voiceid::Gallery& gallery) { return delete_sample(gallery, *id); });
  if (!removed_voice) return std::unexpected(removed_voice.error());
  if (*removed_voice) {
    // Unlinking is best effort: without a readable vault it is skipped, and a failed edit is
    // ignored, as the gallery change has already been made.
    if (auto vault = (**state).current_vault.read()) {
      (void)people::edit_voice_contact(**state, *vault, **removed_voice,
                                       [](vault::ContactFrontmatter& header) { header.voice_id.reset(); });
    }
  }
  return nullptr;
}

}  // namespace

// Returns the first refusal at once, leaving the remaining commands unregistered.
Added add_sample_commands(CommandTable& table) {
  for (auto spec : {CommandSpec{"list_voice_samples", CommandMode::task, list_voice_samples},
                    CommandSpec{"voice_sample_clip", CommandMode::task, voice_sample_clip},
                    CommandSpec{"delete_voice_sample", CommandMode::task, delete_voice_sample}}) {
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::voices

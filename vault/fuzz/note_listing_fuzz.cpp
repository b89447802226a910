// One notes row as another program or a damaged index may hold it (the input split at NUL bytes
// into title, start time, participants, tags and attribution), listed straight from the query:
// the text is that of the summaries of the rows read back, and it fails exactly when they do.
#include "fuzz_support.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_summary.hpp"
#include "kelvanto/vault/vault.hpp"

namespace {

kelvanto::vault::Vault& empty_vault() {
  static std::shared_ptr<kelvanto::vault::Vault> vault = [] {
    const auto root = kelvanto::fuzz::scratch_folder("note-listing");
    auto opened = kelvanto::vault::Vault::open(root / "vault", root / "data");
    if (!opened) std::abort();
    return *opened;
  }();
  return *vault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::vault::Statement;
  std::string_view rest = kelvanto::fuzz::as_text(data, size);
  std::string_view parts[5] = {"Weekly", "2025-03-04T09:30:00+00:00", "[]", "[]", ""};
  for (std::string_view& part : parts) {
    if (rest.empty()) break;
    const auto end = rest.find('\0');
    part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  kelvanto::vault::LockedIndex index = empty_vault().lock_index();
  if (!kelvanto::vault::execute(index->db(), "DELETE FROM notes")) std::abort();
  auto insert =
      Statement::prepare(index->db(),
                         "INSERT INTO notes(id, rel_path, title, started_at, content_hash, last_indexed_at, "
                         "participants_json, tags_json, participants_attribution_json) "
                         "VALUES ('01JNKQ8Y9X2V3W4T5R6P7M8N9A', 'meetings/a.md', ?1, ?2, 'h', 'now', ?3, ?4, "
                         "NULLIF(?5, ''))");
  if (!insert) std::abort();
  for (int i = 0; i < 5; ++i) {
    if (!insert->bind_text(i + 1, parts[i])) std::abort();
  }
  if (!insert->run()) std::abort();

  std::string text;
  const auto written = index->append_note_summaries(text);
  auto rows = index->list_notes();
  // A start time that does not parse reads as the time of reading, which differs between the two.
  if (!rows || !kelvanto::base::parse_rfc3339(parts[1])) return 0;
  kelvanto::fuzz::require(written.has_value(), "the rows that read back are listed");
  const bool utf8 = kelvanto::base::unicode::is_valid_utf8(parts[0]);
  if (utf8) {
    const auto expected = kelvanto::vault::note_summaries_to_json(
        std::expected<std::vector<kelvanto::vault::NoteRow>, std::string>(std::move(*rows)));
    kelvanto::fuzz::require(text == *expected, "the listing is the summaries of the rows read back");
  }
  kelvanto::fuzz::require(kelvanto::base::unicode::is_valid_utf8(text), "the listing is UTF-8");
  return 0;
}

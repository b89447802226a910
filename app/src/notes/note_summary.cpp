/*
 * Turns an index row into a reply value by writing the vault's summary as compact text and parsing
 * that.
 */
#include "kelvanto/app/notes/note_summary.hpp"

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/vault/note_summary.hpp"

namespace kelvanto::app {

nlohmann::ordered_json serialize_note_summary(const vault::NoteRow& row) {
  return nlohmann::ordered_json::parse(base::json::write_compact(vault::note_summary_json(row)));
}

}  // namespace kelvanto::app

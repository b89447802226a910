/*
 * Consent events become a Markdown document: a heading, a fixed explanation, a count, then either
 * a placeholder line or a table with one row per event in the order given. Names and note ids are
 * escaped before they enter a cell.
 */
#include "kelvanto/voiceid/consent_record.hpp"

#include <fmt/format.h>

namespace kelvanto::voiceid {
namespace {

constexpr std::string_view kDash = "\u2014";

// An unknown basis is returned unchanged, so the record still shows what was stored.
std::string basis_label(const std::string& basis) {
  if (basis == "enrollment") return "Explicit enrollment";
  if (basis == "correction_opt_in") return "Voice-sample opt-in (name correction)";
  if (basis == "reenroll") return "Re-enrollment";
  if (basis == "auto_attribution") return "Automatic recognition";
  return basis;
}

}  // namespace

// A pipe would end the cell and a newline would end the row, so `a|b` becomes `a\|b` and a newline
// becomes a space.
std::string escape_table_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_voice_consent_record(std::span<const ConsentEvent> events) {
  std::string out = "# Voice data & consent\n\n";
  out +=
      "This record lists every time a voiceprint sample was stored on this device, and why. It stays on your "
      "device.\n\n";
  out += fmt::format("{} consent event{}.\n\n", events.size(), events.size() == 1 ? "" : "s");
  if (events.empty()) {
    out += "_No voice data has been stored yet._\n";
    return out;
  }
  out += "| Date | Person | Consent basis | Meeting | Sample length |\n";
  out += "|---|---|---|---|---|\n";
  for (const auto& event : events) {
    const std::string person =
        escape_table_cell(event.is_self ? event.display_name + " (you)" : event.display_name);
    const std::string meeting =
        event.source_note_id ? escape_table_cell(*event.source_note_id) : std::string(kDash);
    // A missing, zero or negative duration shows a dash; 2500 ms shows as 2.5s.
    const std::string length = event.duration_ms && *event.duration_ms > 0
                                   ? fmt::format("{:.1f}s", static_cast<double>(*event.duration_ms) / 1000.0)
                                   : std::string(kDash);
    out += fmt::format("| {} | {} | {} | {} | {} |\n", event.created_at, person, basis_label(event.basis),
                       meeting, length);
  }
  return out;
}

}  // namespace kelvanto::voiceid

#include "kelvanto/calendar_remote/multistatus.hpp"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {
namespace {

std::string local_name(const xmlChar* qualified) {
  std::string_view name = qualified ? reinterpret_cast<const char*>(qualified) : "";
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  std::string out = base::unicode::to_valid_utf8(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_xml_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The reader runs in recovery mode only so that an undeclared entity is passed over; every other
// fault it reports ends the parse.
struct Faults {
  std::optional<std::string> first;
  static void on_error(void* self, xmlErrorPtr error) {
    auto* faults = static_cast<Faults*>(self);
    if (!error || error->level == XML_ERR_WARNING || faults->first) return;
    if (error->code == XML_ERR_UNDECLARED_ENTITY || error->code == XML_WAR_UNDECLARED_ENTITY) return;
    std::string text = error->message ? error->message : "unreadable XML";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    faults->first =
        text + " at line " + std::to_string(error->line) + " column " + std::to_string(error->int2);
  }
};

struct ReaderState {
  std::vector<std::string> open;
  std::optional<MultistatusResponse> record;
  bool in_calendar_data = false;
  std::string buffer;
  std::vector<MultistatusResponse> result;

  void start(const std::string& name, bool empty) {
    if (!empty && name == "response") record.emplace();
    if (!empty && name == "calendar-data") {
      in_calendar_data = true;
      buffer.clear();
    }
    if (record && !open.empty() && open.back() == "resourcetype") record->resource_types.push_back(name);
    if (!empty) open.push_back(name);
  }

  void text(std::string_view piece) {
    if (in_calendar_data) {
      buffer.append(piece);
      return;
    }
    if (open.empty() || !record || piece.empty()) return;
    if (open.back() == "displayname") {
      record->display_name = std::string(piece);
    } else if (open.back() == "href") {
      for (auto it = open.rbegin() + 1; it != open.rend(); ++it) {
        if (*it == "calendar-home-set") {
          record->home_set_href = std::string(piece);
          return;
        }
        if (*it == "current-user-principal") {
          record->principal_href = std::string(piece);
          return;
        }
        if (*it == "response") break;
      }
      if (!record->href) record->href = std::string(piece);
    }
  }

  void end(const std::string& name) {
    if (name == "calendar-data") {
      if (record && !trim_xml_space(buffer).empty()) record->calendar_data = buffer;
      buffer.clear();
      in_calendar_data = false;
    }
    if (!open.empty()) open.pop_back();
    if (name == "response" && record) {
      result.push_back(std::move(*record));
      record.reset();
    }
  }
};

}  // namespace

std::expected<std::vector<MultistatusResponse>, CalendarRemoteError> parse_multistatus(
    std::string_view body) {
  if (body.empty()) return std::vector<MultistatusResponse>{};
  const auto malformed = [](std::string why) {
    return std::unexpected(CalendarRemoteError::unexpected("malformed CalDAV XML: " + why));
  };
  if (body.size() > INT_MAX) return malformed("document too large");
  // No XML_PARSE_NOENT (entities stay unsubstituted), no DTD loading, no network, no XML_PARSE_HUGE.
  xmlTextReaderPtr reader =
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!reader) return malformed("the XML reader could not start");
  Faults faults;
  xmlTextReaderSetStructuredErrorHandler(reader, Faults::on_error, &faults);
  ReaderState state;
  int step = 0;
  while (!faults.first && (step = xmlTextReaderRead(reader)) == 1) {
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT:
        state.start(local_name(xmlTextReaderConstName(reader)), xmlTextReaderIsEmptyElement(reader) == 1);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        state.end(local_name(xmlTextReaderConstName(reader)));
        break;
      case XML_READER_TYPE_TEXT: {
        const xmlChar* value = xmlTextReaderConstValue(reader);
        state.text(trim_xml_space(value ? reinterpret_cast<const char*>(value) : ""));
        break;
      }
      case XML_READER_TYPE_CDATA: {
        const xmlChar* value = xmlTextReaderConstValue(reader);
        state.text(value ? reinterpret_cast<const char*>(value) : "");
        break;
      }
      default:
        break;  // white space, comments, processing instructions, DTD, entity references
    }
  }
  xmlFreeTextReader(reader);
  if (faults.first) return malformed(*faults.first);
  if (step < 0) return malformed("unreadable XML");
  return std::move(state.result);
}

}  // namespace kelvanto::calendar_remote

/*
 * Reads a CalDAV multistatus reply into one record per closed response element. The body is first
 * stripped of entity references, then pulled node by node through libxml2's reader; element
 * starts, texts and ends drive a small state machine that keeps the stack of open element names
 * and the record being filled. Faults arrive through a callback and end the loop, and then the
 * records gathered so far are discarded in favour of an error.
 */
#include "kelvanto/calendar_remote/multistatus.hpp"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {
namespace {

// Drops the prefix and lowers ASCII letters, so "D:Response" becomes "response" and servers may
// choose their own prefixes. The result is a copy, independent of the reader's string.
std::string local_name(const xmlChar* qualified) {
  std::string_view name = qualified ? reinterpret_cast<const char*>(qualified) : "";
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  std::string out = base::unicode::to_valid_utf8(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument, so the caller must keep that storage alive. Blank input
// gives an empty view.
std::string_view trim_xml_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Bytes from 0x80 up count as name bytes, which keeps multi-byte UTF-8 names whole without
// decoding them.
bool is_name_byte(unsigned char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80) return true;
  return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// Without the terminator the rest of the body counts as skipped, so the caller copies it unchanged
// and its loop ends.
std::size_t skip_past(std::string_view body, std::size_t from, std::string_view end) {
  const auto at = body.find(end, from);
  return at == std::string_view::npos ? body.size() : at + end.size();
}

// A reference to an entity other than the five predefined ones gives no text, declared or not:
// such references are dropped before the reader sees them (it would stop at an undeclared one).
// CDATA sections, comments, processing instructions and the document type declaration are kept
// as they are; an ampersand that begins no reference is left for the reader to refuse.
std::string without_entity_references(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t next = body.find_first_of("<&", i);
    if (next == std::string_view::npos) break;
    out.append(body.substr(i, next - i));
    i = next;
    const std::string_view rest = body.substr(i);
    std::size_t end = i + 1;
    if (rest.starts_with("<![CDATA[")) {
      end = skip_past(body, i + 9, "]]>");
    } else if (rest.starts_with("<!--")) {
      end = skip_past(body, i + 4, "-->");
    } else if (rest.starts_with("<?")) {
      end = skip_past(body, i + 2, "?>");
    } else if (rest.starts_with("<!DOCTYPE")) {
      const auto bracket = body.find_first_of("[>", i);
      // With an internal subset the copy runs to the "]", so entity declarations inside it are not
      // scanned for references; the closing ">" then follows as ordinary text.
      end = bracket == std::string_view::npos || body[bracket] == '>' ? skip_past(body, i, ">")
                                                                      : skip_past(body, bracket, "]");
    } else if (rest[0] == '&' && rest.size() > 1 && rest[1] != '#' &&
               is_name_byte(static_cast<unsigned char>(rest[1]), true)) {
      std::size_t j = i + 2;
      while (j < body.size() && is_name_byte(static_cast<unsigned char>(body[j]), false)) ++j;
      const std::string_view name = body.substr(i + 1, j - i - 1);
      // "a&nbsp;b" comes out as "ab". For "&amp;", or a name with no semicolon, control falls
      // through with end at i + 1: the ampersand alone is copied and the name follows as plain
      // text.
      if (j < body.size() && body[j] == ';' && name != "amp" && name != "lt" && name != "gt" &&
          name != "quot" && name != "apos") {
        i = j + 1;  // dropped
        continue;
      }
    }
    out.append(body.substr(i, end - i));
    i = end;
  }
  out.append(body.substr(std::min(i, body.size())));
  return out;
}

// Every fault the reader reports ends the parse, except for undefined namespace prefixes.
struct Faults {
  // Set once: the first fault is kept, and its presence is what stops the read loop.
  std::optional<std::string> first;
  static void on_error(void* self, xmlErrorPtr error) {
    auto* faults = static_cast<Faults*>(self);
    if (!error || error->level == XML_ERR_WARNING || faults->first) return;
    // Elements match by local name; what a prefix stands for plays no part.
    if (error->domain == XML_FROM_NAMESPACE) return;
    std::string text = error->message ? error->message : "unreadable XML";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    faults->first =
        text + " at line " + std::to_string(error->line) + " column " + std::to_string(error->int2);
  }
};

// Holds what must survive between reader nodes. The last entry of open is the innermost element
// still open, so the handlers can tell where a text or child belongs.
struct ReaderState {
  std::vector<std::string> open;
  std::optional<MultistatusResponse> record;
  bool in_calendar_data = false;
  std::string buffer;
  std::vector<MultistatusResponse> result;

  void start(const std::string& name, bool empty) {
    // The reader sends no end event for an empty element such as <a/>, so opening a record, or
    // pushing the name below, would leave state that nothing closes.
    if (!empty && name == "response") record.emplace();
    if (!empty && name == "calendar-data") {
      in_calendar_data = true;
      buffer.clear();
    }
    // This runs before the push, while the top of the stack is still the parent.
    // <resourcetype><collection/><calendar/></resourcetype> therefore gives "collection" and
    // "calendar".
    if (record && !open.empty() && open.back() == "resourcetype") record->resource_types.push_back(name);
    if (!empty) open.push_back(name);
  }

  void text(std::string_view piece) {
    if (in_calendar_data) {
      // Text and CDATA nodes can alternate inside one element, so the pieces are joined and stored
      // at the end tag.
      buffer.append(piece);
      return;
    }
    if (open.empty() || !record || piece.empty()) return;
    if (open.back() == "displayname") {
      record->display_name = std::string(piece);
    } else if (open.back() == "href") {
      // The top entry is the href itself, so the walk starts at its parent. An href under
      // response/propstat/prop/current-user-principal is the principal's; one directly under
      // response stops at once and becomes the record's own href, where the first one wins.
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
      // Blank data leaves the field unset; otherwise the joined text is stored untrimmed.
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
  // The reader takes its size as an int. Removing references can only shorten the text, so
  // checking the body covers the cast below.
  if (body.size() > INT_MAX) return malformed("document too large");
  // No XML_PARSE_NOENT (entities stay unsubstituted), no DTD loading, no network, no XML_PARSE_HUGE.
  const std::string text = without_entity_references(body);
  xmlTextReaderPtr reader = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!reader) return malformed("the XML reader could not start");
  Faults faults;
  // The handler keeps a pointer to faults, which therefore has to outlive the reader.
  xmlTextReaderSetStructuredErrorHandler(reader, Faults::on_error, &faults);
  ReaderState state;
  int step = 0;
  // A read returns 1 for a node, 0 at the end and a negative number on failure. The fault test
  // comes first, so nothing more is read after a reported fault.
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
  // Freed before the error checks so that each return below leaves no reader behind.
  xmlFreeTextReader(reader);
  if (faults.first) return malformed(*faults.first);
  if (step < 0) return malformed("unreadable XML");
  return std::move(state.result);
}

}  // namespace kelvanto::calendar_remote

/*
 * Expands recurring and zoned iCalendar events into single instances with UTC times, using libical
 * for recurrence rules and time zones. The constructor loads the text's own zones and then records
 * which instances have overrides; append_instances is then called per block. It gathers start
 * times in a sorted set, from rules and extra dates, takes away exclusions and overridden starts,
 * and emits those that overlap the range. Work is bounded by a step count shared by the blocks of
 * one expander and by limits per block.
 */
#include "ical_expansion.hpp"

#include <libical/ical.h>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {
namespace {

// Bounds: recurrence steps for the whole text, and instances per block.
constexpr int kMaxSteps = 100'000;
constexpr std::size_t kMaxInstances = 5'000;
// Years whose wall-clock times are converted through a time zone; a zone's transitions are
// computed up to the year asked for, so a year 9999 would cost thousands of years of them.
constexpr std::int64_t kFirstZonedYear = 1900;
constexpr std::int64_t kLastZonedYear = 2200;
// VTIMEZONE components read from one text.
constexpr std::size_t kMaxZones = 32;

// True for empty text, so read_ical_time checks lengths before relying on it.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits that were already checked; it is given at most four at a time, so it can't
// overflow.
unsigned number(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

bool is_date_param(const IcalParams& params) {
  for (const auto& [key, value] : params) {
    if (key != "VALUE" || value.size() != 4) continue;
    std::string upper = value;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "DATE") return true;
  }
  return false;
}

const std::string* tzid_of(const IcalParams& params) {
  for (const auto& [key, value] : params) {
    if (key == "TZID") return &value;
  }
  return nullptr;
}

// Empty text gives one empty part, which read_ical_time then refuses.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    parts.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return parts;
}

std::int64_t date_seconds(int year, int month, int day) {
  return base::days_from_civil({year, static_cast<unsigned>(month), static_cast<unsigned>(day)}) * 86'400;
}

}  // namespace

bool IcalBlock::has_tzid(const IcalParams& params) const {
  return tzid_of(params) != nullptr;
}

// A TZID alone is enough, even without recurrence, because the plain path would take the zoned
// wall-clock time as UTC.
bool IcalBlock::needs_expansion() const {
  return !rrules.empty() || !rdates.empty() || has_tzid(dtstart.params) || (dtend && has_tzid(dtend->params));
}

// Accepts "20240501" as a date and "20240501T093000", with or without Z, as a time of 9:30:00. It
// reports the wall-clock fields and whether they are UTC; applying a TZID is left to to_utc. A
// leap second such as 23:59:60 is refused, as is a day that doesn't exist, such as 30 February.
std::optional<IcalTimeReading> read_ical_time(std::string_view value, const IcalParams& params) {
  value = base::unicode::trim(value);
  IcalTimeReading reading;
  if (is_date_param(params) || value.size() == 8) {
    if (value.size() != 8 || !all_digits(value)) return std::nullopt;
    reading.is_date = true;
  } else {
    while (value.ends_with('Z')) {
      value.remove_suffix(1);
      reading.utc = true;
    }
    if (value.size() != 15 || value[8] != 'T' || !all_digits(value.substr(0, 8)) ||
        !all_digits(value.substr(9)))
      return std::nullopt;
    reading.civil.hour = number(value.substr(9, 2));
    reading.civil.minute = number(value.substr(11, 2));
    reading.civil.second = number(value.substr(13, 2));
    if (reading.civil.hour > 23 || reading.civil.minute > 59 || reading.civil.second > 59)
      return std::nullopt;
  }
  reading.civil.date = {static_cast<std::int64_t>(number(value.substr(0, 4))), number(value.substr(4, 2)),
                        number(value.substr(6, 2))};
  if (!base::is_valid_date(reading.civil.date)) return std::nullopt;
  return reading;
}

IcalExpander::IcalExpander(const std::vector<std::string>& zones, const std::vector<IcalBlock>& blocks) {
  // Keeps libical from aborting the process on malformed input, so that errors come back as return
  // values. The setting is global to the library.
  icalerror_set_errors_are_fatal(0);
  for (const std::string& text : zones) {
    // Zones that were stored count toward the limit; rejected ones don't.
    if (own_zones_.size() == kMaxZones) break;
    icalcomponent* component = icalparser_parse_string(text.c_str());
    if (!component) continue;
    if (icalcomponent_isa(component) != ICAL_VTIMEZONE_COMPONENT) {
      icalcomponent_free(component);
      continue;
    }
    icaltimezone* zone = icaltimezone_new();
    // On success the zone owns the component and frees it with itself. On failure ownership stays
    // here, so both must be freed.
    if (!icaltimezone_set_component(zone, component)) {
      icalcomponent_free(component);
      icaltimezone_free(zone, 1);
      continue;
    }
    const char* tzid = icaltimezone_get_tzid(zone);
    // The first definition of a TZID wins; a later duplicate is freed at once.
    if (!tzid || own_zones_.contains(std::string_view(tzid))) {
      icaltimezone_free(zone, 1);
      continue;
    }
    own_zones_.emplace(tzid, zone);
  }
  // Must follow the zone loop, because to_utc looks up the text's own zones. The key is the UID
  // and the UTC second of the instance being replaced, which append_instances compares with the
  // starts it computes.
  for (const IcalBlock& block : blocks) {
    if (!block.recurrence_id) continue;
    if (auto at = to_utc(*block.recurrence_id)) overridden_.emplace(block.uid, *at);
  }
}

IcalExpander::~IcalExpander() {
  for (auto& [tzid, zone] : own_zones_) icaltimezone_free(zone, 1);
}

// A zone defined in the text takes precedence over the built-in one of the same name. Built-in
// zones belong to libical, so the destructor frees just own_zones_.
icaltimezone* IcalExpander::zone_for(const IcalParams& params) {
  const std::string* tzid = tzid_of(params);
  if (!tzid) return nullptr;
  if (auto found = own_zones_.find(*tzid); found != own_zones_.end()) return found->second;
  return icaltimezone_get_builtin_timezone(tzid->c_str());
}

std::optional<std::int64_t> IcalExpander::to_utc(const IcalValue& value) {
  return to_utc(value.value, value.params);
}

// Gives UTC seconds, or nothing if the value can't be read or is a zoned time outside the
// supported years. With a TZID of Europe/Berlin, 20240501T093000 falls in summer time and becomes
// 07:30 UTC.
std::optional<std::int64_t> IcalExpander::to_utc(std::string_view value, const IcalParams& params) {
  auto reading = read_ical_time(value, params);
  if (!reading) return std::nullopt;
  const base::CivilDateTime& civil = reading->civil;
  if (reading->is_date || reading->utc || !tzid_of(params)) return base::from_civil(civil).seconds;
  icaltimezone* zone = zone_for(params);
  // A TZID that names no zone of the text and no Olson zone (Outlook and Exchange write Windows
  // names such as "W. Europe Standard Time" without a VTIMEZONE) is read without the zone, as a
  // time with no TZID is.
  if (!zone) return base::from_civil(civil).seconds;
  if (civil.date.year < kFirstZonedYear || civil.date.year > kLastZonedYear) return std::nullopt;
  icaltimetype local = icaltime_null_time();
  local.year = static_cast<int>(civil.date.year);
  local.month = static_cast<int>(civil.date.month);
  local.day = static_cast<int>(civil.date.day);
  local.hour = static_cast<int>(civil.hour);
  local.minute = static_cast<int>(civil.minute);
  local.second = static_cast<int>(civil.second);
  local.zone = zone;
  return static_cast<std::int64_t>(icaltime_as_timet_with_zone(local, zone));
}

void IcalExpander::append_instances(const IcalBlock& block, IcalRange range,
                                    std::vector<calendar::CalendarEvent>& out) {
  // A cancelled override emits nothing, yet the constructor has already recorded its slot, so the
  // series leaves that instance out too.
  if (block.cancelled) return;
  auto first = to_utc(block.dtstart);
  if (!first) return;
  std::int64_t length = 0;
  if (block.dtend) {
    auto last = to_utc(*block.dtend);
    if (!last) return;
    // The length is elapsed seconds and applies to each instance; 9:00 to 10:30 gives 5,400. An
    // end before the start counts as zero.
    length = std::max<std::int64_t>(0, *last - *first);
  }
  const auto emit = [&](std::int64_t start) {
    const std::int64_t end = start + length;
    // The range is half-open, so an event ending exactly at its start is outside. A zero-length
    // event at that same second is let in by the second condition.
    const bool overlaps = start < range.end.seconds &&
                          (end > range.start.seconds || (length == 0 && start >= range.start.seconds));
    if (!overlaps) return;
    calendar::CalendarEvent event = block.event;
    event.start = base::UtcInstant{start, 0};
    event.end = base::UtcInstant{end, 0};
    out.push_back(std::move(event));
  };
  // An override is emitted at its own DTSTART without asking overridden_, which holds the slot it
  // replaces; asking would drop an override that kept its original time.
  if (block.recurrence_id) {
    emit(*first);
    return;
  }

  std::set<std::int64_t> starts;
  // Can be dereferenced below, because to_utc succeeded on the same value and parameters above.
  const auto reading = read_ical_time(block.dtstart.value, block.dtstart.params);
  const std::int64_t last_year = base::to_civil(range.end).date.year;
  for (const std::string& text : block.rrules) {
    icalrecurrencetype rule = icalrecurrencetype_from_string(text.c_str());
    if (rule.freq == ICAL_NO_RECURRENCE) continue;
    icaltimetype dtstart = icaltime_null_time();
    const base::CivilDateTime& civil = reading->civil;
    dtstart.year = static_cast<int>(civil.date.year);
    dtstart.month = static_cast<int>(civil.date.month);
    dtstart.day = static_cast<int>(civil.date.day);
    dtstart.hour = static_cast<int>(civil.hour);
    dtstart.minute = static_cast<int>(civil.minute);
    dtstart.second = static_cast<int>(civil.second);
    dtstart.is_date = reading->is_date ? 1 : 0;
    // Dates, UTC times and times whose zone can't be found are expanded in UTC. Others are
    // expanded in their own zone, so a 9:00 meeting stays at 9:00 local time when the clocks
    // change.
    icaltimezone* zone = reading->is_date || reading->utc ? nullptr : zone_for(block.dtstart.params);
    if (!zone) zone = icaltimezone_get_utc_timezone();
    if (!reading->is_date) dtstart.zone = zone;
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, dtstart);
    if (!iterator) continue;
    // steps_ isn't reset between rules or blocks. Occurrences before the range cost steps too: a
    // daily rule that began ten years earlier uses about 3,650 before it reaches the range.
    for (; steps_ < kMaxSteps && starts.size() < kMaxInstances; ++steps_) {
      icaltimetype next = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(next) || next.year > last_year) break;
      const std::int64_t at = next.is_date
                                  ? date_seconds(next.year, next.month, next.day)
                                  : static_cast<std::int64_t>(icaltime_as_timet_with_zone(next, zone));
      // Occurrences come in ascending order, so the first one past the range ends the rule.
      if (at >= range.end.seconds) break;
      // A coarse filter that keeps past occurrences from using up the instance limit; emit makes
      // the exact overlap test.
      if (at + length >= range.start.seconds) starts.insert(at);
    }
    icalrecur_iterator_free(iterator);
  }
  // Without a rule, DTSTART is itself the one regular instance; with rules, the starts come from
  // the iterator.
  if (block.rrules.empty()) starts.insert(*first);
  for (const IcalValue& rdate : block.rdates) {
    for (std::string_view value : split_commas(rdate.value)) {
      if (auto at = to_utc(value, rdate.params)) starts.insert(*at);
    }
  }
  // Exclusions come after the extra dates so they can remove those as well. They match on the
  // exact UTC second, and one that matches nothing has no effect.
  for (const IcalValue& exdate : block.exdates) {
    for (std::string_view value : split_commas(exdate.value)) {
      if (auto at = to_utc(value, exdate.params)) starts.erase(*at);
    }
  }
  std::size_t emitted = 0;
  // The set yields starts in time order and without duplicates, so an extra date that coincides
  // with a rule's occurrence gives one event.
  for (std::int64_t start : starts) {
    if (overridden_.contains({block.uid, start})) continue;
    if (++emitted > kMaxInstances) break;
    emit(start);
  }
}

}  // namespace kelvanto::calendar_remote

#pragma once

// What the iCalendar reader keeps of a VEVENT block, and the expansion of a series that the
// server left unexpanded (libical's time zones and recurrence rules, bounded).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/calendar_remote/ical_events.hpp"

typedef struct _icaltimezone icaltimezone;

namespace kelvanto::calendar_remote {

struct IcalValue {
  std::string value;
  IcalParams params;
};

struct IcalBlock {
  calendar::CalendarEvent event;  // start and end not yet set
  std::optional<base::UtcInstant> start;
  std::optional<base::UtcInstant> end;
  bool cancelled = false;
  IcalValue dtstart;
  std::optional<IcalValue> dtend;
  std::string uid;
  std::vector<std::string> rrules;
  std::vector<IcalValue> rdates;
  std::vector<IcalValue> exdates;
  std::optional<IcalValue> recurrence_id;

  bool has_tzid(const IcalParams& params) const;
  bool needs_expansion() const;
};

// A date or date-time value as read: the wall-clock fields, whether it is a date, and whether it
// ended in "Z".
struct IcalTimeReading {
  base::CivilDateTime civil;
  bool is_date = false;
  bool utc = false;
};
std::optional<IcalTimeReading> read_ical_time(std::string_view value, const IcalParams& params);

class IcalExpander {
 public:
  IcalExpander(const std::vector<std::string>& zones, const std::vector<IcalBlock>& blocks);
  ~IcalExpander();
  IcalExpander(const IcalExpander&) = delete;
  IcalExpander& operator=(const IcalExpander&) = delete;

  // The block's instances that overlap the range; an override stands for itself alone.
  void append_instances(const IcalBlock& block, IcalRange range, std::vector<calendar::CalendarEvent>& out);

 private:
  std::optional<std::int64_t> to_utc(const IcalValue& value);
  std::optional<std::int64_t> to_utc(std::string_view value, const IcalParams& params);
  icaltimezone* zone_for(const IcalParams& params);

  std::map<std::string, icaltimezone*, std::less<>> own_zones_;
  std::set<std::pair<std::string, std::int64_t>> overridden_;  // uid, RECURRENCE-ID in UTC
  int steps_ = 0;                                              // recurrence steps taken, all series
};

}  // namespace kelvanto::calendar_remote

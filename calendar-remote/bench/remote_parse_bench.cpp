// A 10 MiB calendar-query reply with 5,000 events: the multistatus reader over the whole body, our
// iCalendar reader over the 5,000 calendar-data texts, and libical's parser over the same texts
// (reading the same properties) in the same run.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <string>
#include <vector>

#include "kelvanto/calendar_remote/ical_events.hpp"
#include "kelvanto/calendar_remote/multistatus.hpp"

namespace {

namespace remote = kelvanto::calendar_remote;

// Builds one calendar with a single event. The number varies the UID, summary and room, so the
// texts are not identical, and six attendees with quoted names exercise the parameter parsing.
std::string calendar_data(int i) {
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:event-" +
                    std::to_string(i) + "@bench\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Meeting number " +
                    std::to_string(i) + "\r\nDTSTART:20260105T083000Z\r\nDTEND:20260105T090000Z\r\n" +
                    "LOCATION:Room " + std::to_string(i % 40) + "\r\n";
  for (int a = 0; a < 6; ++a)
    ics += "ATTENDEE;CN=\"Person " + std::to_string(a) + "\";CUTYPE=INDIVIDUAL:mailto:p" + std::to_string(a) +
           "@example.com\r\n";
  std::string description = "DESCRIPTION:Join https://zoom.us/j/123456789?pwd=abc";
  while (description.size() < 1500) description += " agenda item and notes for the meeting";
  // Folds the description as iCalendar asks, at most 75 bytes a line. The first line takes 75
  // bytes; each later one takes 74 including its leading space, and the two bytes of the line
  // break make the step 76. The size is read again each round because every insert lengthens the
  // text.
  for (std::size_t at = 75; at < description.size(); at += 76) description.insert(at, "\r\n ");
  ics += description + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return ics;
}

// Holds the same events twice: as bare iCalendar texts for the two event readers, and wrapped in
// one XML reply for the multistatus reader.
struct Fixture {
  std::vector<std::string> texts;
  std::string body;
  Fixture() {
    body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<multistatus xmlns=\"DAV:\" "
        "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n";
    for (int i = 0; i < 5000; ++i) {
      texts.push_back(calendar_data(i));
      body += "<response><href>/cal/work/event-" + std::to_string(i) +
              ".ics</href><propstat><prop><getetag>\"e" + std::to_string(i) + "\"</getetag><C:calendar-data>";
      for (char c : texts.back()) {
        // An XML parser turns a literal CR LF into a single LF, so the carriage return is written
        // as a character reference to survive. This also makes the multistatus reader decode
        // references all through the body.
        if (c == '\r') {
          body += "&#13;";
        } else if (c == '&') {
          body += "&amp;";
        } else {
          body += c;
        }
      }
      body += "</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>\n";
    }
    body += "</multistatus>\n";
    // Padded to 10 MiB with white space between responses' end and the document's end.
    if (body.size() < 10 * 1024 * 1024) body.insert(body.size() - 16, 10 * 1024 * 1024 - body.size(), ' ');
  }
};

// Built on the first call and then shared by all three benchmarks. Each of them calls this before
// its timing loop, so the construction is not measured, and the const reference keeps one from
// changing another's input.
const Fixture& fixture() {
  static const Fixture value;
  return value;
}

void BM_ParseMultistatus10MiB(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto responses = remote::parse_multistatus(f.body);
    if (!responses || responses->size() != 5000) state.SkipWithError("unexpected parse");
    benchmark::DoNotOptimize(responses);
  }
  // Uses the body's actual size, so the reported throughput stays right if the fixture changes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_ParseMultistatus10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadIcalEvents5000(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t events = 0;
    // No range is passed, so series expansion is not part of this measurement. The returned events
    // are destroyed within the loop, which puts their cleanup in the measured time, like the free
    // in the libical benchmark.
    for (const std::string& text : f.texts) events += remote::read_ical_events(text, "work").size();
    if (events != 5000) state.SkipWithError("unexpected events");
  }
}
BENCHMARK(BM_ReadIcalEvents5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same properties read with libical: every VEVENT's summary, start, end, location,
// description and attendees' names.
void BM_LibicalRead5000(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::size_t events = 0;
    for (const std::string& text : f.texts) {
      // The caller owns the parsed tree, and the texts the getters return belong to it, so they
      // have to be read before icalcomponent_free. Without that call each round would leak 5000
      // trees.
      icalcomponent* calendar = icalparser_parse_string(text.c_str());
      for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); event;
           event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        benchmark::DoNotOptimize(icalcomponent_get_summary(event));
        benchmark::DoNotOptimize(icaltime_as_timet(icalcomponent_get_dtstart(event)));
        benchmark::DoNotOptimize(icaltime_as_timet(icalcomponent_get_dtend(event)));
        benchmark::DoNotOptimize(icalcomponent_get_location(event));
        benchmark::DoNotOptimize(icalcomponent_get_description(event));
        for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
             p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
          // An attendee without a CN parameter falls back to its address, so the null result is
          // never passed to icalparameter_get_cn.
          icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
          benchmark::DoNotOptimize(cn ? icalparameter_get_cn(cn) : icalproperty_get_attendee(p));
        }
        ++events;
      }
      icalcomponent_free(calendar);
    }
    if (events != 5000) state.SkipWithError("unexpected events");
  }
}
BENCHMARK(BM_LibicalRead5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

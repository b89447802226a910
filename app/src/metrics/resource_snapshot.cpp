/*
 * Converts resource snapshots to and from JSON and copies the current one out of the shared
 * record. Reading goes through field tables that fill a snapshot in place; writing builds a value
 * tree and prints it compactly. Keys are spelled out separately on both sides, so a renamed or
 * added field has to be changed in both.
 */
#include "kelvanto/app/metrics/resource_snapshot.hpp"

#include <array>
#include <mutex>

#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_writer.hpp"

namespace kelvanto::app {
namespace {

namespace json = base::json;
using Status = std::expected<void, json::Error>;

// Makes a field descriptor that decodes a JSON array by calling read_one on every item. The
// descriptor keeps a reference to target, which must outlive it.
template <class T, class ReadOne>
json::Field list_field(std::string_view key, std::vector<T>& target, ReadOne read_one) {
  return {key, true, [&target, read_one](const json::Value& value) -> Status {
            auto items = json::decode_array(value);
            if (!items) return std::unexpected(items.error());
            for (const auto& item : *items) {
              T entry;
              // The first bad item stops the decoding with its error. Items read before it stay in
              // target, so the caller has to discard the whole result, as parse_resource_snapshot
              // does.
              if (auto read = read_one(item, entry); !read) return read;
              target.push_back(std::move(entry));
            }
            return {};
          }};
}

// Each descriptor is tied to a member of p, and decode_fields writes through them; after an error
// p may be partly filled.
Status read_process(const json::Value& value, ProcessMetric& p) {
  const std::array fields{json::field("name", p.name), json::field("pid", p.pid),
                          json::field("cpu_pct", p.cpu_pct), json::field("mem_mb", p.mem_mb)};
  return json::decode_fields(value, "struct ProcessMetric", fields);
}

Status read_history_point(const json::Value& value, HistoryPoint& h) {
  const std::array fields{json::field("cpu_pct", h.cpu_pct), json::field("mem_mb", h.mem_mb),
                          json::field("ts_ms", h.ts_ms)};
  return json::decode_fields(value, "struct HistoryPoint", fields);
}

// Counterpart of read_process and uses the same keys. The processor share is written as f32, so
// its text is not that of a widened double.
json::Value process_value(const ProcessMetric& p) {
  return json::Value::object()
      .add("name", json::Value::string(p.name))
      .add("pid", json::Value::u64(p.pid))
      .add("cpu_pct", json::Value::f32(p.cpu_pct))
      .add("mem_mb", json::Value::u64(p.mem_mb));
}

json::Value history_value(const HistoryPoint& h) {
  return json::Value::object()
      .add("cpu_pct", json::Value::f32(h.cpu_pct))
      .add("mem_mb", json::Value::u64(h.mem_mb))
      .add("ts_ms", json::Value::u64(h.ts_ms));
}

}  // namespace

// Malformed text and a value that does not decode as a snapshot both give an empty result; the
// reason is not passed on.
std::optional<ResourceSnapshot> parse_resource_snapshot(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return std::nullopt;
  ResourceSnapshot s;
  // The descriptors refer to members of s, so s has to be declared first and stay in place until
  // decode_fields has run.
  const std::array fields{json::field("cpu_pct", s.cpu_pct),
                          json::field("mem_mb", s.mem_mb),
                          list_field("processes", s.processes, read_process),
                          list_field("history", s.history, read_history_point),
                          json::field("has_data", s.has_data),
                          json::field("poll_interval_ms", s.poll_interval_ms),
                          json::field("max_samples", s.max_samples),
                          json::field("cpu_count", s.cpu_count)};
  if (!json::decode_fields(*value, "struct ResourceSnapshot", fields)) return std::nullopt;
  return s;
}

// The two lists are built beforehand and moved into the object; empty ones are written as [].
std::string write_resource_snapshot(const ResourceSnapshot& s) {
  auto processes = json::Value::array();
  for (const auto& p : s.processes) processes.push(process_value(p));
  auto history = json::Value::array();
  for (const auto& h : s.history) history.push(history_value(h));
  return json::write_compact(json::Value::object()
                                 .add("cpu_pct", json::Value::f32(s.cpu_pct))
                                 .add("mem_mb", json::Value::u64(s.mem_mb))
                                 .add("processes", std::move(processes))
                                 .add("history", std::move(history))
                                 .add("has_data", json::Value::boolean(s.has_data))
                                 .add("poll_interval_ms", json::Value::u64(s.poll_interval_ms))
                                 .add("max_samples", json::Value::u64(s.max_samples))
                                 .add("cpu_count", json::Value::u64(s.cpu_count)));
}

// Going through our writer's text keeps the f32 figures in their own shortest form: nlohmann
// would widen them to double and print "0.10000000149011612" for 0.1f.
nlohmann::ordered_json resource_snapshot_json(const ResourceSnapshot& snapshot) {
  // With exceptions switched off, text that does not parse would give a discarded value instead of
  // a throw.
  return nlohmann::ordered_json::parse(write_resource_snapshot(snapshot), nullptr, false);
}

// Returns a copy made while the lock is held, so the caller sees one whole sample and never half
// of two, and can use it without locking.
ResourceSnapshot metrics_snapshot(const MetricsRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.value;
}

}  // namespace kelvanto::app

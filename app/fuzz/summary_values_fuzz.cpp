// A note header's stored action items and decisions: any YAML value reads as a list or an error,
// never a crash, and what the summary renderer writes from a read list reads back the same. The
// metadata panel's action items (a JSON array) decode or are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "../src/notes/metadata_json.hpp"
#include "kelvanto/app/pipeline/summary_step.hpp"
#include "kelvanto/app/pipeline/summary_values.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace {

using namespace kelvanto;

// Rendered, emitted and parsed again.
const base::yaml::Node* rendered_key(const summarize::SummaryRepr& summary, std::string_view key,
                                     base::yaml::Node& storage) {
  const auto out = app::pipeline::render_summary_markdown(summary);
  const auto* value = vault::find_extra_key(out.extra, key);
  if (value == nullptr) return nullptr;
  auto text = base::yaml::emit(*value);
  if (!text) std::abort();
  auto parsed = base::yaml::parse(*text);
  if (!parsed) std::abort();
  storage = std::move(*parsed);
  return &storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto node = base::yaml::parse(text)) {
    base::yaml::Node storage;
    if (auto items = app::pipeline::action_items_from_value(*node); items && !items->empty()) {
      summarize::SummaryRepr summary;
      summary.action_items = *items;
      const auto* back = rendered_key(summary, "action_items", storage);
      if (back == nullptr || app::pipeline::action_items_from_value(*back) != *items) std::abort();
    }
    if (auto decisions = app::pipeline::decisions_from_value(*node); decisions && !decisions->empty()) {
      summarize::SummaryRepr summary;
      summary.decisions = *decisions;
      const auto* back = rendered_key(summary, "decisions", storage);
      if (back == nullptr || app::pipeline::decisions_from_value(*back) != *decisions) std::abort();
    }
  }
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto repr = app::notes::action_item_repr_from_json(element))
        (void)std::move(*repr).into_action_item();
    }
  }
  return 0;
}

// Stand-ins for the summary and chapter steps until they land; removed when they do.
#include "kelvanto/app/pipeline/chapters_step.hpp"
#include "kelvanto/app/pipeline/summary_step.hpp"

namespace kelvanto::app::pipeline {

std::expected<std::optional<vault::MeetingSummary>, vault::Error> summarise_note(
    const shell::AppHandle&, vault::Vault&, std::string_view, const std::filesystem::path&,
    std::span<const vault::TranscriptSegment>, const std::optional<std::string>&) {
  return std::optional<vault::MeetingSummary>{};
}

vault::MeetingSummary render_summary_markdown(const summarize::SummaryRepr&) {
  return {};
}

void build_chapters(const shell::AppHandle&, vault::Vault&, std::string_view, const std::filesystem::path&,
                    ChapterMode) {}

}  // namespace kelvanto::app::pipeline

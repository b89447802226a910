#pragma once

// One registration per group of model commands, and what they share.

#include <fmt/format.h>

#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/command_table.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/platform/model_download.hpp"

namespace kelvanto::app::models {

using Added = std::expected<void, std::string>;
using Json = nlohmann::ordered_json;
using Claims = std::vector<std::unique_ptr<platform::DownloadClaim>>;

Added add_consent_commands(CommandTable& table);
Added add_setup_commands(CommandTable& table);
Added add_summarizer_commands(CommandTable& table);
Added add_diarization_commands(CommandTable& table);
Added add_speech_commands(CommandTable& table);
Added add_semantic_commands(CommandTable& table);

inline constexpr std::string_view kConsentBlocked =
    "Model download blocked: the download has not been authorised. Accept the one-time download prompt "
    "first.";
// The host that serves the speech, summarizer and embedding models, shown to the user.
inline constexpr std::string_view kDownloadHost = "huggingface.co";

// Changes the settings under the store's write lock, saves after it, and answers the record.
CommandReply update_settings(AppState& state, const std::function<void(settings::Settings&)>& change);

// Claims every path for this call, or fails with the first one already being downloaded.
std::expected<Claims, std::string> claim_all(const std::vector<std::filesystem::path>& final_paths);

// Runs a download job; a fault inside it becomes "{what} task failed: {cause}".
template <class Job>
CommandReply run_job(std::string_view what, Job&& job) {
  try {
    return job();
  } catch (const std::exception& fault) {
    return std::unexpected(fmt::format("{} task failed: {}", what, fault.what()));
  }
}

}  // namespace kelvanto::app::models

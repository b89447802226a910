#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/transcriber/model_catalog.hpp"
#include "kelvanto/transcriber/model_download.hpp"

namespace kelvanto::app::models {

// One speech model into the user's models folder with its log lines, for the download command
// and the first-run setup; the error is the text the user sees.
std::expected<transcriber::ModelLocation, std::string> download_speech_model(
    const AppState& state, const transcriber::WhisperModelEntry& entry,
    const transcriber::DownloadProgress& progress);

// A file of the fast English engine into its version's bundle folder, the same way.
std::expected<transcriber::ModelLocation, std::string> download_speech_model(
    const AppState& state, const transcriber::FastEnglishModelEntry& entry,
    const transcriber::DownloadProgress& progress);

// Where a fast English file lands under an application data folder.
std::filesystem::path fast_english_folder(const AppState& state,
                                          const transcriber::FastEnglishModelEntry& entry);

}  // namespace kelvanto::app::models

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/diarize/model_files.hpp"

namespace kelvanto::app::models {

// The row, the bytes of this walk so far (earlier rows included), the row's own bytes and its
// Content-Length.
using DiarizeRowProgress = std::function<void(const diarize::DiarizeModelSpec&, std::uint64_t, std::uint64_t,
                                              std::optional<std::uint64_t>)>;

// Every row's final path, claimed before a walk starts.
std::vector<std::filesystem::path> diarize_final_paths(const AppState& state);

// Fetches the rows whose file is missing, in catalogue order, stopping at the first failure
// (rows finished before it stay); the error is the text the user sees.
std::expected<void, std::string> download_missing_diarize_models(const AppState& state,
                                                                 const DiarizeRowProgress& progress);

}  // namespace kelvanto::app::models

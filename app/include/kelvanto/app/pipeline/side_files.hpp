#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvanto/vault/index_rows.hpp"

// The files the pipeline keeps beside a note's recording and transcript.
namespace kelvanto::app::pipeline {

inline constexpr std::string_view kTranscriptionCacheName = "transcription-cache.json";
inline constexpr std::string_view kEnrichmentCacheName = "enrichment-cache.json";

// The note's audio or transcript reference resolved beside the note. A reference that is
// absolute or leads out of the vault counts as absent (with a warning naming the note), so the
// pipeline never reads or writes outside the vault because of what a note header says.
std::optional<std::filesystem::path> note_audio_path(const std::filesystem::path& vault_root,
                                                     const vault::NoteRow& row);
std::optional<std::filesystem::path> note_transcript_path(const std::filesystem::path& vault_root,
                                                          const vault::NoteRow& row);

// A side file named `name` in the folder of the note's transcript; none without a transcript
// reference (or with one that counts as absent).
std::optional<std::filesystem::path> side_file_path(const std::filesystem::path& vault_root,
                                                    const vault::NoteRow& row, std::string_view name);

}  // namespace kelvanto::app::pipeline

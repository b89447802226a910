#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engine.hpp"
#include "kelvanto/transcriber/asr_protocol.hpp"

namespace kelvanto::asr_sidecar {

using transcriber::SegmentOut;
using transcriber::WordOut;

// Gaps longer than this start a new segment.
inline constexpr std::int64_t kSegmentGapMs = 600;

// Whole milliseconds of a time in seconds, half away from zero; saturating, 0 for a non-number.
std::int64_t seconds_to_ms(double seconds);
// The same for a value already in milliseconds.
std::int64_t round_ms(double ms);

// Words run from their first token's start to their last token's end; a token whose text starts
// with white space opens a new word, and a word of only spaces and tabs is dropped.
std::vector<WordOut> wordsFromTokens(std::span<const TokenTiming> tokens);

// Consecutive words, split where the silence before a word exceeds `gapMs`.
std::vector<SegmentOut> segmentsFromWords(std::span<const WordOut> words, std::int64_t gapMs);

// The audio file's length from its header; 0 when it cannot be read.
std::int64_t audioDurationMs(const std::filesystem::path& file);

}  // namespace kelvanto::asr_sidecar

/*
 * Carries a failure as a value: `kind` holds one alternative, whose type says what went wrong and
 * whose fields keep the details. The static functions wrap their argument in the matching
 * alternative, and `message()` gives the text to show. Callers that must react to one case test
 * the type in `kind` instead of comparing texts.
 */
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_error.hpp"

namespace kelvanto::transcriber {

// The error of every transcription engine, decoder and model-file operation.
struct TranscriberError {
  struct Io {
    base::IoError error;
  };
  struct WavDecode {
    std::string text;
  };
  struct FlacDecode {
    std::string text;
  };
  // MP3 and M4A recordings.
  struct AudioDecode {
    std::string text;
  };
  struct Resample {
    std::string text;
  };
  struct ModelNotFound {
    std::filesystem::path path;
  };
  struct Whisper {
    std::string text;
  };
  struct Download {
    std::string text;
  };
  // Has no fields: the type alone tells a cancelled download from a failed one.
  struct DownloadCancelled {};
  // Has no factory below, and neither has `Json`; both are built by naming the alternative.
  struct HashMismatch {
    std::string file;
    std::string expected;
    std::string actual;
  };
  struct Json {
    base::json::Error error;
  };

  std::variant<Io, WavDecode, FlacDecode, AudioDecode, Resample, ModelNotFound, Whisper, Download,
               DownloadCancelled, HashMismatch, Json>
      kind;

  std::string message() const;

  static TranscriberError io(base::IoError error) { return {Io{error}}; }
  // Takes the error number as an argument, so read `errno` before another call can change it.
  static TranscriberError io_errno(int err) { return {Io{base::IoError::from_errno(err)}}; }
  static TranscriberError wav(std::string text) { return {WavDecode{std::move(text)}}; }
  static TranscriberError flac(std::string text) { return {FlacDecode{std::move(text)}}; }
  static TranscriberError audio(std::string text) { return {AudioDecode{std::move(text)}}; }
  static TranscriberError resample(std::string text) { return {Resample{std::move(text)}}; }
  static TranscriberError model_not_found(std::filesystem::path path) {
    return {ModelNotFound{std::move(path)}};
  }
  static TranscriberError whisper(std::string text) { return {Whisper{std::move(text)}}; }
  static TranscriberError download(std::string text) { return {Download{std::move(text)}}; }
  static TranscriberError cancelled() { return {DownloadCancelled{}}; }
};

}  // namespace kelvanto::transcriber

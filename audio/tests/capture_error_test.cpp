/*
 * Pins the exact texts that capture errors and issues turn into, and the form of capture ids. One
 * table pairs errors built by their factory functions with the expected message, and the other
 * tests compare single values, so a change of wording in the code under test has to be made here
 * too.
 */
#include "kelvanto/audio/capture_error.hpp"

#include <gtest/gtest.h>

#include "kelvanto/audio/recorder.hpp"

namespace kelvanto::audio {
namespace {

TEST(CaptureErrorTest, DisplayTexts) {
  const std::pair<CaptureError, const char*> cases[] = {
      {CaptureError::no_default_input_device(), "no default input device available"},
      {CaptureError::device("gone"), "device error: gone"},
      {CaptureError::stream("device unplugged"), "stream error: device unplugged"},
      {CaptureError::writer("flac encode: x"), "writer error: flac encode: x"},
      {CaptureError::mixer("resample: y"), "mixer error: resample: y"},
      {CaptureError::already_capturing(), "already capturing"},
      {CaptureError::not_capturing(), "not capturing"},
      {CaptureError::io_errno(2), "io: No such file or directory (os error 2)"},
      {CaptureError::system_audio_unsupported(), "system audio capture is not supported on this platform"},
      {CaptureError::system_audio_permission(),
       "system audio permission not granted; open System Settings → Privacy → Screen Recording"},
      {CaptureError::system_audio_setup("SCK start: denied"), "system audio setup failed: SCK start: denied"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(CaptureErrorTest, IssueDebugForm) {
  EXPECT_EQ(CaptureIssue::no_samples().debug(), "NoSamples");
  // The detail is quoted with its special characters escaped: a quote becomes backslash and quote,
  // a newline backslash and n.
  EXPECT_EQ(CaptureIssue::mixer_worker_fault("io: disk \"full\"\n").debug(),
            "MixerWorkerFault { detail: \"io: disk \\\"full\\\"\\n\" }");
}

TEST(CaptureErrorTest, CaptureIdIsTheUtcStartSecond) {
  const auto instant = base::parse_rfc3339("2025-03-14T09:15:02.7Z");
  ASSERT_TRUE(instant.has_value());
  // The fraction is dropped, so 02.7 seconds gives 02 and not 03.
  EXPECT_EQ(capture_id_for(*instant), "20250314T091502");
}

}  // namespace
}  // namespace kelvanto::audio

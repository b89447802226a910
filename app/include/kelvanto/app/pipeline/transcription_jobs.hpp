#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kelvanto/app/guarded.hpp"

// The transcription jobs that run or wait for each note, so that a page opened, reloaded or
// opened again after a restart shows them instead of offering a second start.
namespace kelvanto::app::pipeline {

struct TranscriptionJobState {
  std::uint32_t jobs = 0;  // jobs running or queued for the note
  std::int32_t pct = -1;   // the engine's last percentage; -1 before its first
};

using TranscriptionJobs = Guarded<std::map<std::string, TranscriptionJobState>>;

// Counts one job for a note from its construction to its destruction; the entry goes with the last.
class TranscriptionJobMark {
 public:
  TranscriptionJobMark(std::shared_ptr<TranscriptionJobs> jobs, std::string note_id);
  ~TranscriptionJobMark();
  TranscriptionJobMark(const TranscriptionJobMark&) = delete;
  TranscriptionJobMark& operator=(const TranscriptionJobMark&) = delete;

 private:
  std::shared_ptr<TranscriptionJobs> jobs_;
  std::string note_id_;
};

// Keeps the last percentage of a note whose job is counted; does nothing for another note.
void note_transcription_progress(TranscriptionJobs& jobs, const std::string& note_id, std::int32_t pct);

}  // namespace kelvanto::app::pipeline

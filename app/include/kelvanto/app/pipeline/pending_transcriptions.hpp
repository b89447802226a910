#pragma once

#include <string>
#include <vector>

#include "kelvanto/shell/shell.hpp"
#include "kelvanto/vault/vault.hpp"

// The transcription queue lives in the notes: a note with audio whose processing status is still
// "transcribing" has a job that has not ended, so a killed program resumes it at its next start.
namespace kelvanto::app::pipeline {

// Ids of the notes with a pending job, oldest start first.
std::vector<std::string> pending_transcriptions(vault::Vault& vault);

// Start-up: runs the pending jobs one at a time on the task runtime, each announced as usual.
// Each job queues the next one, so a shutdown stops the queue after the job that runs; a failed
// job is tried again at the next start only.
void resume_pending_transcriptions(const shell::AppHandle& app);

}  // namespace kelvanto::app::pipeline

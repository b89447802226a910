/*
 * Keeps a count of running jobs and the latest percentage for each note, under one mutex. Creating
 * a mark adds the note or raises its count, and progress is stored only while the note has an
 * entry.
 */
#include "kelvanto/app/pipeline/transcription_jobs.hpp"

#include <mutex>
#include <utility>

namespace kelvanto::app::pipeline {

TranscriptionJobMark::TranscriptionJobMark(std::shared_ptr<TranscriptionJobs> jobs, std::string note_id)
    : jobs_(std::move(jobs)), note_id_(std::move(note_id)) {
  std::lock_guard lock(jobs_->mutex);
  ++jobs_->value[note_id_].jobs;
}

TranscriptionJobMark::~TranscriptionJobMark() {
  std::lock_guard lock(jobs_->mutex);
  const auto found = jobs_->value.find(note_id_);
  // With two marks on a note, the first to go leaves a count of 1 and keeps the percentage; the
  // second removes the entry.
  if (found != jobs_->value.end() && --found->second.jobs == 0) jobs_->value.erase(found);
}

void note_transcription_progress(TranscriptionJobs& jobs, const std::string& note_id, std::int32_t pct) {
  std::lock_guard lock(jobs.mutex);
  if (const auto found = jobs.value.find(note_id); found != jobs.value.end()) found->second.pct = pct;
}

}  // namespace kelvanto::app::pipeline

// The pipeline's jobs as the core has them now: a page opened, reloaded or opened after a restart shows the
// work that runs instead of offering to start it again.
import { invoke } from "../bridge";
import { analysisProgress, analysisStates, PhaseProgress, transcriptionProgress, transcriptionStates } from "./state";
import { logFailure } from "./ui_helpers";

interface JobsReply {
  transcriptions?: Record<string, { pct?: unknown }>;
  enrichments?: Record<string, PhaseProgress>;
}

const record = (value: unknown): Record<string, unknown> =>
  value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};

// Brings the per-note caches in line with the core; answers the notes whose state changed, or null when the
// core could not be asked (the caches are left as the events made them).
export async function loadRunningJobs(): Promise<Set<string> | null> {
  let reply: JobsReply;
  try {
    reply = record(await invoke<unknown>("pipeline_jobs")) as JobsReply;
  } catch (error) {
    logFailure("pipeline_jobs", error);
    return null;
  }
  const changed = new Set<string>();
  const transcribing = record(reply.transcriptions);
  const analysing = record(reply.enrichments);
  // A "running" kept here whose job the core no longer has ended while no page listened.
  for (const id of [...transcriptionStates.keys()]) {
    if (transcriptionStates.get(id)?.state === "running" && !(id in transcribing)) {
      transcriptionStates.delete(id);
      transcriptionProgress.delete(id);
      changed.add(id);
    }
  }
  for (const id of [...analysisStates.keys()]) {
    if (analysisStates.get(id) === "running" && !(id in analysing)) {
      analysisStates.delete(id);
      analysisProgress.delete(id);
      changed.add(id);
    }
  }
  for (const [id, job] of Object.entries(transcribing)) {
    if (transcriptionStates.get(id)?.state !== "running") transcriptionStates.set(id, { state: "running" });
    const pct = Number(record(job).pct);
    if (Number.isFinite(pct) && pct >= 0) transcriptionProgress.set(id, { phase: null, pct });
    changed.add(id);
  }
  for (const [id, progress] of Object.entries(analysing)) {
    analysisStates.set(id, "running");
    analysisProgress.set(id, record(progress) as PhaseProgress);
    changed.add(id);
  }
  return changed;
}

// Why a note has no transcript, speakers or summary when a step of the pipeline could not run: one
// line from the model status commands and the settings, with where the user can mend it.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";

export interface MissingParts {
  transcript: boolean;
  speakers: boolean;
  summary: boolean;
}

export interface StepStatuses {
  transcriber: { default_model_installed?: boolean } | null;
  diarization: { enabled?: boolean; engine_available?: boolean; models_present?: boolean } | null;
  summarizer: { enabled?: boolean; engine_available?: boolean; model_present?: boolean } | null;
}

// The reasons, in pipeline order; a status that could not be read gives none.
export function skippedReasons(missing: MissingParts, statuses: StepStatuses): string[] {
  const reasons: string[] = [];
  if (missing.transcript && statuses.transcriber?.default_model_installed === false)
    reasons.push("the speech model isn't installed");
  const diarization = statuses.diarization;
  if (missing.speakers && diarization) {
    if (diarization.enabled === false) reasons.push("speaker identification is off");
    else if (diarization.engine_available === false) reasons.push("speaker identification isn't available in this build");
    else if (diarization.models_present === false) reasons.push("the speaker models aren't installed");
  }
  const summarizer = statuses.summarizer;
  if (missing.summary && summarizer) {
    if (summarizer.enabled === false) reasons.push("summaries are off");
    else if (summarizer.engine_available === false) reasons.push("the summarizer program wasn't found beside Kelvanto");
    else if (summarizer.model_present === false) reasons.push("the summary model isn't installed");
  }
  return reasons;
}

function skippedWhat(missing: MissingParts): string {
  const parts = [missing.transcript && "transcript", missing.speakers && "speakers", missing.summary && "summary"].filter(
    (part): part is string => typeof part === "string",
  );
  return parts.length > 1 ? `${parts.slice(0, -1).join(", ")} or ${parts[parts.length - 1]}` : parts[0] ?? "";
}

// "No speakers or summary: the speaker models aren't installed; summaries are off." and the link.
export function skippedLine(missing: MissingParts, reasons: string[]): string {
  if (reasons.length === 0) return "";
  return `No ${escapeHtml(skippedWhat(missing))}: ${escapeHtml(reasons.join("; "))}. <a href="#/settings">Set this up in Settings</a>`;
}

const quietly = <T>(command: string): Promise<T | null> => invoke<T>(command).catch(() => null);

// Fills `container` with the line, or leaves it hidden when nothing was skipped.
export async function drawSkippedSteps(container: HTMLElement, missing: MissingParts, current: () => boolean): Promise<void> {
  if (!missing.transcript && !missing.speakers && !missing.summary) return;
  const [transcriber, diarization, summarizer] = await Promise.all([
    missing.transcript ? quietly<StepStatuses["transcriber"]>("transcriber_status") : Promise.resolve(null),
    missing.speakers ? quietly<StepStatuses["diarization"]>("diarization_status") : Promise.resolve(null),
    missing.summary ? quietly<StepStatuses["summarizer"]>("summarizer_status") : Promise.resolve(null),
  ]);
  if (!current()) return;
  const line = skippedLine(missing, skippedReasons(missing, { transcriber, diarization, summarizer }));
  container.innerHTML = line;
  container.hidden = line === "";
}

// Why a note has no transcript, speakers or summary when a step of the pipeline could not run: one
// line from the model status commands and the settings, with where the user can mend it.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { SUMMARIZER_MISSING_REASON } from "../setup/summarizer_text";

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

// One reason a part is missing; `mendable` when a setting or a download in Settings can mend it.
export interface SkippedReason {
  part: keyof MissingParts;
  text: string;
  mendable: boolean;
}

// The reasons, in pipeline order; a status that could not be read gives none.
export function skippedReasons(missing: MissingParts, statuses: StepStatuses): SkippedReason[] {
  const reasons: SkippedReason[] = [];
  const add = (part: keyof MissingParts, text: string, mendable = true): void => void reasons.push({ part, text, mendable });
  if (missing.transcript && statuses.transcriber?.default_model_installed === false) add("transcript", "the speech model isn't installed");
  const diarization = statuses.diarization;
  if (missing.speakers && diarization) {
    if (diarization.enabled === false) add("speakers", "speaker identification is off");
    else if (diarization.engine_available === false) add("speakers", "speaker identification isn't available in this build", false);
    else if (diarization.models_present === false) add("speakers", "the speaker models aren't installed");
  }
  const summarizer = statuses.summarizer;
  if (missing.summary && summarizer) {
    if (summarizer.enabled === false) add("summary", "summaries are off");
    else if (summarizer.engine_available === false) add("summary", SUMMARIZER_MISSING_REASON, false);
    else if (summarizer.model_present === false) add("summary", "the summary model isn't installed");
  }
  return reasons;
}

// Only the parts a reason explains are named: a note whose speakers step ran and found one voice has no
// speakers for no fault of the set-up.
function skippedWhat(reasons: SkippedReason[]): string {
  const parts = (["transcript", "speakers", "summary"] as const).filter((part) => reasons.some((reason) => reason.part === part));
  return parts.length > 1 ? `${parts.slice(0, -1).join(", ")} or ${parts[parts.length - 1]}` : parts[0] ?? "";
}

// "No speakers or summary: the speaker models aren't installed; summaries are off." and the link, when
// Settings can mend one of them.
export function skippedLine(reasons: SkippedReason[]): string {
  if (reasons.length === 0) return "";
  const line = `No ${escapeHtml(skippedWhat(reasons))}: ${escapeHtml(reasons.map((reason) => reason.text).join("; "))}.`;
  return reasons.some((reason) => reason.mendable) ? `${line} <a href="#/settings">Set this up in Settings</a>` : line;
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
  const line = skippedLine(skippedReasons(missing, { transcriber, diarization, summarizer }));
  container.innerHTML = line;
  container.hidden = line === "";
}

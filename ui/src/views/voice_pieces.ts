// Voice pieces shared by the people pages: the clip player, voice quality texts and merge proposals.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { icon, logFailure } from "../frame/ui_helpers";
import { isPlaying, playingContent, stopClip, toggleClip } from "./clip_player";

export { isPlaying, stopClip };

export interface QualityReason {
  kind?: string;
  have?: number;
}
export interface QualityReport {
  reasons?: QualityReason[];
}
export interface QualityPair {
  voice: { id: number | string; display_name?: string };
  report: QualityReport;
}
// `list_low_confidence_voices` answers [voice, report] pairs; anything else in the list is left out.
export function qualityPairs(raw: unknown): QualityPair[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((entry): entry is [QualityPair["voice"], QualityReport] => Array.isArray(entry) && typeof entry[0] === "object" && entry[0] !== null)
    .map(([voice, report]) => ({ voice, report: report ?? {} }));
}

export interface MergeProposal {
  speaker_ids: Array<number | string>;
  display_names: string[];
  similarity: number;
}

export const QUALITY_ADVICE = "Add more voice samples — name this voice again in a few meetings — so it's recognised reliably.";

function reasonText(reason: QualityReason): string {
  switch (reason.kind) {
    case "too_few_exemplars": {
      const have = Number(reason.have) || 0;
      return have === 0 ? "No strong voice samples saved yet." : `Only ${have} strong voice ${have === 1 ? "sample" : "samples"} saved.`;
    }
    case "insufficient_aggregate_duration":
      return "The saved voice samples are too short.";
    case "incoherent_exemplars":
      return "The saved voice samples don't sound consistent.";
    case "broad_attractor":
      return "This voice was saved from one long recording and may be mixed up with others.";
    default:
      return "";
  }
}

export function qualityExplanation(report: QualityReport | undefined): string {
  return (report?.reasons ?? []).map(reasonText).filter(Boolean).join(" ");
}

export function qualityBadge(report: QualityReport | undefined): string {
  const tooltip = `${qualityExplanation(report)} ${QUALITY_ADVICE}`.trim();
  return `<span class="badge badge--warning" role="note" title="${escapeHtml(tooltip)}">${icon("triangle-exclamation")}Low confidence</span>`;
}

// The clip audio element shared by the whole window.
let sharedAudio: HTMLAudioElement | null = null;

function clipAudio(): HTMLAudioElement {
  if (!sharedAudio) {
    sharedAudio = document.createElement("audio");
    sharedAudio.hidden = true;
    document.body.append(sharedAudio);
  }
  return sharedAudio;
}

// Plays a saved voice's clip from its start on the shared element.
export function playClip(button: HTMLButtonElement, url: string): void {
  if (isPlaying(button)) return;
  stopClip();
  const audio = clipAudio();
  audio.src = url;
  const idle = button.innerHTML;
  toggleClip(button, audio, 0, null, idle, playingContent(idle));
}

export async function playVoiceClip(button: HTMLButtonElement, speakerId: number | string): Promise<void> {
  if (isPlaying(button)) {
    stopClip();
    return;
  }
  try {
    const samples = await invoke<Array<{ id: number | string; has_clip?: boolean }>>("list_voice_samples", { speakerId });
    const sample = (samples ?? []).find((entry) => entry.has_clip);
    if (!sample) return;
    const url = await invoke<string>("voice_sample_clip", { sampleId: sample.id });
    if (url) playClip(button, url);
  } catch (error) {
    logFailure("voice clip", error);
  }
}

export function playButton(name: string, speakerId: number | string, withName: boolean): string {
  const label = `Play a sample of ${escapeHtml(name)}`;
  return `<button type="button" class="button button--small" data-play-voice="${escapeHtml(String(speakerId))}" aria-label="${label}" title="${label}">${icon("play")}${
    withName ? escapeHtml(name) : ""
  }</button>`;
}

export function wirePlayButtons(scope: ParentNode): void {
  for (const button of scope.querySelectorAll<HTMLButtonElement>("[data-play-voice]")) {
    button.addEventListener("click", (event) => {
      event.preventDefault();
      event.stopPropagation();
      void playVoiceClip(button, button.dataset.playVoice!);
    });
  }
}

export function mergeRows(proposals: MergeProposal[]): string {
  return proposals
    .map((proposal, index) => {
      const [first, second] = proposal.display_names ?? [];
      const [a, b] = proposal.speaker_ids ?? [];
      const percent = Math.round((Number(proposal.similarity) || 0) * 100);
      return `<div class="merge-row" data-merge="${index}"><p><strong>${escapeHtml(first)}</strong> and <strong>${escapeHtml(
        second,
      )}</strong> might be the same person (${percent}% match). Listen to check.</p><div class="merge-row__actions">${playButton(
        first ?? "",
        a,
        true,
      )}${playButton(second ?? "", b, true)}<button type="button" class="button" data-merge-action="merge" title="Merge these two people into one">Merge</button><button type="button" class="button" data-merge-action="dismiss" title="Keep these as separate people">Not the same</button></div></div>`;
    })
    .join("");
}

export function wireMergeRows(container: HTMLElement, proposals: MergeProposal[], afterMerge: () => void): void {
  wirePlayButtons(container);
  for (const row of container.querySelectorAll<HTMLElement>("[data-merge]")) {
    const proposal = proposals[Number(row.dataset.merge)];
    const [primary, other] = proposal.speaker_ids;
    const merge = row.querySelector<HTMLButtonElement>('[data-merge-action="merge"]')!;
    const dismiss = row.querySelector<HTMLButtonElement>('[data-merge-action="dismiss"]')!;
    merge.addEventListener("click", async () => {
      merge.disabled = true;
      try {
        await invoke("consolidate_voices", { primary, others: [other] });
        afterMerge();
      } catch (error) {
        merge.disabled = false;
        logFailure("consolidate_voices", error);
      }
    });
    dismiss.addEventListener("click", async () => {
      dismiss.disabled = true;
      try {
        await invoke("dismiss_voice_consolidation", { speakerA: primary, speakerB: other });
        row.remove();
      } catch (error) {
        dismiss.disabled = false;
        logFailure("dismiss_voice_consolidation", error);
      }
    });
  }
}

// A button that acts on its second press; the first arms it with a question.
export function twoStep(button: HTMLButtonElement, question: string, act: () => void): void {
  button.addEventListener("click", () => {
    if (!button.classList.contains("confirming")) {
      button.classList.add("confirming");
      button.textContent = question;
      return;
    }
    act();
  });
}

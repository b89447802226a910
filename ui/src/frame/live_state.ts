// The live recording's draft as the transcription events announce it, kept from start-up so that a stop
// while another page is shown still leads to the new note.
import { listen } from "../bridge";

export interface LivePartial {
  text: string;
  start: number;
  end: number;
}

export interface LiveBand {
  start_ms: number;
  end_ms: number;
  speaker: number;
  label: string;
  name: string | null;
}

export interface LiveActionItem {
  text: string;
  owner: string | null;
  due: string | null;
  done: boolean;
  status?: string;
  source: string;
}

export interface LiveTopic {
  text: string;
  source: "auto" | "manual";
}

export interface LiveState {
  draftId: string | null;
  partials: LivePartial[];
  bands: LiveBand[];
  bandsGeneration: number;
  actionItems: LiveActionItem[];
  topics: LiveTopic[];
}

export const liveState: LiveState = {
  draftId: null,
  partials: [],
  bands: [],
  bandsGeneration: 0,
  actionItems: [],
  topics: [],
};

export function emptyLiveState(draftId: string | null): void {
  liveState.draftId = draftId;
  liveState.partials = [];
  liveState.bands = [];
  liveState.bandsGeneration++;
  liveState.actionItems = [];
  liveState.topics = [];
}

const record = (payload: unknown): Record<string, unknown> => (payload ?? {}) as Record<string, unknown>;
const number = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const ofDraft = (payload: unknown): boolean => liveState.draftId !== null && record(payload).draft_id === liveState.draftId;

// Auto topics of the update, without those the user already added by hand, then the manual ones.
export function mergeTopics(autoTexts: string[], topics: LiveTopic[]): LiveTopic[] {
  const manual = topics.filter((topic) => topic.source === "manual");
  const taken = new Set(manual.map((topic) => topic.text.toLowerCase()));
  const auto = autoTexts.filter((text) => !taken.has(text.toLowerCase())).map((text): LiveTopic => ({ text, source: "auto" }));
  return [...auto, ...manual];
}

export function keepLiveState(): void {
  listen("transcription:started", (payload) => {
    const id = record(payload).draft_id;
    emptyLiveState(typeof id === "string" && id !== "" ? id : null);
    window.location.hash = "#/live";
  });
  listen("transcription:partial", (payload) => {
    if (!ofDraft(payload)) return;
    const { text, start_ms, end_ms } = record(payload);
    liveState.partials.push({ text: String(text ?? ""), start: number(start_ms), end: number(end_ms) });
  });
  listen("transcription:speakers", (payload) => {
    if (!ofDraft(payload)) return;
    const bands = record(payload).bands;
    liveState.bands = (Array.isArray(bands) ? bands : []).map((band: Record<string, unknown>) => ({
      start_ms: number(band.start_ms),
      end_ms: number(band.end_ms),
      speaker: number(band.speaker),
      label: String(band.label ?? ""),
      name: typeof band.name === "string" && band.name !== "" ? band.name : null,
    }));
    liveState.bandsGeneration++;
  });
  listen("transcription:topics", (payload) => {
    if (!ofDraft(payload)) return;
    const topics = record(payload).topics;
    const texts = (Array.isArray(topics) ? topics : []).map((topic: unknown) =>
      typeof topic === "string" ? topic : String((topic as { text?: unknown })?.text ?? ""),
    );
    liveState.topics = mergeTopics(texts.filter(Boolean), liveState.topics);
  });
}

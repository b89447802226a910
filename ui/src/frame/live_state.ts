// The live recording's draft as the transcription events announce it; the live view draws from it.
import { listen } from "../bridge";

export interface LiveState {
  draftId: string | null;
  partials: unknown[];
  speakers: unknown;
  topics: unknown;
}

export const liveState: LiveState = { draftId: null, partials: [], speakers: null, topics: null };

const draftOf = (payload: unknown): string | null => {
  const record = (payload ?? {}) as Record<string, unknown>;
  const id = record.draft_id ?? record.note_id ?? record.id;
  return typeof id === "string" && id !== "" ? id : null;
};

export function keepLiveState(): void {
  listen("transcription:started", (payload) => {
    liveState.draftId = draftOf(payload);
    liveState.partials = [];
    liveState.speakers = null;
    liveState.topics = null;
    window.location.hash = "#/live";
  });
  listen("transcription:partial", (payload) => {
    liveState.partials.push(payload);
  });
  listen("transcription:speakers", (payload) => {
    liveState.speakers = payload;
  });
  listen("transcription:topics", (payload) => {
    liveState.topics = payload;
  });
}

// The smarter-search explanation, shared by the meeting list's offer and the settings view's consent dialog.

export interface SmarterSearchState {
  should_prompt?: boolean;
  approx_size_mb?: number;
  notes_total?: number;
}

const MIN_SIZE_MB = 1142;

export function smarterSearchSize(approxMb: unknown): string {
  const size = Math.max(Number(approxMb) || 0, MIN_SIZE_MB);
  return size >= 1000 ? `~${(size / 1000).toFixed(2)} GB` : `~${size} MB`;
}

export function smarterSearchText(state: SmarterSearchState): string {
  const size = smarterSearchSize(state.approx_size_mb);
  const notes = Number(state.notes_total) || 0;
  const middle =
    notes > 0
      ? `A one-time ${size} download uses local storage, then reindexes your ${notes} ${notes === 1 ? "meeting" : "meetings"}.`
      : `A one-time ${size} download uses local storage; new recordings are indexed as you go.`;
  return `Find meetings by meaning — turn up a meeting from a paraphrase or a related idea, alongside the exact-keyword search you already have. ${middle} Inference runs entirely on this device and searches use additional device compute. Exact-keyword search remains available if you choose Not now, turn this off in Settings, or setup does not finish.`;
}

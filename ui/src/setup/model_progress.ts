// The transcription-model dialog's progress fields for one "model:download_progress" report.
import { formatBytes } from "../frame/formats";

export interface ModelProgressFields {
  // 0-100, or null for an unknown total (the bar is then full and indeterminate).
  pct: number | null;
  pctText: string;
  bytesText: string;
}

export function modelProgressFields(downloaded: unknown, total: unknown): ModelProgressFields {
  const done = Math.max(0, Number(downloaded) || 0);
  const size = Number(total) || 0;
  if (size <= 0) return { pct: null, pctText: formatBytes(done), bytesText: "size unknown" };
  const pct = Math.min(100, Math.floor((done / size) * 100));
  return { pct, pctText: `${pct}%`, bytesText: `${formatBytes(done)} / ${formatBytes(size)}` };
}

// An error text that says the transcription model is missing.
export const isModelNotFound = (error: unknown): boolean => /model not found at/i.test(String(error ?? ""));

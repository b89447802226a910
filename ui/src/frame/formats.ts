// Text forms shared by every view.

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(value: unknown): string {
  return String(value ?? "").replace(/[&<>"']/g, (character) => ESCAPES[character]);
}

const two = (value: number): string => String(value).padStart(2, "0");

// Minutes and seconds; minutes are never folded into hours.
export function formatElapsed(milliseconds: number): string {
  const seconds = Math.max(0, Math.floor((Number(milliseconds) || 0) / 1000));
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  const whole = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(rest)}` : `${minutes}:${two(rest)}`;
}

// Made once: building a locale formatter per row dominated the drawing of long lists.
let dateTimeFormat: Intl.DateTimeFormat | undefined;
let monthFormat: Intl.DateTimeFormat | undefined;

// The first locale formatter of a page costs tens of milliseconds (the locale's data is loaded): made ahead,
// while the page waits or idles, so that a long list's first rows are not kept for it.
export function prepareFormats(): void {
  dateTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
  monthFormat ??= new Intl.DateTimeFormat(undefined, { month: "long", year: "numeric" });
}

export function formatDateTime(value: string | number | Date): string {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return "";
  prepareFormats();
  return dateTimeFormat!.format(date);
}

// A month and its year, such as "March 2026"; `month` from 1.
export function formatMonth(year: number, month: number): string {
  prepareFormats();
  return monthFormat!.format(new Date(year, month - 1, 1));
}

export function formatBytes(bytes: number): string {
  const k = 1024;
  if (bytes < k) return `${bytes} B`;
  if (bytes < k * k) return `${(bytes / k).toFixed(1)} KB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(2)} GB`;
}

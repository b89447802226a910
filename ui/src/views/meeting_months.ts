// The meeting list's months: their keys and names, the grouping of the notes, and the months of a first screen.
import { formatMonth } from "../frame/formats";
import { NoteSummary } from "./meeting_rows";

export function monthKey(startedAt: string): string {
  const date = new Date(startedAt);
  if (Number.isNaN(date.getTime())) return "0000-00";
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}`;
}

export function monthName(key: string): string {
  const [year, month] = key.split("-").map(Number);
  if (!year) return "Undated";
  return formatMonth(year, month);
}

// The months in the order they first appear, each with its notes in order.
export function groupByMonth(notes: NoteSummary[]): Map<string, NoteSummary[]> {
  const months = new Map<string, NoteSummary[]>();
  for (const note of notes) {
    const key = monthKey(note.started_at);
    const month = months.get(key);
    if (month) month.push(note);
    else months.set(key, [note]);
  }
  return months;
}

// The leading months of `notes` that fill a first screen of `lines` (a month's header or a row each), as
// the months of all the notes would start: a month is whole once a note of another month follows it. Null
// when the notes end first, or a month comes back after another (only the whole list groups it).
export function firstScreenMonths(
  notes: NoteSummary[],
  opened: (key: string, index: number) => boolean,
  lines: number,
): Map<string, NoteSummary[]> | null {
  const months = new Map<string, NoteSummary[]>();
  let key = "";
  let month: NoteSummary[] | undefined;
  let left = lines;
  for (const note of notes) {
    const next = monthKey(note.started_at);
    if (month && next === key) {
      month.push(note);
      continue;
    }
    if (months.has(next)) return null;
    if (month) {
      left -= 1 + (opened(key, months.size - 1) ? month.length : 0);
      if (left <= 0) return months;
    }
    key = next;
    month = [note];
    months.set(key, month);
  }
  return null;
}

// A note's participants as the panel shows them: one row per label, and the strong matches to confirm.

export interface Candidate {
  display_name: string;
  speaker_id: number | null;
}

export interface Participant {
  cluster: number;
  label: string;
  matched: boolean;
  speaker_id: number | null;
  samples_ms: Array<{ start_ms: number; end_ms: number }>;
  contact_slug: string | null;
  suggestion: { display_name: string; similarity: number | null; from_calendar: boolean } | null;
  calendar_suggestion: { candidates: Candidate[]; deductive: boolean } | null;
  attribution: string | null;
  is_self: boolean;
}

export interface Row {
  key: number;
  label: string;
  clusters: number[];
  recognised: boolean;
  sample: { start_ms: number; end_ms: number } | null;
  contactSlug: string | null;
  suggestedName: string | null;
  similarity: number | null;
  fromCalendar: boolean;
  calendar: { candidates: Candidate[]; deductive: boolean } | null;
  attribution: string | null;
  self: boolean;
  role: string | null;
}

export const STRONG_MATCH = 0.75;
// The longest stretch a sample button plays, in seconds.
export const SAMPLE_SECONDS = 5;

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);
const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

function candidateOf(value: unknown): Candidate | null {
  const record = (value ?? {}) as Record<string, unknown>;
  const name = text(record.display_name);
  return name === null ? null : { display_name: name, speaker_id: num(record.speaker_id) };
}

// The reply of `note_speakers` read defensively: entries without a numeric cluster are left out.
export function participantsOf(reply: unknown): Participant[] {
  const list = (reply as { participants?: unknown } | null)?.participants;
  if (!Array.isArray(list)) return [];
  const out: Participant[] = [];
  for (const entry of list) {
    const p = (entry ?? {}) as Record<string, unknown>;
    const cluster = num(p.cluster);
    if (cluster === null) continue;
    const suggestion = (p.suggestion ?? null) as Record<string, unknown> | null;
    const calendar = (p.calendar_suggestion ?? null) as Record<string, unknown> | null;
    const candidates = Array.isArray(calendar?.candidates)
      ? calendar.candidates.map(candidateOf).filter((c): c is Candidate => c !== null)
      : [];
    out.push({
      cluster,
      label: text(p.label) ?? "",
      matched: p.matched === true,
      speaker_id: num(p.speaker_id),
      samples_ms: Array.isArray(p.samples_ms)
        ? p.samples_ms
            .map((range) => range as Record<string, unknown>)
            .filter((range) => num(range?.start_ms) !== null && num(range?.end_ms) !== null)
            .map((range) => ({ start_ms: range.start_ms as number, end_ms: range.end_ms as number }))
        : [],
      contact_slug: text(p.contact_slug) || null,
      suggestion:
        suggestion && text(suggestion.display_name) !== null
          ? {
              display_name: suggestion.display_name as string,
              similarity: num(suggestion.similarity),
              from_calendar: suggestion.from_calendar === true,
            }
          : null,
      calendar_suggestion: calendar ? { candidates, deductive: calendar.deductive === true } : null,
      attribution: text(p.attribution),
      is_self: p.is_self === true,
    });
  }
  return out;
}

export const recognised = (p: Participant): boolean => p.matched && p.speaker_id !== null;

// Strong voice matches that are not from the calendar and not yet confirmed during this view.
export function strongMatches(participants: Participant[], alreadyTried: Set<number>): number[] {
  return participants
    .filter(
      (p) =>
        !p.matched &&
        p.suggestion !== null &&
        !p.suggestion.from_calendar &&
        (p.suggestion.similarity ?? 0) >= STRONG_MATCH &&
        !alreadyTried.has(p.cluster),
    )
    .map((p) => p.cluster);
}

// Participants sharing a label form one row, in the order their label first occurs.
export function participantRows(participants: Participant[], roles: Map<string, string>): Row[] {
  const byLabel = new Map<string, Participant[]>();
  for (const p of participants) {
    const group = byLabel.get(p.label);
    if (group) group.push(p);
    else byLabel.set(p.label, [p]);
  }
  return [...byLabel].map(([label, group]) => {
    const withSuggestion = group.find((p) => p.suggestion !== null);
    const slug = group.find((p) => p.matched && p.contact_slug !== null)?.contact_slug ?? null;
    return {
      key: group[0].cluster,
      label,
      clusters: group.map((p) => p.cluster),
      recognised: group.some(recognised),
      sample: group.find((p) => p.samples_ms.length > 0)?.samples_ms[0] ?? null,
      contactSlug: slug,
      suggestedName: withSuggestion?.suggestion?.display_name ?? null,
      similarity: withSuggestion?.suggestion?.similarity ?? null,
      fromCalendar: withSuggestion?.suggestion?.from_calendar ?? false,
      calendar: group.find((p) => p.calendar_suggestion !== null)?.calendar_suggestion ?? null,
      attribution: group.find((p) => p.attribution !== null)?.attribution ?? null,
      self: group.some((p) => p.is_self),
      role: slug === null ? null : (roles.get(slug) ?? null),
    };
  });
}

// The stretch a sample button plays: the row's first stretch, at most five seconds of it.
export function sampleWindow(sample: { start_ms: number; end_ms: number }): { start: number; end: number } {
  const start = sample.start_ms / 1000;
  return { start, end: Math.min(sample.end_ms / 1000, start + SAMPLE_SECONDS) };
}

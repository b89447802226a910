// The transcript's pure forms: times, speaker colours and initials, the displayed speaker, plain text and its parse.

export interface Segment {
  start_ms: number;
  end_ms: number;
  text: string;
  speaker: string | null;
  [field: string]: unknown;
}

export interface TranscriptDocument {
  segments: Segment[];
  [field: string]: unknown;
}

// The note's speakers record, keyed by the label that transcript segments carry.
export interface SpeakerTables {
  names: Map<string, string>;
  slugs: Map<string, string>;
  attributions: Map<string, string>;
  self: Set<string>;
}

export const emptyTables = (): SpeakerTables => ({
  names: new Map(),
  slugs: new Map(),
  attributions: new Map(),
  self: new Set(),
});

const two = (value: number): string => String(value).padStart(2, "0");

export const clusterLabel = (cluster: number): string => `Speaker ${two(cluster + 1)}`;

interface SpeakerRecordParticipant {
  cluster?: unknown;
  label?: unknown;
  matched?: unknown;
  contact_slug?: unknown;
  attribution?: unknown;
  is_self?: unknown;
}

export function speakerTables(record: unknown): SpeakerTables {
  const tables = emptyTables();
  const participants = (record as { participants?: unknown } | null)?.participants;
  if (!Array.isArray(participants)) return tables;
  for (const participant of participants as SpeakerRecordParticipant[]) {
    if (typeof participant?.cluster !== "number") continue;
    const key = clusterLabel(participant.cluster);
    if (typeof participant.label === "string") tables.names.set(key, participant.label);
    if (participant.matched === true && typeof participant.contact_slug === "string" && participant.contact_slug)
      tables.slugs.set(key, participant.contact_slug);
    if (typeof participant.attribution === "string") tables.attributions.set(key, participant.attribution);
    if (participant.is_self === true) tables.self.add(key);
  }
  return tables;
}

export function transcriptTime(milliseconds: number): string {
  const seconds = Math.max(0, Math.floor((Number(milliseconds) || 0) / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  return hours > 0 ? `${two(hours)}:${two(minutes)}:${two(rest)}` : `${two(minutes)}:${two(rest)}`;
}

export function speakerColour(label: string): number {
  const digits = label.match(/\d+/);
  if (!digits) return 0;
  return (((Number(digits[0]) - 1) % 8) + 8) % 8;
}

export function initials(name: string): string {
  const speaker = name.match(/^speaker\s+(.+)$/i);
  if (speaker) return [...speaker[1]].slice(0, 2).join("").toUpperCase();
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length >= 2) return `${[...words[0]][0]}${[...words[words.length - 1]][0]}`.toUpperCase();
  return [...name.trim()].slice(0, 2).join("").toUpperCase();
}

// A discarded speaker (absent from a non-empty table) shows no name; without a record the raw label shows.
export function displayedSpeaker(label: string | null | undefined, names: Map<string, string>): string | null {
  if (label === null || label === undefined) return null;
  const name = names.get(label);
  if (name !== undefined) return name;
  return names.size === 0 ? label : null;
}

export function plainText(doc: TranscriptDocument, names: Map<string, string>): string {
  const lines: string[] = [];
  let previous: string | null = null;
  for (const segment of doc.segments) {
    const speaker = displayedSpeaker(segment.speaker, names);
    const text = String(segment.text ?? "").trim();
    lines.push(speaker !== null && speaker !== previous ? `${speaker}: ${text}` : text);
    previous = speaker;
  }
  return lines.join("\n");
}

export function parseTranscript(text: string, doc: TranscriptDocument, names: Map<string, string>): TranscriptDocument {
  const known = new Set<string>(names.values());
  for (const segment of doc.segments) if (typeof segment.speaker === "string") known.add(segment.speaker);
  const lines = text.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  const lineText = (line: string): string => {
    const at = line.indexOf(": ");
    return at > 0 && known.has(line.slice(0, at)) ? line.slice(at + 2) : line;
  };
  const end = doc.segments.length > 0 ? doc.segments[doc.segments.length - 1].end_ms : 0;
  const segments = lines.map((line, i): Segment => {
    const existing = doc.segments[i];
    if (existing) return { ...existing, text: lineText(line) };
    return { start_ms: end, end_ms: end, text: lineText(line), speaker: null };
  });
  return { ...doc, segments };
}

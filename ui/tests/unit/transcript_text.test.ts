import { describe, expect, it } from "vitest";
import {
  displayedSpeaker,
  initials,
  parseTranscript,
  plainText,
  speakerColour,
  speakerTables,
  TranscriptDocument,
  transcriptTime,
} from "../../src/views/transcript_text";

const doc = (): TranscriptDocument => ({
  model: "base.en",
  segments: [
    { id: "a", start_ms: 0, end_ms: 1000, text: " Hello there ", speaker: "Speaker 01", words: [1] },
    { id: "b", start_ms: 1000, end_ms: 2000, text: "Still me", speaker: "Speaker 01" },
    // The core leaves out the speaker of a segment without one.
    { id: "c", start_ms: 2000, end_ms: 3000, text: "A noise" } as unknown as TranscriptDocument["segments"][0],
    { id: "d", start_ms: 3000, end_ms: 4000, text: "Back again", speaker: "Speaker 01" },
    { id: "e", start_ms: 4000, end_ms: 5000, text: "Gone", speaker: "Speaker 03" },
  ],
});

describe("transcript forms", () => {
  it.each([
    [0, "00:00"],
    [5_999, "00:05"],
    [760_000, "12:40"],
    [3_725_000, "01:02:05"],
  ])("time of %i ms reads %s", (ms, text) => expect(transcriptTime(ms)).toBe(text));

  it("colours by the label's first number and names by initials", () => {
    expect([speakerColour("Speaker 01"), speakerColour("Speaker 09"), speakerColour("Speaker 12"), speakerColour("Guest")]).toEqual([0, 0, 3, 0]);
    expect([initials("Speaker 07"), initials("speaker ab"), initials("Ana de Souza"), initials("chen")]).toEqual(["07", "AB", "AS", "CH"]);
  });

  it("reads the speakers record by cluster, and hides speakers the record lacks", () => {
    const tables = speakerTables({
      participants: [
        { cluster: 0, label: "Ana", matched: true, contact_slug: "ana", attribution: "auto", is_self: true },
        { cluster: 11, label: "Bruno", matched: false, contact_slug: "bruno" },
      ],
    });
    expect([...tables.names]).toEqual([["Speaker 01", "Ana"], ["Speaker 12", "Bruno"]]);
    expect([...tables.slugs]).toEqual([["Speaker 01", "ana"]]);
    expect(tables.self.has("Speaker 01")).toBe(true);
    expect(displayedSpeaker("Speaker 03", tables.names)).toBeNull();
    expect(displayedSpeaker("Speaker 03", new Map())).toBe("Speaker 03");
    expect(displayedSpeaker(null, new Map())).toBeNull();
  });

  it("writes plain text with a name on each change of speaker, and parses it back", () => {
    const names = new Map([["Speaker 01", "Ana"]]);
    const text = plainText(doc(), names);
    expect(text).toBe("Ana: Hello there\nStill me\nA noise\nAna: Back again\nGone");
    const same = parseTranscript(`${text}\n`, doc(), names);
    expect(same.segments.map((s) => s.text)).toEqual(["Hello there", "Still me", "A noise", "Back again", "Gone"]);
    expect(same.segments[0].words).toEqual([1]);
    expect(same.model).toBe("base.en");
  });

  it("drops segments past the last line, adds lines past the last segment, and strips only known names", () => {
    const names = new Map([["Speaker 01", "Ana"]]);
    const shorter = parseTranscript("Ana: one\nSpeaker 03: two\nBob: three", doc(), names);
    expect(shorter.segments.map((s) => s.text)).toEqual(["one", "two", "Bob: three"]);
    const longer = parseTranscript("a\nb\nc\nd\ne\nf", doc(), names);
    expect(longer.segments[5]).toEqual({ start_ms: 5000, end_ms: 5000, text: "f", speaker: null });
    const empty = parseTranscript("x", { segments: [] }, new Map());
    expect(empty.segments).toEqual([{ start_ms: 0, end_ms: 0, text: "x", speaker: null }]);
  });
});

import { beforeEach, describe, expect, it } from "vitest";
import { analysisProgress, analysisStates, transcriptionProgress, transcriptionStates } from "../../src/frame/state";
import { barHeight, clearLevel, drawLevel } from "../../src/views/level_meter";
import { rowMarkup, statusCell } from "../../src/views/meeting_rows";

const note = { id: "n1", title: "Sync", started_at: "2026-03-03T10:00:00Z", has_transcript: false, audio: "./sync/audio.flac" };
const text = (markup: string): string => {
  const holder = document.createElement("div");
  holder.innerHTML = markup;
  return holder.textContent ?? "";
};

describe("status cell", () => {
  beforeEach(() => {
    for (const map of [transcriptionStates, transcriptionProgress, analysisStates, analysisProgress]) {
      for (const key of [...map.keys()]) map.delete(key);
    }
  });

  it.each([
    [undefined, undefined, "audio only"],
    [{ state: "failed" }, undefined, "transcription failed"],
    [{ state: "running" }, undefined, "Transcribing…"],
    [{ state: "running" }, { phase: null, pct: 140 }, "Transcribing… 100%"],
    [{ state: "running" }, { phase: "voice_id", pct: 10 }, "Identifying speakers…"],
  ] as const)("without a transcript, %j %j", (state, progress, shown) => {
    if (state) transcriptionStates.set("n1", state);
    if (progress) transcriptionProgress.set("n1", progress);
    expect(text(statusCell(note))).toBe(shown);
  });

  it.each([
    [undefined, "transcription failed"],
    [{ state: "running" }, "Transcribing…"],
    [{ state: "done" }, "audio only"],
  ] as const)("a note whose file says its transcription failed, beside %j", (state, shown) => {
    if (state) transcriptionStates.set("n1", state);
    expect(text(statusCell({ ...note, processing_status: "transcription_failed" }))).toBe(shown);
  });

  it("says a note without a transcript has no audio when it has none, as the note view does", () => {
    expect(text(statusCell({ ...note, audio: null }))).toBe("no audio");
    expect(text(statusCell({ ...note, audio: undefined }))).toBe("no audio");
  });

  it.each([
    [undefined, undefined, "transcript"],
    ["failed", undefined, "transcriptprocessing incomplete"],
    ["running", { phase: "summarising", pct: 30, run_pct: 82.4 }, "transcriptStep 3 of 3 · Summarising… 82%"],
    ["running", { phase: "preparing", pct: -1 }, "transcriptStep 1 of 3 · Getting ready…"],
    ["running", { phase: "writing", pct: 10 }, "transcriptGetting ready… 10%"],
  ] as const)("with a transcript, analysis %s %j", (state, progress, shown) => {
    if (state) analysisStates.set("n1", state);
    if (progress) analysisProgress.set("n1", progress);
    expect(text(statusCell({ ...note, has_transcript: true }))).toBe(shown);
  });

  it("escapes outside text and counts people and tags", () => {
    const markup = rowMarkup(
      {
        ...note,
        title: "<img src=x onerror=alert(1)>",
        speaker_count: 1,
        participants: ["", "Ana", "Bo", "Cy", "Di"],
        tags: ["a", "b", "c", "d", "e"],
      },
      false,
      false,
    );
    const holder = document.createElement("div");
    holder.innerHTML = markup;
    expect(holder.querySelector("img")).toBeNull();
    expect(holder.querySelector(".row__people")?.textContent).toBe("1 speaker · Ana, Bo +2");
    expect([...holder.querySelectorAll(".tag")].map((tag) => tag.textContent)).toEqual(["a", "b", "c", "+2"]);
  });
});

describe("level meter", () => {
  it.each([
    [0, 0.08],
    [0.0001, 0.08],
    [0.01, 0.22],
    [0.5, 1],
  ])("rms %d gives a bar of %d", (rms, height) => {
    expect(barHeight(rms)).toBeCloseTo(height);
  });

  it("never draws a bar under 2 px, and shifts the eight heights left", () => {
    const bars: Array<[number, number, number]> = [];
    const canvas = document.createElement("canvas");
    canvas.width = 96;
    canvas.height = 10;
    canvas.getContext = (() => ({
      scale() {},
      clearRect() {},
      fillRect: (x: number, _y: number, _w: number, h: number) => bars.push([x, h, _w]),
      fillStyle: "",
    })) as never;
    clearLevel(canvas);
    drawLevel(canvas, 0);
    drawLevel(canvas, 1);
    const last = bars.slice(-8);
    expect(last.map(([, h]) => h)).toEqual([2, 2, 2, 2, 2, 2, 2, 10]);
    expect(last.map(([x]) => x)).toEqual([0, 12, 24, 36, 48, 60, 72, 84]);
  });
});

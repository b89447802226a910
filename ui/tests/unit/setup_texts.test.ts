import { describe, expect, it } from "vitest";
import { needsAcceptance } from "../../src/legal/documents";
import { componentDetail, componentStatus, SetupComponent } from "../../src/setup/components";
import { isModelNotFound, modelProgressFields } from "../../src/setup/model_progress";
import { smarterSearchSize, smarterSearchText } from "../../src/setup/smarter_search_text";

const speech: SetupComponent = { key: "transcription", label: "Transcription", present: false, approx_size_mb: 548 };

describe("set-up component entries", () => {
  it.each([
    ["pending before any progress", speech, undefined, false, "pending", "548 MB"],
    ["present counts as done", { ...speech, present: true }, undefined, false, "done", "548 MB"],
    ["the whole set-up done", speech, { key: "transcription", downloaded_bytes: 1, total_bytes: 2, done: false }, true, "done", "548 MB"],
    ["its own progress done", speech, { key: "transcription", downloaded_bytes: 548e6, total_bytes: 548e6, done: true }, false, "done", "548 MB"],
    ["active at zero", speech, { key: "transcription", downloaded_bytes: 0, total_bytes: 548e6, done: false }, false, "active", "0 / 548 MB · 0%"],
    // Percent from the rounded megabytes, floored: 274 / 548 is exactly half, 273.6 rounds to 274.
    ["active halfway", speech, { key: "transcription", downloaded_bytes: 273_600_000, total_bytes: 548e6, done: false }, false, "active", "274 / 548 MB · 50%"],
    ["no total falls back to the size", speech, { key: "transcription", downloaded_bytes: 5e6, total_bytes: 0, done: false }, false, "active", "5 / 548 MB · 0%"],
    ["never above 100%", speech, { key: "transcription", downloaded_bytes: 9e6, total_bytes: 4e6, done: false }, false, "active", "9 / 4 MB · 100%"],
    ["a zero total shows 0%", { ...speech, approx_size_mb: 0 }, { key: "transcription", downloaded_bytes: 3e6, total_bytes: 0, done: false }, false, "active", "3 / 0 MB · 0%"],
  ] as const)("%s", (_name, component, progress, setupDone, status, detail) => {
    const shown = componentStatus(component, progress, setupDone);
    expect(shown).toBe(status);
    expect(componentDetail(component, progress, shown)).toBe(detail);
  });
});

describe("smarter-search text", () => {
  it.each([
    [700, "~1.14 GB"],
    [1142, "~1.14 GB"],
    [2500, "~2.50 GB"],
    [undefined, "~1.14 GB"],
  ])("size %s is %s", (size, text) => {
    expect(smarterSearchSize(size)).toBe(text);
  });

  it.each([
    [12, "A one-time ~1.14 GB download uses local storage, then reindexes your 12 meetings."],
    [1, "A one-time ~1.14 GB download uses local storage, then reindexes your 1 meeting."],
    [0, "A one-time ~1.14 GB download uses local storage; new recordings are indexed as you go."],
  ])("%s notes", (notes, middle) => {
    const text = smarterSearchText({ approx_size_mb: 700, notes_total: notes });
    expect(text).toBe(
      `Find meetings by meaning — turn up a meeting from a paraphrase or a related idea, alongside the exact-keyword search you already have. ${middle} Inference runs entirely on this device and searches use additional device compute. Exact-keyword search remains available if you choose Not now, turn this off in Settings, or setup does not finish.`,
    );
  });
});

describe("transcription-model progress", () => {
  it.each([
    [0, null, { pct: null, pctText: "0 B", bytesText: "size unknown" }],
    [3 * 1024 * 1024, 0, { pct: null, pctText: "3.0 MB", bytesText: "size unknown" }],
    [512 * 1024, 1024 * 1024, { pct: 50, pctText: "50%", bytesText: "512.0 KB / 1.0 MB" }],
    [999, 1000, { pct: 99, pctText: "99%", bytesText: "999 B / 1000 B" }],
    [2000, 1000, { pct: 100, pctText: "100%", bytesText: "2.0 KB / 1000 B" }],
  ])("%s of %s", (done, total, fields) => {
    expect(modelProgressFields(done, total)).toEqual(fields);
  });

  it.each([
    ["transcription failed: Model not found at /x/ggml.bin", true],
    ["MODEL NOT FOUND AT", true],
    ["model missing", false],
  ])("%s", (error, missing) => {
    expect(isModelNotFound(error)).toBe(missing);
  });
});

describe("terms acceptance", () => {
  const current = [
    { id: "tos", version: "2026-08-17" },
    { id: "privacy", version: "2026-08-17" },
    { id: "biometric", version: "2026-08-17" },
  ];
  it.each([
    ["no record", [], true],
    ["not a list", null, true],
    ["the current set", [{ doc_versions: current }], false],
    ["the current set in another order", [{ doc_versions: [...current].reverse() }], false],
    ["an older terms version", [{ doc_versions: [{ id: "tos", version: "2025-01-01" }, ...current.slice(1)] }], true],
    ["a document missing", [{ doc_versions: current.slice(0, 2) }], true],
    ["only an earlier record current", [{ doc_versions: current }, { doc_versions: current.slice(1) }], true],
  ])("%s", (_name, records, needed) => {
    expect(needsAcceptance(records)).toBe(needed);
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { drawTranscript, wireLineEdits } = await import("../../src/views/transcript_body");
const { emptyTables } = await import("../../src/views/transcript_text");

const doc = { segments: [{ start_ms: 0, end_ms: 1000, text: "Hello <there>", speaker: "Speaker 01" }] };

beforeEach(() => {
  resetCore();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<div id="body"></div>`;
});

describe("line edits", () => {
  it("keep the typed text on screen when the save fails, and save it on the next Enter", async () => {
    const body = document.getElementById("body")!;
    body.innerHTML = drawTranscript({ has_transcript: true }, doc, emptyTables());
    let current = doc;
    wireLineEdits(body, { noteId: "n1", doc: () => current, saved: (saved) => (current = saved) });
    body.querySelector<HTMLButtonElement>(".line__edit")!.click();
    const area = body.querySelector("textarea")!;
    area.value = "Hello there, all";
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(body.querySelector("textarea")).toBe(area);
    expect([area.value, area.disabled, document.activeElement === area]).toEqual(["Hello there, all", false, true]);
    expect(document.getElementById("toast-host")?.textContent).toBe("Save failed");

    answers.set("save_transcript", null);
    area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(calls.filter((call) => call.command === "save_transcript")).toHaveLength(2);
    expect(body.querySelector(".line__text")?.textContent).toBe("Hello there, all ");
    expect(current.segments[0].text).toBe("Hello there, all");
  });
});

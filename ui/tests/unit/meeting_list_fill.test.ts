import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, fakeEmit, resetCore, settle } from "./fake_core";
import type { NoteSummary } from "../../src/views/meeting_rows";

vi.mock("../../src/bridge", () => bridgeMock());
const { renderMeetings } = await import("../../src/views/meetings");
const { FIRST_ROWS } = await import("../../src/views/meeting_fill");

// 100 notes in each of three months, newest first, mid-month at noon so that no time zone moves a month.
const MONTHS = ["2026-03", "2026-02", "2026-01"];
const notes: NoteSummary[] = MONTHS.flatMap((month, m) =>
  Array.from({ length: 100 }, (_, i) => ({
    id: `n${m * 100 + i}`,
    title: `Sync ${m * 100 + i}`,
    started_at: `${month}-15T12:00:00Z`,
    has_transcript: false,
    audio: "./a.flac",
  })),
);

const list = (): HTMLElement => document.getElementById("meeting-list")!;
const rowIds = (): string[] => [...list().querySelectorAll<HTMLElement>(".row")].map((row) => row.dataset.noteId!);
const filled = async (): Promise<void> => {
  while (list().hasAttribute("aria-busy")) await new Promise((resolve) => setTimeout(resolve, 0));
};

let listed: NoteSummary[];
beforeEach(() => {
  resetCore();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<main id="app" class="app"></main>`;
  window.location.hash = "#/";
  // Every month open.
  localStorage.setItem("kelvanto:month-collapsed", JSON.stringify(Object.fromEntries(MONTHS.map((m) => [m, false]))));
  listed = notes;
  answers.set("list_notes", () => listed);
  answers.set("capture_status", { state: "idle" });
  answers.set("mic_status", { any_device_available: true });
});

describe("the meeting list's first screen", () => {
  it("shows every month with its count and a screenful of rows, then the rest; a reload meanwhile draws each note once", async () => {
    await renderMeetings();
    expect([...list().querySelectorAll(".month__toggle")].map((head) => head.textContent)).toEqual([
      "March 2026 · 100",
      "February 2026 · 100",
      "January 2026 · 100",
    ]);
    expect(rowIds()).toEqual(notes.slice(0, FIRST_ROWS).map((note) => note.id));
    expect(list().getAttribute("aria-busy")).toBe("true");

    // While the rest is still to come: a note added, one drawn removed, one not drawn yet renamed, and one
    // not drawn yet starts transcribing.
    const added = { ...notes[0], id: "new", title: "Just recorded" };
    listed = [added, ...notes.slice(0, 5), ...notes.slice(6)].map((note) =>
      note.id === "n200" ? { ...note, title: "Renamed" } : note,
    );
    fakeEmit("transcription:progress", { note_id: "n250", phase: null, pct: 40 });
    fakeEmit("capture:stopped", { note: { id: "new" } });
    await settle();
    await filled();
    expect(rowIds()).toEqual(listed.map((note) => note.id));
    const row = (id: string): Element => list().querySelector(`[data-note-id="${id}"]`)!;
    expect(row("n200").querySelector(".row__title")?.textContent).toBe("Renamed");
    expect(row("n250").querySelector(".row__status")?.textContent).toBe("Transcribing… 40%");
  });

  it("selects rows drawn after the first screen, and a month collapsed while filling gets no more rows", async () => {
    await renderMeetings();
    document.getElementById("select-btn")!.click();
    await settle();
    const march = list().querySelector<HTMLElement>('.month[data-month="2026-03"]')!;
    march.querySelector<HTMLButtonElement>(".month__toggle")!.click();
    const marchRows = march.querySelectorAll(".row").length;
    expect(marchRows).toBeLessThan(100);
    await filled();
    // Its rows go 250 ms after the click; until then it keeps those it had.
    expect(march.querySelectorAll(".row").length).toBeLessThanOrEqual(marchRows);
    expect(list().querySelectorAll('.month[data-month="2026-01"] .row__check').length).toBe(100);

    const last = list().querySelector<HTMLInputElement>('.row__check[data-note-id="n299"]')!;
    last.click();
    expect(document.getElementById("selection-count")!.textContent).toBe("1 selected");

    march.querySelector<HTMLButtonElement>(".month__toggle")!.click();
    await filled();
    expect(rowIds()).toEqual(notes.map((note) => note.id));
    expect(calls.filter((call) => call.command === "list_notes").length).toBe(2);
  });
});

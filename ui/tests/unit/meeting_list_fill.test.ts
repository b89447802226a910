import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, fakeEmit, fakeInvoke, resetCore, settle } from "./fake_core";
import type { NoteSummary } from "../../src/views/meeting_rows";

vi.mock("../../src/bridge", () => bridgeMock());
const { renderMeetings } = await import("../../src/views/meetings");
const { FIRST_ROWS } = await import("../../src/views/meeting_fill");
const { invoke } = await import("../../src/bridge");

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
  vi.mocked(invoke).mockImplementation(fakeInvoke);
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

describe("the first screen drawn before the other months", () => {
  const heads = (): string[] => [...list().querySelectorAll(".month__toggle")].map((head) => head.textContent!);
  // A March note after February's, past the first screen: only the whole list counts it with March.
  const late = { ...notes[0], id: "late", started_at: "2026-03-02T12:00:00Z" };
  const returning = [...notes.slice(0, 200), late, ...notes.slice(200)];
  const grouped = [...notes.slice(0, 100), late, ...notes.slice(100)];

  it.each([
    ["the whole list at once", notes, 0, [100, 100, 100], notes],
    ["the reply's leading notes first", notes, 150, [100, 100, 100], notes],
    ["a month back after another, at once", returning, 0, [101, 100, 100], grouped],
    ["a month back after another, leading notes first", returning, 150, [101, 100, 100], grouped],
  ])("ends as the whole list groups it: %s", async (_, whole, leading, counts, order) => {
    listed = whole;
    if (leading > 0) {
      vi.mocked(invoke).mockImplementation(async (command, args, handOut) => {
        if (command !== "list_notes" || !handOut) return fakeInvoke(command, args);
        calls.push({ command, args });
        // As a reply comes: later than the request.
        await new Promise((resolve) => setTimeout(resolve, 0));
        await handOut(whole.slice(0, leading));
        // Drawn from the leading notes and on screen, before the rest of the reply is read: March, whole
        // as far as they tell, and its first rows.
        early = [...heads(), ...rowIds()];
        return whole;
      });
    }
    let early: string[] = [];
    await renderMeetings();
    if (leading > 0) expect(early).toEqual(["March 2026 · 100", ...notes.slice(0, FIRST_ROWS).map((note) => note.id)]);
    expect(heads()).toEqual(counts.map((count, m) => `${["March", "February", "January"][m]} 2026 · ${count}`));
    await filled();
    expect(rowIds()).toEqual(order.map((note) => note.id));
    expect(calls.filter((call) => call.command === "list_notes").length).toBe(1);
  });
});

import { beforeEach, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { renderNote } = await import("../../src/views/note_view");

beforeEach(() => {
  resetCore();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<main id="app" class="app"></main>`;
});

// On a slow machine the stored notes arrive after the user began to type: what was typed is saved and
// never written over.
it("keeps and saves what is typed into My notes before the stored text arrives", async () => {
  let arrive: (text: string) => void = () => {};
  answers.set("get_note", { id: "n1", title: "Weekly", started_at: "2026-03-10T14:00:00Z", has_transcript: false });
  answers.set("get_manual_notes", () => new Promise<string>((resolve) => (arrive = resolve)));
  answers.set("set_manual_notes", null);
  await renderNote("n1");
  await settle();
  const area = document.querySelector<HTMLTextAreaElement>("#my-notes")!;
  expect(area).not.toBeNull();

  vi.useFakeTimers();
  area.value = "Typed at once";
  area.dispatchEvent(new Event("input"));
  arrive("stored before");
  await vi.advanceTimersByTimeAsync(700);
  vi.useRealTimers();

  expect(area.value).toBe("Typed at once");
  expect(calls.filter((call) => call.command === "set_manual_notes").map((call) => call.args)).toEqual([
    { id: "n1", notes: "Typed at once" },
  ]);
});

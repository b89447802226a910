import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { drawDetailsPanel } = await import("../../src/views/details_panel");

const panel = (): HTMLElement => document.getElementById("details")!;
const q = <T extends HTMLElement>(selector: string): T => panel().querySelector<T>(selector)!;
const sent = (command: string) => calls.filter((call) => call.command === command).map((call) => call.args);

function key(field: HTMLElement, name: string): void {
  field.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
}

function type(field: HTMLInputElement, text: string): void {
  field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

const stored = [
  { id: "i1", text: "Ship it", owner: "Ana", due: null, done: false, status: "deferred", source: "generated", weight: 3 },
  { id: "i2", text: "Old task", owner: null, due: "Friday", done: true, status: "completed" },
  { id: "i3", text: "Drop me", done: false, status: "pending", source: "generated" },
];

async function draw(metadata: Record<string, unknown>): Promise<void> {
  answers.set("get_note_metadata", metadata);
  answers.set("list_all_tags", ["Roadmap", "q2"]);
  answers.set("update_note_tags", null);
  answers.set("update_note_metadata", null);
  await drawDetailsPanel(panel(), "n1", () => true);
  await settle();
}

beforeEach(() => {
  resetCore();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<div id="details"></div>`;
});

describe("details panel", () => {
  it("shows the stored data, escaped, and the degraded summary notice", async () => {
    await draw({ participants: ["<i>Ana</i>"], tags: [], summary: "", summary_degraded: true, action_items: stored, decisions: [] });
    expect(q(".details__participants").textContent).toBe("<i>Ana</i>");
    expect(q(".details__summary").textContent).toContain("Summary unavailable — transcript preserved");
    expect([...panel().querySelectorAll(".action")].map((line) => line.textContent)).toEqual([
      "☐ Ship it deferred — Ana",
      "☑ Old task (due Friday)",
      "☐ Drop me",
    ]);
    expect(q(".details__decisions").textContent).toBe("—");
  });

  it("adds tags on comma and Enter once whatever their case, removes them, and saves each change", async () => {
    await draw({ tags: ["design"] });
    const field = q<HTMLInputElement>(".tag-editor__field");
    type(field, "Alpha");
    key(field, ",");
    type(field, "alpha");
    key(field, "Enter");
    type(field, "  ");
    key(field, "Enter");
    expect(sent("update_note_tags")).toEqual([{ id: "n1", tags: ["design", "Alpha"] }]);
    q<HTMLButtonElement>('[aria-label="Remove tag design"]').click();
    key(field, "Backspace");
    await settle();
    expect(sent("update_note_tags").map((args) => args.tags)).toEqual([["design", "Alpha"], ["Alpha"], []]);
  });

  it("saves the form from each stored item, so fields it does not show survive", async () => {
    await draw({ participants: ["Ana", "Bruno"], tags: ["x"], summary: "Old", action_items: stored, decisions: ["a"] });
    q<HTMLButtonElement>("[data-edit]").click();
    const rows = [...panel().querySelectorAll<HTMLElement>(".action-row")];
    rows[0].querySelector<HTMLInputElement>("[data-done]")!.checked = true;
    rows[1].querySelector<HTMLInputElement>("[data-done]")!.checked = false;
    rows[2].querySelector<HTMLInputElement>("[data-text]")!.value = "  ";
    q<HTMLButtonElement>("[data-add]").click();
    const added = [...panel().querySelectorAll<HTMLElement>(".action-row")][3];
    added.querySelector<HTMLInputElement>("[data-text]")!.value = " New one ";
    added.querySelector<HTMLButtonElement>("[data-defer]")!.click();
    q<HTMLInputElement>("[data-participants]").value = " Ana , ,Chen ";
    q<HTMLTextAreaElement>("[data-decisions]").value = "a\n\n  b  \n";
    q<HTMLButtonElement>("[data-save]").click();
    await settle();
    expect(sent("update_note_metadata")).toEqual([
      {
        id: "n1",
        participants: ["Ana", "Chen"],
        tags: ["x"],
        summary: "Old",
        actionItems: [
          { ...stored[0], done: true, status: "completed" },
          { ...stored[1], done: false, status: "pending", source: "generated" },
          { text: "New one", owner: null, due: null, done: false, status: "deferred", source: "manual" },
        ],
        decisions: ["a", "b"],
      },
    ]);
    expect(q("h2").textContent).toBe("Details");
  });

  it("keeps the form and its text when the save fails, and says why when details do not load", async () => {
    await draw({ summary: "Old" });
    answers.delete("update_note_metadata");
    q<HTMLButtonElement>("[data-edit]").click();
    q<HTMLTextAreaElement>("[data-summary]").value = "Typed";
    q<HTMLButtonElement>("[data-save]").click();
    await settle();
    expect(q("[data-error]").textContent).toBe("Save failed: Command update_note_metadata not found");
    expect(q<HTMLTextAreaElement>("[data-summary]").value).toBe("Typed");
    expect(q<HTMLButtonElement>("[data-save]").disabled).toBe(false);

    answers.delete("get_note_metadata");
    await drawDetailsPanel(panel(), "n1", () => true);
    expect(panel().textContent).toBe("Could not load details: Command get_note_metadata not found");
  });
});

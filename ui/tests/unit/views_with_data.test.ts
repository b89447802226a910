import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { renderContact, renderPeopleList, renderVoiceReview } = await import("../../src/views/people");
const { renderTodos } = await import("../../src/views/todos");

const app = (): HTMLElement => document.getElementById("app")!;
const texts = (selector: string): string[] =>
  [...app().querySelectorAll<HTMLElement>(selector)].filter((node) => !node.hidden).map((node) => node.textContent?.trim() ?? "");

const quality = { reasons: [{ kind: "too_few_exemplars", have: 1 }] };
const contacts = [
  { slug: "ana", name: "Ana Souza", company: "ACME Corp", role: "Lead", aliases: ["Ani"], voice_id: 7, has_voice_sample: true },
  { slug: "bruno", name: "Bruno Lima", company: "", role: "", voice_id: null, has_voice_sample: false },
  { slug: "chen", name: "Chen Wu", company: "Initech", role: "", voice_id: 9, has_voice_sample: false },
];

beforeEach(() => {
  resetCore();
  // Absent commands are logged as background failures; the tests look at the page instead.
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<main id="app" class="app"></main>`;
});

describe("people list", () => {
  it("draws rows with badges and play buttons, searches case-blind and links the review", async () => {
    answers.set("list_contacts", contacts);
    answers.set("list_voices", [{ id: 7, display_name: "Ana", is_self: true }]);
    answers.set("list_low_confidence_voices", [
      [{ id: 9, display_name: "Chen" }, quality],
      [{ id: 11, display_name: "Other" }, quality],
    ]);
    answers.set("find_voice_consolidations", [{ speaker_ids: [7, 9], display_names: ["Ana", "Chen"], similarity: 0.834 }]);
    answers.set("backfill_contacts", 0);
    window.location.hash = "#/contacts";
    await renderPeopleList();
    await settle();
    expect(texts(".contact-row__name")).toEqual(["Ana Souza You", "Bruno Lima", "Chen Wu"]);
    expect(texts(".contact-row .muted")).toEqual(["Lead · ACME Corp", "Initech"]);
    expect(app().querySelectorAll(".contact-row .badge--warning").length).toBe(1);
    expect(app().querySelector("[data-play-voice]")?.getAttribute("aria-label")).toBe("Play a sample of Ana Souza");
    expect(texts(".review-link")).toEqual(["3 voices to review →"]);

    const search = app().querySelector<HTMLInputElement>("#contact-search")!;
    for (const [query, shown] of [
      ["acme", 1],
      ["ANI", 1],
      ["", 3],
    ] as const) {
      search.value = query;
      search.dispatchEvent(new Event("input"));
      expect(texts("#contact-list > li").length).toBe(shown);
    }
    expect(calls.filter((call) => call.command === "list_contacts").length).toBe(1);
  });

  it("draws again when the backfill created contacts", async () => {
    let listed = [contacts[1]];
    answers.set("list_contacts", () => listed);
    answers.set("backfill_contacts", () => {
      listed = contacts;
      return 2;
    });
    await renderPeopleList();
    await settle();
    expect(texts(".contact-row__name")).toEqual(["Ana Souza", "Bruno Lima", "Chen Wu"]);
  });

  it("shows the empty text without contacts", async () => {
    answers.set("list_contacts", []);
    await renderPeopleList();
    await settle();
    expect(app().querySelector<HTMLElement>("#contacts-empty")!.hidden).toBe(false);
  });
});

describe("voices to review", () => {
  it("lists suspects before merge proposals", async () => {
    // The core's pairs are [voice, report]; the card names the voice.
    answers.set("list_low_confidence_voices", [[{ id: 9, display_name: "Chen" }, quality]]);
    answers.set("find_voice_consolidations", [{ speaker_ids: [7, 9], display_names: ["Ana", "Chen"], similarity: 0.834 }]);
    await renderVoiceReview();
    expect(texts("h3")).toEqual(["Suspect voiceprints", "Similar voices"]);
    expect(texts(".card strong")).toEqual(["Chen"]);
    expect(texts(".card .muted")[0]).toBe(
      "Only 1 strong voice sample saved. Add more voice samples — name this voice again in a few meetings — so it's recognised reliably.",
    );
    expect(texts(".merge-row p")).toEqual(["Ana and Chen might be the same person (83% match). Listen to check."]);
  });
});

describe("contact page", () => {
  const ana = { slug: "ana", name: "Ana Souza", company: "ACME", role: "", email: "", phone: "", aliases: [], notes: "n", voice_id: 7 };

  it("folds three samples, offers 'This is me' and saves trimmed aliases", async () => {
    answers.set("get_contact", ana);
    answers.set("list_voices", [{ id: 7, is_self: false }]);
    answers.set("list_voice_samples", [{ id: 1, has_clip: true }, { id: 2, has_clip: true }, { id: 3, has_clip: true }, { id: 4, has_clip: false }]);
    answers.set("contact_meetings", [{ id: "01AB", title: "Weekly <sync>", started_at: "2026-03-03T10:00:00Z" }]);
    answers.set("save_contact", null);
    window.location.hash = "#/contacts/ana";
    await renderContact("ana");
    expect(texts("summary")).toEqual(["3 voice samples"]);
    expect(app().querySelector("#this-is-me")).not.toBeNull();
    expect(app().querySelector(".contact-meetings a")?.textContent).toBe("Weekly <sync>");
    app().querySelector<HTMLInputElement>('input[name="aliases"]')!.value = " Ani , ,Souza,  ";
    app().querySelector<HTMLFormElement>("#contact-form")!.requestSubmit();
    await settle();
    expect(calls.find((call) => call.command === "save_contact")?.args).toEqual({
      input: { slug: "ana", name: "Ana Souza", company: "ACME", role: "", email: "", phone: "", aliases: ["Ani", "Souza"], voice_id: 7, notes: "n" },
    });
  });

  it.each([
    [null, [], "No voice linked to this person yet."],
    [7, [], "No voice samples yet."],
  ])("voice %s with samples %j reads %s", async (voice, samples, text) => {
    answers.set("get_contact", { ...ana, voice_id: voice });
    answers.set("list_voice_samples", samples);
    await renderContact("ana");
    expect(app().textContent).toContain(text);
    expect(app().querySelector("#this-is-me") !== null).toBe(voice !== null);
  });

  it("says so for a slug that no longer exists", async () => {
    answers.set("get_contact", null);
    await renderContact("gone");
    expect(app().querySelector("#contact-body")?.textContent).toBe("This person no longer exists.");
  });
});

describe("to-do view", () => {
  const todo = (id: string, status = "todo") => ({
    id,
    text: `Item ${id}`,
    status,
    owner: "",
    due: "",
    due_date: "",
    topics: ["budget"],
    owning_note_id: "n1",
    owning_note_title: "Weekly",
  });

  it("redraws once for two saves within 250 ms, and not at all after leaving", async () => {
    vi.useFakeTimers();
    try {
      answers.set("list_todos", [todo("a"), todo("b")]);
      answers.set("set_todo_status", null);
      window.location.hash = "#/todos";
      await renderTodos();
      const [first, second] = app().querySelectorAll<HTMLSelectElement>("select");
      first.value = "done";
      first.dispatchEvent(new Event("change", { bubbles: true }));
      await vi.advanceTimersByTimeAsync(100);
      second.value = "deferred";
      second.dispatchEvent(new Event("change", { bubbles: true }));
      await vi.advanceTimersByTimeAsync(1000);
      expect(calls.filter((call) => call.command === "list_todos").length).toBe(2);

      app().querySelector<HTMLSelectElement>("select")!.value = "cancelled";
      app().querySelector<HTMLSelectElement>("select")!.dispatchEvent(new Event("change", { bubbles: true }));
      await vi.advanceTimersByTimeAsync(10);
      window.location.hash = "#/";
      await vi.advanceTimersByTimeAsync(1000);
      expect(calls.filter((call) => call.command === "list_todos").length).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("restores the former status when the save fails", async () => {
    answers.set("list_todos", [todo("a", "in_progress")]);
    window.location.hash = "#/todos";
    await renderTodos();
    const select = app().querySelector<HTMLSelectElement>("select")!;
    select.value = "done";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(select.value).toBe("in_progress");
    expect(select.disabled).toBe(false);
    expect(app().querySelector(".todo__saved")?.textContent).toBe("Couldn’t save. The item may have changed elsewhere.");
  });

  it.each([
    [null, "Couldn’t load action items."],
    [[], "No action items yet"],
  ])("list %j shows %s", async (list, text) => {
    if (list !== null) answers.set("list_todos", list);
    window.location.hash = "#/todos";
    await renderTodos();
    expect(app().textContent).toContain(text);
  });
});

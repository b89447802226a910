import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { drawParticipantsPanel, readAutoAttribution } = await import("../../src/views/participants_panel");
const { playingButton, playingContent, toggleClip } = await import("../../src/views/clip_player");

type Ctx = Parameters<typeof drawParticipantsPanel>[0];

const panel = (): HTMLElement => document.getElementById("participants")!;
const q = <T extends HTMLElement>(selector: string): T => panel().querySelector<T>(selector)!;
const sent = (command: string) => calls.filter((call) => call.command === command).map((call) => call.args);
const rowTexts = (): string[] => [...panel().querySelectorAll(".participant__name")].map((n) => n.textContent ?? "");

const participant = (cluster: number, label: string, more: Record<string, unknown> = {}) => ({
  cluster,
  label,
  matched: false,
  speaker_id: null,
  samples_ms: [],
  contact_slug: null,
  suggestion: null,
  calendar_suggestion: null,
  attribution: null,
  is_self: false,
  ...more,
});
const suggestion = (name: string, similarity: number, from_calendar = false) => ({ display_name: name, similarity, from_calendar });

// A fake audio element: play succeeds at once, the position moves only when a test says so.
function fakeAudio(): HTMLAudioElement {
  const audio = new EventTarget() as EventTarget & { currentTime: number; paused: boolean; play(): Promise<void>; pause(): void };
  audio.currentTime = 0;
  audio.paused = true;
  audio.play = async () => {
    audio.paused = false;
  };
  audio.pause = () => {
    if (audio.paused) return;
    audio.paused = true;
    audio.dispatchEvent(new Event("pause"));
  };
  return audio as unknown as HTMLAudioElement;
}

let refreshes = 0;
function context(more: Partial<Ctx> = {}): Ctx {
  const ctx: Ctx = {
    container: panel(),
    noteId: "n1",
    player: null,
    refresh: async () => {
      refreshes++;
      await drawParticipantsPanel(ctx);
    },
    autoConfirmed: new Set(),
    naming: { editing: null, draft: null, committedAt: 0 },
    stale: () => false,
    autoAttribution: async () => true,
    ...more,
  };
  return ctx;
}

async function draw(ctx: Ctx): Promise<void> {
  await drawParticipantsPanel(ctx);
  await settle();
}

beforeEach(() => {
  resetCore();
  refreshes = 0;
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<section id="participants" hidden></section>`;
  answers.set("list_contacts", [{ slug: "ana", name: "Ana Souza", role: "Lead" }]);
});

describe("automatic confirmation", () => {
  it("confirms a strong voice match once per rendering and asks about a weaker one", async () => {
    let speakers = [
      participant(0, "Speaker 01", { suggestion: suggestion("Ana Souza", 0.75) }),
      participant(1, "Speaker 02", { suggestion: suggestion("Bruno Lima", 0.74) }),
    ];
    answers.set("note_speakers", () => ({ participants: speakers }));
    // The core answers but the participant stays unmatched, as when the confirmation was lost.
    answers.set("confirm_suggestion", null);
    const ctx = context();
    await draw(ctx);
    expect(sent("confirm_suggestion")).toEqual([{ id: "n1", cluster: 0, via: "auto" }]);
    expect(refreshes).toBe(1);
    await ctx.refresh();
    await settle();
    expect(sent("confirm_suggestion")).toHaveLength(1);
    expect(panel().hidden).toBe(false);
    expect(rowTexts()).toEqual(["Speaker 01Strong match", "Speaker 02Possible match"]);
    expect([...panel().querySelectorAll("[data-confirm]")].map((b) => b.textContent)).toEqual(["Is this Ana Souza?", "Is this Bruno Lima?"]);

    speakers = [participant(0, "Ana Souza", { matched: true, speaker_id: 3, attribution: "auto", contact_slug: "ana" })];
    await ctx.refresh();
    await settle();
    expect(rowTexts()).toEqual(["Ana SouzaAuto"]);
    expect(q("a").getAttribute("href")).toBe("#/contacts/ana");
    expect(q(".participant__role").textContent).toBe("Lead");
    expect(q("[data-edit]").getAttribute("aria-label")).toBe("Not right? Correct this name for Ana Souza");
  });

  it.each([
    ["on", { auto_attribution_enabled: true }, true],
    ["off", { auto_attribution_enabled: false }, false],
    ["missing", {}, false],
    ["not a boolean", { auto_attribution_enabled: "true" }, false],
    ["unreadable", undefined, false],
  ])("reads the setting when %s", async (_case, settings, allowed) => {
    if (settings !== undefined) answers.set("get_settings", settings);
    expect(await readAutoAttribution()).toBe(allowed);
  });

  it("confirms nothing while the setting does not allow it", async () => {
    answers.set("note_speakers", { participants: [participant(0, "Speaker 01", { suggestion: suggestion("Ana Souza", 0.9) })] });
    await draw(context({ autoAttribution: async () => false }));
    expect(sent("confirm_suggestion")).toEqual([]);
    expect(rowTexts()).toEqual(["Speaker 01Strong match"]);
  });

  it("never confirms a calendar suggestion by itself", async () => {
    answers.set("note_speakers", { participants: [participant(0, "Speaker 01", { suggestion: suggestion("Ana Souza", 0.9, true) })] });
    await draw(context());
    expect(sent("confirm_suggestion")).toEqual([]);
    expect(rowTexts()).toEqual(["Speaker 01Strong matchOn calendar"]);
  });
});

describe("rows and naming", () => {
  it("shows one row per label, escaped, and names all its clusters in one call after consent", async () => {
    const label = `<img src=x onerror="alert(1)">`;
    answers.set("note_speakers", { participants: [participant(0, label), participant(2, "Speaker 02"), participant(1, label)] });
    answers.set("name_participants", null);
    const ctx = context();
    await draw(ctx);
    expect(rowTexts()).toEqual([label, "Speaker 02"]);
    expect(panel().querySelector("img")).toBeNull();
    q<HTMLButtonElement>("[data-edit]").click();
    const field = q<HTMLInputElement>("[data-name-field]");
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute("aria-label")).toBe(`Name for ${label}`);
    expect(q<HTMLButtonElement>("[data-save]").disabled).toBe(true);
    field.value = " Chen Wu ";
    field.dispatchEvent(new Event("input"));
    q<HTMLFormElement>("form").requestSubmit();
    await settle();
    expect(sent("name_participants")).toEqual([]);
    q<HTMLInputElement>("[data-consent]").click();
    q<HTMLFormElement>("form").requestSubmit();
    await settle();
    expect(sent("name_participants")).toEqual([{ id: "n1", renames: [{ cluster: 0, name: "Chen Wu" }, { cluster: 1, name: "Chen Wu" }] }]);
    expect(ctx.naming.editing).toBeNull();
    expect(ctx.naming.committedAt).toBeGreaterThan(0);
  });

  it("closes without a call when a recognised row keeps its name, and keeps the typed name when saving fails", async () => {
    answers.set("note_speakers", {
      participants: [participant(0, "Ana Souza", { matched: true, speaker_id: 3, is_self: true }), participant(1, "Speaker 02")],
    });
    const ctx = context();
    await draw(ctx);
    q<HTMLButtonElement>("[data-row='0'] [data-edit]").click();
    expect(q<HTMLInputElement>("[data-name-field]").value).toBe("Ana Souza");
    expect(panel().querySelector("[data-consent]")).toBeNull();
    q<HTMLFormElement>("form").requestSubmit();
    await settle();
    expect(panel().querySelector("form")).toBeNull();

    q<HTMLButtonElement>("[data-row='1'] [data-edit]").click();
    const field = q<HTMLInputElement>("[data-name-field]");
    field.value = "Bruno";
    field.dispatchEvent(new Event("input"));
    q<HTMLInputElement>("[data-consent]").click();
    q<HTMLFormElement>("form").requestSubmit();
    await settle();
    expect(field.value).toBe("Bruno");
    expect(field.validationMessage).toBe("Command name_participants not found");
    expect(q<HTMLButtonElement>("[data-save]").textContent).toBe("Save");
    expect(q<HTMLButtonElement>("[data-save]").disabled).toBe(false);
    // A redraw while naming brings the unsaved text back.
    await ctx.refresh();
    await settle();
    expect(q<HTMLInputElement>("[data-name-field]").value).toBe("Bruno");
  });

  it("discards on the second press and disarms when that fails", async () => {
    answers.set("note_speakers", { participants: [participant(0, "Speaker 01")] });
    await draw(context());
    const discard = q<HTMLButtonElement>("[data-discard]");
    discard.click();
    expect(sent("discard_participant")).toEqual([]);
    expect(discard.getAttribute("aria-label")).toBe("Click again to confirm discarding this participant");
    discard.click();
    await settle();
    expect(sent("discard_participant")).toEqual([{ id: "n1", cluster: 0 }]);
    expect(discard.classList.contains("button--danger")).toBe(false);
    expect(discard.title).toBe("Discard");
    expect(discard.disabled).toBe(false);
  });
});

describe("failed actions", () => {
  it("give re-identify and the confirm button back as they were", async () => {
    answers.set("note_speakers", { participants: [participant(0, "Speaker 01", { suggestion: suggestion("Ana Souza", 0.5) })] });
    await draw(context());
    const reidentify = q<HTMLButtonElement>("[data-reidentify]");
    reidentify.click();
    expect([reidentify.textContent, reidentify.disabled]).toEqual(["Re-identifying…", true]);
    const confirm = q<HTMLButtonElement>("[data-confirm]");
    confirm.click();
    expect(confirm.textContent).toBe("Confirming…");
    await settle();
    expect([reidentify.textContent, reidentify.disabled]).toEqual(["Re-identify", false]);
    expect([confirm.textContent, confirm.disabled]).toEqual(["Is this Ana Souza?", false]);
    expect(sent("confirm_suggestion")).toEqual([{ id: "n1", cluster: 0 }]);
    expect(refreshes).toBe(0);
  });
});

describe("calendar candidates", () => {
  const calendar = (deductive: boolean, ...candidates: Array<[string, number | null]>) => ({
    deductive,
    candidates: candidates.map(([display_name, speaker_id]) => ({ display_name, speaker_id })),
  });

  it("needs the consent box for an attendee without a saved voice and sends its state", async () => {
    answers.set("note_speakers", { participants: [participant(4, "Speaker 05", { calendar_suggestion: calendar(true, ["Dana", null]) })] });
    answers.set("confirm_suggestion", null);
    await draw(context());
    const confirm = q<HTMLButtonElement>("[data-calendar-confirm]");
    expect(confirm.textContent).toBe("Confirm Dana");
    expect(confirm.disabled).toBe(true);
    q<HTMLInputElement>("[data-consent]").click();
    expect(confirm.disabled).toBe(false);
    confirm.click();
    await settle();
    expect(sent("confirm_suggestion")).toEqual([{ id: "n1", cluster: 4, calendarName: "Dana", enrollmentAttested: true }]);
  });

  it("confirms a chosen attendee with a saved voice without the box", async () => {
    answers.set("note_speakers", {
      participants: [participant(0, "Speaker 01", { calendar_suggestion: calendar(false, ["Dana", null], ["Eli", 8]) })],
    });
    answers.set("confirm_suggestion", null);
    await draw(context());
    const confirm = q<HTMLButtonElement>("[data-calendar-confirm]");
    const choice = q<HTMLSelectElement>("[data-calendar-choice]");
    const box = q<HTMLElement>(".participant__consent");
    expect(confirm.disabled).toBe(true);
    for (const [name, boxShown] of [
      ["Dana", true],
      ["Eli", false],
    ] as const) {
      choice.value = name;
      choice.dispatchEvent(new Event("change"));
      expect(box.hidden).toBe(!boxShown);
      expect(confirm.disabled).toBe(boxShown);
    }
    confirm.click();
    await settle();
    expect(sent("confirm_suggestion")).toEqual([{ id: "n1", cluster: 0, calendarName: "Eli", enrollmentAttested: false }]);
  });
});

describe("clip player", () => {
  it("plays at most 5 s of a row's sample, stops on a second press and when another row starts", async () => {
    const player = fakeAudio();
    answers.set("note_speakers", {
      participants: [
        participant(0, "Speaker 01", { samples_ms: [{ start_ms: 10000, end_ms: 22000 }] }),
        participant(1, "Speaker 02", { samples_ms: [{ start_ms: 30000, end_ms: 32000 }] }),
      ],
    });
    await draw(context({ player }));
    const [first, second] = panel().querySelectorAll<HTMLButtonElement>("[data-play]");
    first.click();
    await settle();
    expect(player.currentTime).toBe(10);
    expect(first.getAttribute("aria-pressed")).toBe("true");
    expect(first.innerHTML).toContain('name="pause"');
    player.currentTime = 14.9;
    player.dispatchEvent(new Event("timeupdate"));
    expect(player.paused).toBe(false);
    player.currentTime = 15;
    player.dispatchEvent(new Event("timeupdate"));
    expect(player.paused).toBe(true);
    expect(first.hasAttribute("aria-pressed")).toBe(false);

    first.click();
    await settle();
    first.click();
    expect(player.paused).toBe(true);
    expect(playingButton()).toBeNull();

    first.click();
    await settle();
    second.click();
    await settle();
    expect(first.innerHTML).toContain('name="play"');
    expect(playingButton()).toBe(second);
    expect(player.currentTime).toBe(30);
  });

  it("turns the first whole word Play into Stop while playing", async () => {
    const button = document.createElement("button");
    button.innerHTML = `<wa-icon name="play"></wa-icon>Play Ana's Playlist`;
    const audio = fakeAudio();
    toggleClip(button, audio, null, null, button.innerHTML, playingContent(button.innerHTML));
    await settle();
    expect(button.innerHTML).toBe(`<wa-icon name="pause"></wa-icon>Stop Ana's Playlist`);
    audio.dispatchEvent(new Event("ended"));
    expect(button.textContent).toBe("Play Ana's Playlist");
  });
});

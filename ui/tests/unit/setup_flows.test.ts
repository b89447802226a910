import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, calls, fakeInvoke, resetCore, settle } from "./fake_core";

const listeners = new Map<string, Array<(payload: unknown) => void>>();
vi.mock("../../src/bridge", () => ({
  invoke: vi.fn(fakeInvoke),
  listen: vi.fn((event: string, callback: (payload: unknown) => void) => {
    listeners.set(event, [...(listeners.get(event) ?? []), callback]);
    return () => listeners.set(event, (listeners.get(event) ?? []).filter((listener) => listener !== callback));
  }),
  convertFileSrc: (path: string) => path,
  windowLabel: "main",
}));
const { showSetupCard } = await import("../../src/setup/setup_card");
const { openSmarterSearchConsent, showSmarterSearchOffer } = await import("../../src/setup/smarter_search");
const { startupModelOffer } = await import("../../src/setup/model_modal");

const send = (event: string, payload: unknown): void => {
  for (const listener of listeners.get(event) ?? []) listener(payload);
};
const slot = (): HTMLElement => document.getElementById("slot")!;
const live = (): boolean => true;

beforeEach(() => {
  resetCore();
  listeners.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<div id="slot"></div>`;
});

describe("set-up card", () => {
  const components = [
    { key: "transcription", label: "Transcription", present: false, approx_size_mb: 500 },
    { key: "speakers", label: "Speakers", present: true, approx_size_mb: 30 },
  ];
  const progress = (bytes: number) => ({
    downloaded_bytes: bytes,
    total_bytes: 500e6,
    done: false,
    components: [{ key: "transcription", label: "Transcription", downloaded_bytes: bytes, total_bytes: 500e6, done: false }],
  });

  it("never moves its bar or a component back when reports arrive out of order, and redraws only changed entries", async () => {
    answers.set("setup_status", { ready: false, components });
    answers.set("model_download_disclosure_state", { previously_accepted: true });
    answers.set("download_required_components", new Promise(() => {}));
    expect(await showSetupCard(slot(), live)).toBe(true);
    const fill = slot().querySelector<HTMLElement>("[data-fill]")!;
    const entry = slot().querySelector<HTMLElement>('[data-key="transcription"]')!;
    const speakers = slot().querySelector<HTMLElement>('[data-key="speakers"]')!;
    expect(entry.querySelector(".setup-list__detail")!.textContent).toBe("0 / 500 MB · 0%");
    expect(speakers.dataset.status).toBe("done");
    const speakersIcon = speakers.firstElementChild;

    send("setup:progress", progress(250e6));
    expect(fill.style.width).toBe("50%");
    expect(entry.querySelector(".setup-list__detail")!.textContent).toBe("250 / 500 MB · 50%");
    send("setup:progress", progress(100e6));
    expect(fill.style.width).toBe("50%");
    expect(entry.querySelector(".setup-list__detail")!.textContent).toBe("250 / 500 MB · 50%");
    expect(slot().querySelector("[data-line]")!.textContent).toMatch(/^Downloading Transcription · Overall 50% · 250 \/ 500 MB/);
    expect(speakers.firstElementChild).toBe(speakersIcon);

    send("setup:progress", { done: true, downloaded_bytes: 500e6, total_bytes: 500e6 });
    expect(fill.style.width).toBe("100%");
    expect(entry.dataset.status).toBe("done");
    expect(slot().querySelector("[data-line]")!.textContent).toBe("Ready — everything's set up.");
  });

  it("asks first, keeps the card after a failed save and says when the set-up paused", async () => {
    answers.set("setup_status", { ready: false, components });
    answers.set("model_download_disclosure_state", { previously_accepted: false });
    let saves = 0;
    answers.set("accept_model_download_disclosure", () => {
      if (++saves === 1) throw "disk full";
      return {};
    });
    answers.set("download_required_components", () => Promise.reject("download: HTTP 503"));
    expect(await showSetupCard(slot(), live)).toBe(true);
    const accept = slot().querySelector<HTMLButtonElement>("[data-accept]")!;
    accept.click();
    await settle();
    expect(slot().querySelector("[data-error]")!.textContent).toBe("Couldn't save your choice (disk full). Please try again.");
    expect(accept.disabled).toBe(false);
    expect(calls.map((call) => call.command)).not.toContain("download_required_components");
    accept.click();
    await settle();
    expect(slot().querySelector("[data-line]")!.textContent).toBe("Setup paused (download: HTTP 503). Reopen Kelvanto to resume.");
    expect(listeners.get("setup:progress")).toEqual([]);
  });

  it("does not take over when everything is present or the status fails", async () => {
    answers.set("setup_status", { ready: true, components: [] });
    expect(await showSetupCard(slot(), live)).toBe(false);
    answers.delete("setup_status");
    expect(await showSetupCard(slot(), live)).toBe(false);
    expect(slot().innerHTML).toBe("");
  });
});

describe("smarter-search offer", () => {
  it("ends the flow when the opt-in cannot be saved: nothing downloads", async () => {
    answers.set("semantic_search_optin_state", { should_prompt: true, approx_size_mb: 700, notes_total: 12 });
    answers.set("set_semantic_search_optin", () => {
      throw "settings write failed";
    });
    answers.set("download_semantic_search_model", null);
    await showSmarterSearchOffer(slot(), live);
    const turnOn = slot().querySelector<HTMLButtonElement>("[data-turn-on]")!;
    turnOn.click();
    await settle();
    expect(slot().querySelector(".offer__text")!.textContent).toBe("Couldn't save your choice: settings write failed. Try again.");
    expect(turnOn.disabled).toBe(false);
    expect(calls.map((call) => call.command)).toEqual(["semantic_search_optin_state", "set_semantic_search_optin"]);
  });

  it("finishes the index follow-up when the rebuild does not start", async () => {
    answers.set("semantic_search_optin_state", { should_prompt: true, approx_size_mb: 1142, notes_total: 0 });
    answers.set("set_semantic_search_optin", {});
    answers.set("download_semantic_search_model", null);
    answers.set("set_semantic_search_enabled", {});
    answers.set("reindex_embeddings", { started: false, reason: "Semantic search is off.", notes_total: 0 });
    await showSmarterSearchOffer(slot(), live);
    slot().querySelector<HTMLButtonElement>("[data-turn-on]")!.click();
    await settle();
    expect(slot().querySelector(".offer__text")!.textContent).toBe("Smarter search is on — new recordings are indexed as you go.");
    expect(listeners.get("reindex:progress")).toEqual([]);
    expect(listeners.get("reindex:done")).toEqual([]);
    expect(calls.map((call) => call.command)).toEqual([
      "semantic_search_optin_state",
      "set_semantic_search_optin",
      "download_semantic_search_model",
      "set_semantic_search_enabled",
      "reindex_embeddings",
    ]);
  });
});

describe("smarter-search consent dialog", () => {
  it.each([
    ["Turn on", "accept"],
    ["Not now", "decline"],
    ["Cancel", "cancel"],
    [null, "cancel"],
  ])("%s answers %s", async (label, answer) => {
    const answered = openSmarterSearchConsent({ approx_size_mb: 700, notes_total: 1 });
    const dialog = document.getElementById("semantic-search-consent-modal") as HTMLDialogElement;
    expect(dialog.querySelector("h2")!.textContent).toBe("Find meetings by meaning");
    expect(dialog.querySelector(".dialog__body")!.textContent).toMatch(/reindexes your 1 meeting\./);
    const button = [...dialog.querySelectorAll("button")].find((node) => node.textContent === label);
    if (button) button.click();
    else dialog.close();
    expect(await answered).toBe(answer);
    expect(document.getElementById("semantic-search-consent-modal")).toBeNull();
  });
});

describe("start-up offer of the transcription model", () => {
  const offered = (): boolean => (document.getElementById("model-modal") as HTMLDialogElement | null)?.open === true;

  it.each([
    ["offline", false, { ready: true }, false],
    ["set-up incomplete", true, { ready: false }, false],
    ["online and complete", true, { ready: true }, true],
  ])("%s", async (_name, online, setup, shown) => {
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(online);
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    info.mockClear();
    answers.set("setup_status", setup);
    answers.set("model_download_disclosure_state", {
      should_prompt: true,
      previously_accepted: false,
      default_model_installed: false,
      default_model_key: "large-v3-turbo-q5_0",
      approx_size_mb: 548,
    });
    await startupModelOffer();
    expect(offered()).toBe(shown);
    expect(info.mock.calls.some(([line]) => line === "KVT-72: offline at boot, skipping disclosure / auto-fetch")).toBe(!online);
    (document.getElementById("model-modal") as HTMLDialogElement | null)?.close();
  });
});

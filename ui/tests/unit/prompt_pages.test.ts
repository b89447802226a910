import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, fakeEmit, resetCore } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());

// Each test loads the page afresh; the document listeners of an earlier load are taken away after it.
const documentListeners: Array<[string, EventListenerOrEventListenerObject]> = [];

async function loadPage(page: "popup" | "popup_end"): Promise<void> {
  const add = document.addEventListener.bind(document);
  const spy = vi.spyOn(document, "addEventListener").mockImplementation((type, listener, options) => {
    documentListeners.push([type, listener]);
    add(type, listener, options);
  });
  vi.resetModules();
  await import(`../../src/${page}.ts`);
  spy.mockRestore();
  await vi.advanceTimersByTimeAsync(0);
}

const text = (): string => document.body.textContent ?? "";
const button = (label: string): HTMLButtonElement =>
  [...document.querySelectorAll("button")].find((node) => node.textContent === label)!;
const answersOf = (command: string) => calls.filter((call) => call.command === command).map((call) => call.args);

beforeEach(() => {
  resetCore();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance"] });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = "";
  // The windows' grant has no hide: the page's own request is refused, as in the program.
  answers.set("plugin:window|hide", () => Promise.reject("window.hide not allowed"));
  answers.set("plugin:window|hold_close", null);
});

afterEach(() => {
  for (const [type, listener] of documentListeners.splice(0)) document.removeEventListener(type, listener);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("meeting detected", () => {
  const prompt = { platform: "generic", app_label: "<b>Zoom</b>", bundle_id: "x", confidence: 0.6, instance_id: 4 };

  it("shows the label as text and declines once by itself after 10 s", async () => {
    answers.set("current_meeting_prompt", prompt);
    answers.set("dismiss_meeting_prompt", null);
    await loadPage("popup");
    expect(text()).toContain("Meeting detected in <b>Zoom</b>.");
    expect(document.querySelector("b")).toBeNull();
    const card = document.querySelector(".prompt-card")!;
    expect([card.getAttribute("role"), card.getAttribute("aria-live")]).toEqual(["dialog", "polite"]);

    await vi.advanceTimersByTimeAsync(9_999);
    expect(answersOf("dismiss_meeting_prompt")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    button("Record").click();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(answersOf("dismiss_meeting_prompt")).toEqual([{ instanceId: 4, record: false }]);
    expect(console.warn).toHaveBeenCalledWith("hide popup failed", "window.hide not allowed");

    // The meeting's end still declines it.
    fakeEmit("meeting:ended", { instance_id: 3 });
    fakeEmit("meeting:ended", { instance_id: 4 });
    await vi.advanceTimersByTimeAsync(0);
    expect(answersOf("dismiss_meeting_prompt")).toEqual([
      { instanceId: 4, record: false },
      { instanceId: 4, record: false },
    ]);
  });

  it("replaces the card with a newer prompt and restarts its timer; a failed answer can be given again", async () => {
    answers.set("current_meeting_prompt", null);
    let fail = true;
    answers.set("dismiss_meeting_prompt", () => (fail ? Promise.reject("boom") : null));
    await loadPage("popup");
    expect(answersOf("plugin:window|hide")).toHaveLength(1);

    fakeEmit("meeting:detected", { ...prompt, app_label: "Zoom" });
    await vi.advanceTimersByTimeAsync(6_000);
    fakeEmit("meeting:detected", { ...prompt, app_label: "Slack", instance_id: 5 });
    // The same prompt again changes nothing.
    fakeEmit("meeting:detected", { ...prompt, app_label: "Other", instance_id: 5 });
    expect(text()).toContain("Meeting detected in Slack.");
    await vi.advanceTimersByTimeAsync(6_000);
    expect(answersOf("dismiss_meeting_prompt")).toEqual([]);

    button("Record").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(console.warn).toHaveBeenCalledWith("dismiss_meeting_prompt failed", "boom");
    expect(text()).toContain("Meeting detected in Slack.");
    fail = false;
    button("Record").click();
    button("Not now").click();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(answersOf("dismiss_meeting_prompt")).toEqual([
      { instanceId: 5, record: true },
      { instanceId: 5, record: true },
    ]);
  });
});

describe("meeting ended", () => {
  const endPrompt = { platform: "zoom", app_label: "Zoom", instance_id: 2, auto_stop_after_ms: 30_000 };

  it("counts down from 30 s and stops once when the time is up", async () => {
    answers.set("current_meeting_end_prompt", endPrompt);
    answers.set("dismiss_meeting_end_prompt", null);
    await loadPage("popup_end");
    expect(text()).toContain("Meeting ended \u2014 stop recording?");
    expect(text()).toContain("Stops in 30s");
    expect(answersOf("plugin:window|hold_close")).toEqual([{ held: true }]);

    await vi.advanceTimersByTimeAsync(29_000);
    expect(text()).toContain("Stops in 1s");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(answersOf("dismiss_meeting_end_prompt")).toEqual([{ instanceId: 2, stop: true }]);
    expect(text()).toContain("Stops in 0s");
    // The stop it caused ends the recording: nothing more is sent.
    fakeEmit("capture:stopped", {});
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(answersOf("dismiss_meeting_end_prompt")).toHaveLength(1);
    expect(answersOf("plugin:window|hold_close")).toEqual([{ held: true }, { held: false }]);
  });

  it.each([
    ["Escape", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }))],
    ["a close request", () => fakeEmit("window:close_requested", null)],
    ["a stop elsewhere", () => fakeEmit("capture:stopped", {})],
    ["Keep recording", () => button("Keep recording")?.click()],
  ])("keeps recording on %s", async (_name, act) => {
    answers.set("current_meeting_end_prompt", null);
    answers.set("dismiss_meeting_end_prompt", null);
    await loadPage("popup_end");
    // Nothing shown yet: nothing is answered.
    act();
    fakeEmit("meeting:end_prompt", { ...endPrompt, auto_stop_after_ms: 10_000 });
    expect(text()).toContain("Stops in 10s");
    act();
    act();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(answersOf("dismiss_meeting_end_prompt")).toEqual([{ instanceId: 2, stop: false }]);
  });

  it("prevents Escape's default only while a prompt waits", async () => {
    answers.set("current_meeting_end_prompt", endPrompt);
    answers.set("dismiss_meeting_end_prompt", null);
    await loadPage("popup_end");
    const first = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    document.dispatchEvent(first);
    await vi.advanceTimersByTimeAsync(0);
    const second = new KeyboardEvent("keydown", { key: "Escape", cancelable: true });
    document.dispatchEvent(second);
    expect([first.defaultPrevented, second.defaultPrevented]).toEqual([true, false]);
  });
});

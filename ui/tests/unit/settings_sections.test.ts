import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, fakeEmit, listening, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { renderLocalCalendars, renderRemoteCalendar } = await import("../../src/views/settings/calendar");
const { activityText, renderAgentAccess } = await import("../../src/views/settings/agent_access");
const { renderCapture, renderMicrophone, renderDetection } = await import("../../src/views/settings/recording");
const { meterPercent } = await import("../../src/views/settings/controls");
const { countsText, renderStorage, resultText } = await import("../../src/views/settings/storage");
const { renderDiarization, renderSmarterSearch, renderSummaries, renderTranscription } = await import(
  "../../src/views/settings/models"
);
const { renderAttribution, renderConsent, renderVoiceId, reRecordPanel } = await import("../../src/views/settings/voice");
const { renderSettings } = await import("../../src/views/settings/settings_view");
const { slots } = await import("../../src/frame/slots");
const { runCleanups } = await import("../../src/frame/state");

let box: HTMLElement;
const $ = <T extends Element = HTMLElement>(selector: string): T => box.querySelector<T>(selector)!;
const shown = (selector: string): string[] =>
  [...box.querySelectorAll<HTMLElement>(selector)].filter((node) => !node.hidden).map((node) => node.textContent?.trim() ?? "");
const sent = (command: string): Array<Record<string, unknown>> =>
  calls.filter((call) => call.command === command).map((call) => call.args);
const change = (element: HTMLInputElement | HTMLSelectElement): void => {
  element.dispatchEvent(new Event("change"));
};
const type = (input: HTMLInputElement, value: string): void => {
  input.value = value;
  input.dispatchEvent(new Event("input"));
};

beforeEach(() => {
  resetCore();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  document.body.innerHTML = `<main id="app"></main><div id="box"></div>`;
  box = document.getElementById("box")!;
});

describe("local calendars", () => {
  const settings = (calendar: Record<string, unknown>, policy = {}) => ({ calendar, managed_policy: policy });
  beforeEach(() => {
    answers.set("calendar_permission", "granted");
    answers.set("list_calendars", [
      { id: "work", title: "Work <team>" },
      { id: "home", title: "Home" },
    ]);
    answers.set("set_calendar_selection", {});
  });

  it("reads an empty selection as every calendar, saves the rest, sends the empty list for all and keeps the last box", async () => {
    answers.set("get_settings", settings({ enabled: true, calendar_ids: [] }));
    await renderLocalCalendars(box);
    const boxes = [...box.querySelectorAll<HTMLInputElement>("input[data-calendar-id]")];
    expect(boxes.map((each) => each.checked)).toEqual([true, true]);
    expect(shown("label").slice(1)).toEqual(["Work <team>", "Home"]);
    boxes[0].checked = false;
    change(boxes[0]);
    await settle();
    boxes[0].checked = true;
    change(boxes[0]);
    await settle();
    expect(sent("set_calendar_selection")).toEqual([{ calendarIds: ["home"] }, { calendarIds: [] }]);
    boxes[0].checked = false;
    change(boxes[0]);
    await settle();
    boxes[1].checked = false;
    change(boxes[1]);
    await settle();
    expect(boxes[1].checked).toBe(true);
    expect(shown("#local-calendar-status")).toEqual(["Keep at least one calendar, or turn off Use local calendars."]);
    expect(sent("set_calendar_selection")).toHaveLength(3);
  });

  it.each([
    ["a failed permission query", () => answers.delete("calendar_permission"), "Calendar context isn't available on this system."],
    ["a refused permission", () => answers.set("calendar_permission", "denied"), "Calendar access is turned off for Kelvanto."],
    ["an unasked permission", () => answers.set("calendar_permission", "not_determined"), "Kelvanto needs your permission"],
  ])("shows %s", async (_name, arrange, text) => {
    answers.set("get_settings", settings({ enabled: true }));
    arrange();
    await renderLocalCalendars(box);
    expect(box.textContent).toContain(text);
  });

  it("under the policy shows the disabled, unchecked switch and still forgets calendar data", async () => {
    answers.set("get_settings", settings({ enabled: true }, { disable_calendar_integration: true }));
    answers.set("forget_calendar_data", 1);
    await renderLocalCalendars(box);
    const toggle = $<HTMLInputElement>("#calendar-enabled");
    expect([toggle.disabled, toggle.checked, $("label.switch").textContent]).toEqual([true, false, "Use calendar context"]);
    $<HTMLButtonElement>("#calendar-forget").click();
    await settle();
    expect(shown("#calendar-forget-status")).toEqual(["Cleared calendar data from 1 note."]);
    expect(calls.some((call) => call.command === "calendar_permission")).toBe(false);
  });

  it("puts the switch back with the reason when the setter fails", async () => {
    answers.set("get_settings", settings({ enabled: false }));
    answers.set("set_calendar_enabled", () => {
      throw "settings are read-only";
    });
    await renderLocalCalendars(box);
    const toggle = $<HTMLInputElement>("#calendar-enabled");
    toggle.checked = true;
    change(toggle);
    await settle();
    expect(toggle.checked).toBe(false);
    expect(shown("#calendar-enabled-error")).toEqual(["Couldn't save — settings are read-only"]);
  });
});

describe("remote calendar", () => {
  it.each([
    [{ account_label: "ana", endpoint: "https://dav.example.com" }, "ana · https://dav.example.com"],
    [{ account_label: "", endpoint: "https://dav.example.com" }, "https://dav.example.com"],
    [{ account_label: "ana <x>" }, "ana <x>"],
    [{}, null],
  ])("describes a connected CalDAV account %j", async (record, detail) => {
    answers.set("calendar_remote_status", { managed: false, connected: true, provider: "caldav", ...record });
    answers.set("calendar_remote_calendars", []);
    answers.set("get_settings", {});
    await renderRemoteCalendar(box);
    expect(box.querySelector(".remote-connected")?.textContent).toContain("Connected to CalDAV");
    expect(box.querySelector("#remote-detail")?.textContent ?? null).toBe(detail);
  });

  it("stays empty when the core has no remote calendars", async () => {
    await renderRemoteCalendar(box);
    expect(box.innerHTML).toBe("");
  });

  it("under the policy offers only to remove a saved connection", async () => {
    answers.set("calendar_remote_status", { managed: true, connected: true, provider: "google" });
    answers.set("calendar_remote_disconnect", () => {
      throw "keychain locked";
    });
    await renderRemoteCalendar(box);
    expect(shown("button")).toEqual(["Remove saved connection"]);
    $<HTMLButtonElement>("#remote-disconnect").click();
    await settle();
    expect(shown("#remote-disconnect-error")).toEqual(["Could not disconnect: keychain locked"]);
    expect($<HTMLButtonElement>("#remote-disconnect").disabled).toBe(false);
  });

  it("connects a CalDAV server from its form and never logs the password", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const warnings = console.warn as unknown as ReturnType<typeof vi.fn>;
    answers.set("calendar_remote_status", { managed: false, connected: false, provider: null });
    let fail = true;
    answers.set("calendar_remote_connect", () => {
      if (fail) throw "calendar provider returned HTTP 401";
      answers.set("calendar_remote_status", { managed: false, connected: true, provider: "caldav", account_label: "ana" });
      return {};
    });
    answers.set("calendar_remote_calendars", [{ id: "cal-1", title: "Team" }]);
    answers.set("get_settings", { calendar: { remote: { provider: "caldav", calendar_ids: [] } } });
    await renderRemoteCalendar(box);
    expect(shown(".remote-providers span")).toEqual(["Google Calendar", "Outlook Calendar", "CalDAV"]);
    box.querySelector<HTMLButtonElement>('[data-connect="caldav"]')!.click();
    expect($("#caldav-form").hidden).toBe(false);
    const submit = $<HTMLButtonElement>("#caldav-connect");
    type($("#caldav-server"), "  https://dav.example.com/  ");
    type($("#caldav-username"), "   ");
    type($("#caldav-password"), " secret ");
    expect(submit.disabled).toBe(true);
    type($("#caldav-username"), " ana ");
    expect(submit.disabled).toBe(false);
    $<HTMLFormElement>("#caldav-form").requestSubmit();
    await settle();
    expect(shown("#remote-error")).toEqual(["Could not connect: calendar provider returned HTTP 401"]);
    expect(submit.disabled).toBe(false);
    fail = false;
    $<HTMLFormElement>("#caldav-form").requestSubmit();
    await settle();
    expect(sent("calendar_remote_connect")[1]).toEqual({
      provider: "caldav",
      endpoint: "https://dav.example.com/",
      username: "ana",
      password: " secret ",
    });
    expect(box.querySelector(".remote-connected")?.textContent).toContain("Connected to CalDAV");
    const logged = JSON.stringify([...warnings.mock.calls, ...errors.mock.calls]);
    expect(logged).not.toContain("secret");
  });

  it("lists the account's calendars and saves exactly the checked ones", async () => {
    answers.set("calendar_remote_status", { managed: false, connected: true, provider: "google" });
    answers.set("calendar_remote_calendars", [
      { id: "a", title: "Primary" },
      { id: "b", title: "Holidays <de>" },
    ]);
    answers.set("get_settings", { calendar: { remote: { provider: "google", calendar_ids: [] } } });
    answers.set("set_remote_calendar_selection", null);
    await renderRemoteCalendar(box);
    const boxes = [...box.querySelectorAll<HTMLInputElement>("#remote-calendar-panel input")];
    // A new connection reads no calendar until one is chosen.
    expect(boxes.map((each) => each.checked)).toEqual([false, false]);
    expect(box.querySelector("#remote-calendar-panel")!.textContent).toContain("Holidays <de>");
    boxes[1].checked = true;
    change(boxes[1]);
    await settle();
    boxes[0].checked = true;
    change(boxes[0]);
    await settle();
    expect(sent("set_remote_calendar_selection")).toEqual([{ calendarIds: ["b"] }, { calendarIds: ["a", "b"] }]);
    answers.set("set_remote_calendar_selection", () => {
      throw "No remote calendar is connected.";
    });
    boxes[0].checked = false;
    change(boxes[0]);
    await settle();
    expect(boxes[0].checked).toBe(true);
    expect(shown("#remote-calendar-status")).toEqual(["Could not save: No remote calendar is connected."]);
  });
});

describe("agent access", () => {
  it.each([
    [{ kind: "connected", client_name: "" }, "an unnamed tool connected"],
    [{ kind: "tool_call", client_name: "Cli <x>", tool: "search", ok: true, result_count: 1 }, "Cli &lt;x&gt; ran <code>search</code> — found 1 result"],
    [{ kind: "tool_call", client_name: "Cli", tool: "", ok: true, result_count: 3 }, "Cli ran a query — found 3 results"],
    [{ kind: "tool_call", client_name: "Cli", tool: "list", ok: true, result_count: null }, "Cli ran <code>list</code> — succeeded"],
    [{ kind: "tool_call", client_name: "Cli", tool: "x", ok: false, error_class: "policy_denied" }, "Cli ran <code>x</code> — failed (policy denied)"],
    [{ kind: "tool_call", client_name: "Cli", tool: "x", ok: false, error_class: "" }, "Cli ran <code>x</code> — failed"],
  ])("words %j", (entry, text) => {
    expect(activityText({ at: "2026-01-01T00:00:00Z", ...entry })).toBe(text);
  });

  const config = { json_config: "{}", command_line: "kelvanto-mcp-server", claude_code_command: "claude mcp add" };

  it("with access off hides the panel and reads no activity", async () => {
    answers.set("get_settings", { agent_access: { enabled: false }, managed_policy: {} });
    answers.set("get_agent_access_client_config", config);
    await renderAgentAccess(box);
    expect($("#agent-panel").hidden).toBe(true);
    expect(shown("#agent-access-pill")).toEqual(["Off"]);
    expect(calls.some((call) => call.command === "get_agent_access_activity")).toBe(false);
  });

  it("shows the first 20 of 35 entries, the managed pill, and a noop preview with only Close", async () => {
    answers.set("get_settings", { agent_access: { enabled: true }, managed_policy: { force_agent_read_only: true } });
    answers.set("get_agent_access_client_config", config);
    answers.set("detect_agent_tools", [
      { id: "claude", name: "Claude <Desktop>", detected: true, mechanism: "Edits its config.", supports_disconnect: true },
      { id: "zed", name: "Zed", detected: false, mechanism: "", supports_disconnect: false },
    ]);
    answers.set(
      "get_agent_access_activity",
      Array.from({ length: 35 }, (_, i) => ({ at: "2026-01-01T00:00:00Z", kind: "connected", client_name: `tool ${i}` })),
    );
    answers.set("preview_agent_connect", { tool_name: "Claude", message: "Already connected.", action: "noop", blocked: false });
    await renderAgentAccess(box);
    expect(shown("#agent-access-pill")).toEqual(["On · read-only · managed"]);
    expect(box.querySelectorAll(".activity li")).toHaveLength(20);
    expect(shown(".agent-card strong")).toEqual(["Claude <Desktop>"]);
    box.querySelector<HTMLButtonElement>('[data-auto-connect="claude"]')!.click();
    await settle();
    const dialog = document.getElementById("agent-connect-dialog")!;
    expect(dialog.querySelector(".dialog__title")!.textContent).toBe("Connect Claude");
    expect([...dialog.querySelectorAll("button")].map((button) => button.textContent)).toEqual(["Close"]);
  });

  it("reports a blocked apply by its message and renders again", async () => {
    answers.set("get_settings", { agent_access: { enabled: true }, managed_policy: {} });
    answers.set("get_agent_access_client_config", config);
    answers.set("detect_agent_tools", [{ id: "cursor", name: "Cursor", detected: true, mechanism: "M.", supports_disconnect: true }]);
    answers.set("get_agent_access_activity", []);
    answers.set("preview_agent_disconnect", { tool_name: "Cursor", message: "Removes the entry.", target: "~/.cursor/mcp.json", preview: "- kelvanto", action: "remove" });
    answers.set("apply_agent_disconnect", { blocked: true, message: "", tool_name: "Cursor" });
    await renderAgentAccess(box);
    expect(shown("#agent-activity")).toEqual(["No activity yet — nothing has connected."]);
    box.querySelector<HTMLButtonElement>('[data-disconnect-tool="cursor"]')!.click();
    await settle();
    const dialog = document.getElementById("agent-connect-dialog")!;
    expect(dialog.textContent).toContain("In ~/.cursor/mcp.json");
    const renders = sent("get_settings").length;
    [...dialog.querySelectorAll("button")].find((button) => button.textContent === "Disconnect")!.click();
    await settle();
    expect(document.getElementById("toast-host")!.textContent).toBe("Nothing was changed.");
    expect(sent("get_settings").length).toBe(renders + 1);
  });
});

describe("recording sections", () => {
  it.each([
    [-75, "0.0"],
    [-60, "0.0"],
    [-30, "50.0"],
    [0, "100.0"],
    [3, "100.0"],
  ])("fills the meter for %d dB with %s%%", (db, fill) => {
    expect(meterPercent(db)).toBe(fill);
  });

  it.each([
    ["denied", "System audio needs Screen Recording access.", false],
    ["not_applicable", "System audio capture isn't supported on this OS version.", true],
    ["granted", null, false],
  ])("for the permission %s shows its notice", async (permission, notice, disabled) => {
    answers.set("get_settings", { system_audio_enabled: false });
    answers.set("system_audio_permission", permission);
    await renderCapture(box);
    expect(box.querySelector("#capture-notice")?.textContent?.slice(0, notice?.length) ?? null).toBe(notice);
    expect($<HTMLInputElement>("#system-audio").disabled).toBe(disabled);
  });

  it("keeps system audio on and adds the notice when Screen Recording access is denied", async () => {
    answers.set("get_settings", { system_audio_enabled: false });
    answers.set("system_audio_permission", "unknown");
    answers.set("set_system_audio_enabled", {});
    await renderCapture(box);
    answers.set("system_audio_permission", "denied");
    const toggle = $<HTMLInputElement>("#system-audio");
    toggle.checked = true;
    change(toggle);
    await settle();
    expect($<HTMLInputElement>("#system-audio").checked).toBe(true);
    expect(box.querySelector("#capture-notice")).not.toBeNull();
  });

  it("shows an unplugged pinned device as not connected, and the short help without a default", async () => {
    answers.set("list_input_devices", [{ id: "usb", label: "USB <Mic>", is_default: false }]);
    answers.set("get_settings", { mic_device_id: "gone" });
    await renderMicrophone(box);
    expect(box.querySelector("#mic-missing")!.textContent).toContain('microphone "gone" isn\'t connected');
    const select = $<HTMLSelectElement>("#mic-device");
    expect([...select.options].map((option) => [option.text, option.selected])).toEqual([
      ["Automatic — follow my device", false],
      ["gone (not connected)", true],
      ["USB <Mic>", false],
    ]);
    expect(box.textContent).toContain("“Automatic” records from your device’s current input device. Choose a specific device to pin it.");
  });

  it("runs a microphone test to the core's end, ignoring another test's events, and stops it on leaving", async () => {
    answers.set("list_input_devices", [{ id: "a", label: "Desk", is_default: true }]);
    answers.set("get_settings", { mic_device_id: null });
    answers.set("start_mic_test", { token: "t1", max_duration_ms: 10000, active_device: "Desk", fell_back_to_default: false });
    answers.set("stop_mic_test", null);
    await renderMicrophone(box);
    $<HTMLButtonElement>("#mic-test").click();
    await settle();
    expect(sent("start_mic_test")).toEqual([{ deviceId: null }]);
    expect($("#mic-test").textContent).toBe("Stop test");
    fakeEmit("mic_test:level", { token: "other", rms_db: 0, peak_db: 0 });
    expect($(".level-meter__fill").style.width).toBe("0%");
    fakeEmit("mic_test:level", { token: "t1", rms_db: -30, peak_db: -15 });
    expect([$(".level-meter__fill").style.width, $(".level-meter__peak").style.left]).toEqual(["50.0%", "75.0%"]);
    fakeEmit("mic_test:stopped", { token: "other", elapsed_ms: 1 });
    expect($("#mic-test").textContent).toBe("Stop test");
    fakeEmit("mic_test:stopped", { token: "t1", elapsed_ms: 10000 });
    expect([$("#mic-test").textContent, $("#mic-test-status").textContent]).toEqual(["Test microphone", "Stopped after 10.0 s."]);
    expect(listening("mic_test:level")).toBe(0);
    $<HTMLButtonElement>("#mic-test").click();
    await settle();
    runCleanups();
    await settle();
    expect(sent("stop_mic_test")).toHaveLength(2);
  });

  it("returns the device list to the stored device when saving the choice fails", async () => {
    answers.set("list_input_devices", [
      { id: "a", label: "Desk", is_default: true },
      { id: "b", label: "USB", is_default: false },
    ]);
    answers.set("get_settings", { mic_device_id: "a" });
    answers.set("set_mic_device", () => {
      throw "device busy";
    });
    await renderMicrophone(box);
    const select = $<HTMLSelectElement>("#mic-device");
    select.value = "b";
    change(select);
    await settle();
    expect([select.value, select.disabled]).toEqual(["a", false]);
    expect($("#mic-test-status").textContent).toBe("Could not save selection: device busy");
  });

  it("puts a detection switch back and says why when saving fails", async () => {
    answers.set("get_settings", { detection_enabled: true, auto_stop_on_meeting_end: false });
    answers.set("set_auto_stop_on_meeting_end", () => {
      throw "disk full";
    });
    await renderDetection(box);
    const toggle = $<HTMLInputElement>("#auto-stop");
    toggle.checked = true;
    change(toggle);
    await settle();
    expect([toggle.checked, toggle.disabled]).toEqual([false, false]);
    expect(shown("#auto-stop-error")).toEqual(["Couldn't save — disk full"]);
  });
});

describe("storage", () => {
  it.each([
    [{ meetings: 3, contacts: 1 }, "3 meetings and 1 person"],
    [{ meetings: 1, contacts: 0 }, "1 meeting"],
    [{ meetings: 0, contacts: 2 }, "2 people"],
    [{ meetings: 0, contacts: 0 }, "no meetings or people"],
  ])("counts %j as %s", (counts, text) => {
    expect(countsText(counts)).toBe(text);
  });

  it.each([
    [{ now_showing: { meetings: 2 }, migrated: null }, "Switched folders — now showing 2 meetings."],
    [
      { now_showing: { meetings: 1 }, migrated: { moved: 1, renamed_on_collision: 2 } },
      "Moved 1 file and switched folders — now showing 1 meeting. 2 name-clashing files were kept side-by-side instead of overwriting.",
    ],
    [
      { now_showing: { contacts: 1 }, migrated: { moved: 4, renamed_on_collision: 1 } },
      "Moved 4 files and switched folders — now showing 1 person. 1 name-clashing file was kept side-by-side instead of overwriting.",
    ],
  ])("words the result %j", (result, text) => {
    expect(resultText(result as never)).toBe(text);
  });

  it.each([
    [{ same_folder: true, current_content: { meetings: 4 }, target_content: {} }, "That's already your data folder.", []],
    [{ same_folder: false, current_content: {}, target_content: {} }, "Switched folders — now showing no meetings or people.", [{ path: null, migrate: "keep_separate" }]],
  ])("saves an empty field as the default folder without a dialog: %j", async (plan, status, applied) => {
    answers.set("get_settings", { transcript_folder: null, storage: { effective_vault_root: "/v", default_vault_root: "/d" } });
    answers.set("capture_status", { state: "idle" });
    answers.set("plan_transcript_folder_change", plan);
    answers.set("apply_transcript_folder_change", { now_showing: {}, migrated: null });
    await renderStorage(box);
    $<HTMLButtonElement>("#storage-save").click();
    await settle();
    expect(sent("plan_transcript_folder_change")).toEqual([{ path: null }]);
    expect(sent("apply_transcript_folder_change")).toEqual(applied);
    expect(document.getElementById("storage-move-dialog")).toBeNull();
    expect($("#storage-status").textContent).toBe(status);
  });

  it("keeps following recordings when an earlier drawing of the page answers late", async () => {
    answers.set("get_settings", { transcript_folder: null, storage: {} });
    await renderStorage(box);
    const stale = document.createElement("div");
    await renderStorage(stale);
    expect(listening("capture:started")).toBe(1);
    answers.set("capture_status", { state: "recording" });
    fakeEmit("capture:started", null);
    await settle();
    expect(box.querySelector("#storage-locked")).not.toBeNull();
  });

  it("describes both folders in the move dialog", async () => {
    answers.set("get_settings", { transcript_folder: null, storage: {} });
    answers.set("plan_transcript_folder_change", {
      same_folder: false,
      current_content: { meetings: 1, contacts: 0 },
      target_content: { meetings: 3, contacts: 1 },
    });
    await renderStorage(box);
    $<HTMLInputElement>("#storage-folder").value = "/new";
    $<HTMLButtonElement>("#storage-save").click();
    await settle();
    const dialog = document.getElementById("storage-move-dialog")!;
    expect(dialog.textContent).toContain("Your current folder has 1 meeting.");
    expect(dialog.textContent).toContain("The new folder already contains 3 meetings and 1 person — these will show up");
  });
});

describe("engine sections", () => {
  const provider = (extra: Record<string, unknown>) => ({
    id: "local-whisper",
    display_name: "Whisper",
    summary: "On device.",
    coming_soon: false,
    readiness: { state: "ready" },
    config_schema: {
      fields: [
        { key: "model", label: "Model", help: "", required: false, kind: { kind: "model_choice", options: [{ key: "base", label: "Base" }, { key: "large", label: "Large" }], default: "large" } },
      ],
    },
    ...extra,
  });

  it("keeps a provider form's typed values and says why when saving fails", async () => {
    answers.set("list_transcription_providers", { selected: "local-whisper", providers: [provider({})] });
    answers.set("get_settings", {});
    answers.set("set_transcription_provider_config", () => {
      throw "settings write failed";
    });
    await renderTranscription(box);
    const select = box.querySelector<HTMLSelectElement>("form select")!;
    select.value = "base";
    box.querySelector<HTMLFormElement>("form")!.requestSubmit();
    await settle();
    expect(sent("set_transcription_provider_config")).toEqual([{ providerId: "local-whisper", config: { model: "base" } }]);
    expect(select.value).toBe("base");
    const button = $<HTMLButtonElement>("#provider-save-local-whisper");
    expect([button.textContent, button.disabled]).toEqual(["Save", false]);
    expect(shown("#provider-save-local-whisper-error")).toEqual(["Couldn't save — settings write failed"]);
  });

  it("draws a coming-soon provider disabled and without a form, and an unknown stored model as the default", async () => {
    answers.set("list_transcription_providers", {
      selected: "cloud",
      providers: [provider({}), provider({ id: "cloud", display_name: "Cloud", coming_soon: true })],
    });
    answers.set("get_settings", { transcription: { configs: { "local-whisper": { model: "tiny" } } } });
    await renderTranscription(box);
    const radios = [...box.querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(radios.map((radio) => [radio.checked, radio.disabled])).toEqual([
      [false, false],
      [false, true],
    ]);
    expect(box.querySelectorAll("form")).toHaveLength(1);
    expect(box.querySelector<HTMLSelectElement>("form select")!.value).toBe("large");
    expect(shown("strong")).toEqual(["Standard", "Cloud"]);
  });

  it("moves the download bar only for its own model key, and offers a retry after a failure", async () => {
    answers.set("list_transcription_providers", {
      selected: "local-whisper",
      providers: [provider({ readiness: { state: "needs_model", hint: "Fetch it.", key: "large" } })],
    });
    answers.set("get_settings", {});
    answers.set("accept_model_download_disclosure", null);
    let finish: (error: unknown) => void = () => {};
    answers.set("download_default_model", () => new Promise((_resolve, reject) => (finish = reject)));
    await renderTranscription(box);
    box.querySelector<HTMLButtonElement>("[data-download-model]")!.click();
    await settle();
    fakeEmit("model:download_progress", { key: "base", downloaded_bytes: 5, total_bytes: 10 });
    expect(box.querySelector<HTMLElement>(".model-progress__fill")!.style.width).toBe("");
    fakeEmit("model:download_progress", { key: "large", downloaded_bytes: 5_000_000, total_bytes: 10_000_000 });
    expect(box.querySelector<HTMLElement>(".model-progress__fill")!.style.width).toBe("50%");
    finish("download: connection reset");
    await settle();
    const button = box.querySelector<HTMLButtonElement>("[data-download-model]")!;
    expect([button.textContent, button.disabled]).toEqual(["Retry download", false]);
    expect(box.querySelector("[data-download-text]")!.textContent).toBe("Download failed: connection reset");
    expect(sent("download_default_model")).toEqual([{ key: "large" }]);
  });

  it("counts a speaker-model download without a total in whole megabytes", async () => {
    answers.set("diarization_status", { enabled: true, models_present: false, missing_models: [{ approx_size_mb: 6 }, { approx_size_mb: 27 }] });
    answers.set("download_diarization_models", () => new Promise(() => {}));
    await renderDiarization(box);
    expect(box.textContent).toContain("finishing a one-time download (~33 MB)");
    $<HTMLButtonElement>("#diarization-finish").click();
    await settle();
    fakeEmit("diarize:download_progress", { downloaded_bytes: 12_500_000, total_bytes: null });
    expect($("#diarization-status").textContent).toBe("Downloading… 12 MB");
  });

  it.each([
    ["decline", [{ accepted: false }]],
    ["cancel", []],
  ])("smarter search: answering %s leaves the switch off", async (answer, optins) => {
    answers.set("get_settings", { semantic_search_available: true, semantic_search_enabled: false });
    answers.set("semantic_search_optin_state", { model_present: false });
    answers.set("set_semantic_search_optin", {});
    const consent = vi.spyOn(slots, "semanticSearchConsent").mockResolvedValue(answer as "decline" | "cancel");
    box.innerHTML = `<section hidden><div id="inner"></div></section>`;
    const inner = box.querySelector<HTMLElement>("#inner")!;
    await renderSmarterSearch(inner);
    expect(box.querySelector("section")!.hidden).toBe(false);
    const toggle = inner.querySelector<HTMLInputElement>("#semantic-enabled")!;
    toggle.checked = true;
    change(toggle);
    await settle();
    expect(consent).toHaveBeenCalledWith({ model_present: false });
    expect([toggle.checked, toggle.disabled]).toEqual([false, false]);
    expect(sent("set_semantic_search_optin")).toEqual(optins);
  });

  it.each([
    ["a download and the switch on", () => null, "Smarter search is on. Rebuild the index to cover older notes.", true],
    [
      "a failed download",
      () => {
        throw "hash mismatch for embed.gguf";
      },
      "Couldn't turn on smarter search: hash mismatch for embed.gguf",
      false,
    ],
  ])("smarter search: accepting runs %s", async (_name, download, status, on) => {
    answers.set("get_settings", { semantic_search_available: true, semantic_search_enabled: false });
    answers.set("semantic_search_optin_state", { model_present: false });
    answers.set("set_semantic_search_optin", {});
    answers.set("download_semantic_search_model", download);
    answers.set("set_semantic_search_enabled", {});
    vi.spyOn(slots, "semanticSearchConsent").mockResolvedValue("accept");
    box.innerHTML = `<section><div id="inner"></div></section>`;
    await renderSmarterSearch(box.querySelector<HTMLElement>("#inner")!);
    const toggle = $<HTMLInputElement>("#semantic-enabled");
    toggle.checked = true;
    change(toggle);
    await settle();
    expect([toggle.checked, toggle.disabled, $<HTMLButtonElement>("#semantic-rebuild").disabled]).toEqual([on, false, false]);
    expect($("#semantic-status").textContent).toBe(status);
    expect($("#semantic-bar").hidden).toBe(true);
    expect(listening("semantic:download_progress")).toBe(0);
  });

  it("shows the core's reason when it refuses a rebuild, and the button works again", async () => {
    answers.set("get_settings", { semantic_search_available: true, semantic_search_enabled: true });
    answers.set("reindex_embeddings", { started: false, reason: "Semantic search is off." });
    box.innerHTML = `<section><div id="inner"></div></section>`;
    await renderSmarterSearch(box.querySelector<HTMLElement>("#inner")!);
    $<HTMLButtonElement>("#semantic-rebuild").click();
    await settle();
    expect([$("#semantic-status").textContent, $<HTMLButtonElement>("#semantic-rebuild").disabled]).toEqual([
      "Semantic search is off.",
      false,
    ]);
    expect(listening("reindex:done")).toBe(0);
  });

  it.each([
    [{ cpu_supported: false, engine_available: true, model_present: false }, "On-device summaries and Ask need a newer processor", true, false],
    [{ cpu_supported: true, engine_available: false, model_present: false }, "Meeting summaries and Ask need the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include", true, false],
    [{ cpu_supported: true, engine_available: true, model_present: false }, "Needs a one-time download of Qwen <3.5> (~2600 MB) before it can run.", false, true],
    [{ cpu_supported: true, engine_available: true, model_present: true }, null, false, false],
  ])("meeting summaries for %j", async (status, hint, disabled, offer) => {
    answers.set("summarizer_status", { enabled: true, display_name: "Qwen <3.5>", approx_size_mb: 2600, ...status });
    await renderSummaries(box);
    expect(box.querySelector("#summaries-hint")?.textContent?.slice(0, hint?.length) ?? null).toBe(hint);
    expect($<HTMLInputElement>("#summaries-enabled").disabled).toBe(disabled);
    expect(box.querySelector("#summaries-download")?.textContent ?? null).toBe(offer ? "Download model (~2600 MB)" : null);
  });

  it("smarter search stays hidden while the core does not offer it", async () => {
    answers.set("get_settings", { semantic_search_available: false });
    box.innerHTML = `<section><div id="inner"></div></section>`;
    await renderSmarterSearch(box.querySelector<HTMLElement>("#inner")!);
    expect(box.querySelector("section")!.hidden).toBe(true);
  });
});

describe("voice sections", () => {
  it("sends a threshold as typed and shows what the core stored; a failure keeps the typed text", async () => {
    answers.set("get_settings", { auto_attribution_enabled: true, auto_attribution_tau_abs: 0.8, auto_attribution_tau_margin: 0.1 });
    answers.set("set_auto_attribution_tau_abs", { auto_attribution_tau_abs: 0.99 });
    answers.set("set_auto_attribution_tau_margin", () => {
      throw "settings write failed";
    });
    await renderAttribution(box);
    const abs = $<HTMLInputElement>("#tau-abs");
    abs.value = "1.5";
    change(abs);
    await settle();
    expect(sent("set_auto_attribution_tau_abs")).toEqual([{ value: 1.5 }]);
    expect(abs.value).toBe("0.99");
    const margin = $<HTMLInputElement>("#tau-margin");
    margin.value = "0.3";
    change(margin);
    await settle();
    expect([margin.value, margin.disabled]).toEqual(["0.3", false]);
    expect(shown("#tau-margin-error")).toEqual(["Couldn't save — settings write failed"]);
  });

  it("draws consent rows with dashes, an unknown document by its id, and disables exports without rows", async () => {
    answers.set("list_consent_events", [
      { display_name: "Ana <A>", is_self: true, basis: "reenroll", source_note_id: null, duration_ms: null, created_at: "2026-01-01T10:00:00Z" },
      { display_name: "Bo", is_self: false, basis: "odd_basis", source_note_id: "01N", duration_ms: 4200, created_at: "2026-01-01T10:00:00Z" },
      { display_name: "Cy", is_self: false, basis: "odd_basis", source_note_id: "01GONE", duration_ms: 1000, created_at: "2026-01-01T10:00:00Z" },
    ]);
    // The meeting is named by its title; one no longer in the vault keeps its id.
    answers.set("list_notes", [{ id: "01N", title: "Pricing sync" }]);
    answers.set("contract_acceptance_status", [
      { accepted_at: 1, doc_versions: [] },
      { accepted_at: 1767261600, doc_versions: [{ id: "tos", version: "1" }, { id: "cookies", version: "2" }] },
    ]);
    await renderConsent(box);
    const rows = [...box.querySelectorAll("tbody tr")].map((row) => [...row.querySelectorAll("td")].slice(1).map((cell) => cell.textContent));
    expect(rows).toEqual([
      ["Ana <A> (you)", "Re-enrollment", "—", "—"],
      ["Bo", "odd_basis", "Pricing sync", "4.2s"],
      ["Cy", "odd_basis", "01GONE", "1.0s"],
    ]);
    expect(box.querySelector("tbody a")?.getAttribute("href")).toBe("#/notes/01N");
    expect(shown("#terms-acceptance li")).toEqual(["Terms of Service & EULA v1", "cookies v2"]);
    answers.set("list_consent_events", []);
    await renderConsent(box);
    expect([...box.querySelectorAll<HTMLButtonElement>("[data-export]")].map((button) => button.disabled)).toEqual([true, true]);
  });

  it("follows the enrollment's voiced seconds, saves without cancelling, and cancels when the panel closes", async () => {
    answers.set("list_voices", []);
    answers.set("enrollment_phrase", "Read <this>.");
    answers.set("start_self_enrollment", { token: "e1", active_device: "Desk", fell_back_to_default: true });
    answers.set("cancel_self_enrollment", null);
    answers.set("finish_self_enrollment", { speaker_id: 1, name: "Me" });
    await renderVoiceId(box);
    $<HTMLButtonElement>("#enroll-toggle").click();
    await settle();
    expect($(".enroll__phrase").textContent).toBe("Read <this>.");
    const record = box.querySelector<HTMLButtonElement>("[data-enroll-record]")!;
    record.click();
    await settle();
    const status = box.querySelector("[data-enroll-status]")!;
    expect(status.textContent).toBe("Recording on Desk (your selected mic wasn't available)…");
    fakeEmit("self_enroll:level", { token: "e1", rms_db: -30, voiced_secs: 2.9 });
    expect(status.textContent).toBe("Keep reading… 2s");
    fakeEmit("self_enroll:level", { token: "e1", rms_db: -30, voiced_secs: 3.2 });
    expect(status.textContent).toBe("Sounding good — 3s. Tap “Stop & save” when you're done.");
    record.click();
    await settle();
    expect(sent("finish_self_enrollment")).toEqual([{ name: "Me" }]);
    expect(sent("cancel_self_enrollment")).toEqual([]);

    $<HTMLButtonElement>("#enroll-toggle").click();
    await settle();
    box.querySelector<HTMLButtonElement>("[data-enroll-record]")!.click();
    await settle();
    $<HTMLButtonElement>("#enroll-toggle").click();
    await settle();
    expect(sent("cancel_self_enrollment")).toHaveLength(1);
    expect(listening("self_enroll:level")).toBe(0);
  });
});

describe("the contact page's re-recording panel", () => {
  it("re-records one voice without a name field, and its cancel routine ends a running take", async () => {
    answers.set("enrollment_phrase", () => {
      throw "no phrase";
    });
    answers.set("start_self_enrollment", { token: "r1", active_device: "Desk", fell_back_to_default: false });
    answers.set("finish_reenroll", { speaker_id: 7, name: "Ana" });
    answers.set("cancel_self_enrollment", null);
    const done = vi.fn();
    reRecordPanel(box, 7, done);
    await settle();
    expect(box.querySelector("#enroll-name")).toBeNull();
    expect($(".enroll__phrase").textContent).toBe("Please read this sentence aloud in a normal speaking voice.");
    const record = $<HTMLButtonElement>("[data-enroll-record]");
    record.click();
    await settle();
    record.click();
    await settle();
    expect(sent("finish_reenroll")).toEqual([{ speakerId: 7 }]);
    expect([box.querySelector("[data-enroll-status]")!.textContent, done.mock.calls.length]).toEqual(["Re-recorded Ana.", 1]);
    // A second panel's running take is what the routine cancels.
    const again = reRecordPanel(box, 7, done);
    await settle();
    $<HTMLButtonElement>("[data-enroll-record]").click();
    await settle();
    again();
    expect(sent("cancel_self_enrollment")).toHaveLength(1);
  });
});

describe("the people list", () => {
  it("carries the erase-all-voice-data block, which asks twice and tells a failure", async () => {
    const { renderPeopleList } = await import("../../src/views/people");
    answers.set("list_contacts", []);
    answers.set("wipe_all_voice_data", () => {
      throw "database locked";
    });
    window.location.hash = "#/contacts";
    await renderPeopleList();
    await settle();
    const slot = document.getElementById("erase-voice-slot")!;
    slot.querySelector<HTMLButtonElement>("[data-erase-start]")!.click();
    expect(slot.querySelector<HTMLElement>("[data-erase-strip]")!.hidden).toBe(false);
    slot.querySelector<HTMLButtonElement>("[data-erase-confirm]")!.click();
    await settle();
    expect(slot.querySelector("[data-erase-error]")!.textContent).toBe("Erase failed: database locked");
    expect(slot.querySelector("[data-erase-confirm]")!.textContent).toBe("Erase everything");
  });
});

describe("the settings page", () => {
  it("keeps Loading… for a section whose command never answers and wires the copies only once all settled", async () => {
    answers.set("get_settings", {});
    answers.set("list_input_devices", () => new Promise(() => {}));
    void renderSettings();
    await settle();
    expect(document.querySelector("#settings-microphone")!.textContent).toBe("Loading…");
    expect(document.querySelector("#settings-view")!.hasAttribute("data-settled")).toBe(false);
    // Absent commands give their Part's line.
    expect(document.querySelector("#settings-consent")!.textContent).toBe(
      "Could not read voice consent records: Command list_consent_events not found",
    );
  });

  it("answers an absent update command with its line, and a second check replaces the install button", async () => {
    await renderSettings();
    const check = document.querySelector<HTMLButtonElement>("#update-check")!;
    check.click();
    await settle();
    expect(document.querySelector("#update-status")!.textContent).toBe("Update check failed: Command check_for_update not found");
    answers.set("check_for_update", { version: "2.0", notes: "Fixes." });
    check.click();
    await settle();
    check.click();
    await settle();
    expect(document.querySelector("#update-status")!.textContent).toBe("Version 2.0 is available. Fixes.");
    expect(document.querySelectorAll("#update-install")).toHaveLength(1);
  });
});

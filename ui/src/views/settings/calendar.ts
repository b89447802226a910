// The Calendar section: the local calendars with their selection, forgetting calendar data, and the one remote
// calendar account with the choice of its calendars.
import { invoke } from "../../bridge";
import { errorText, icon, logFailure } from "../../frame/ui_helpers";
import {
  asList,
  esc,
  getSettings,
  readFailure,
  setStatus,
  SettingsRecord,
  statusMarkup,
  switchMarkup,
  wireSwitch,
} from "./controls";

interface Calendar {
  id: string;
  title: string;
}

interface CalendarSettings {
  enabled?: boolean;
  calendar_ids?: string[];
  remote?: { provider?: string; calendar_ids?: string[] };
}

interface RemoteStatus {
  managed?: boolean;
  connected?: boolean;
  provider?: string | null;
  account_label?: string;
  endpoint?: string;
}

export const REMOTE_PROVIDERS = [
  { id: "google", label: "Google Calendar", icon: "calendar-days" },
  { id: "microsoft", label: "Outlook Calendar", icon: "calendar-days" },
  { id: "caldav", label: "CalDAV", icon: "link" },
];

export const providerLabel = (id: string | null | undefined): string =>
  REMOTE_PROVIDERS.find((provider) => provider.id === id)?.label ?? "calendar";

const KEEP_ONE = "Keep at least one calendar, or turn off Use local calendars.";

function forgetMarkup(text: string): string {
  return `<div class="calendar-forget"><button type="button" class="button" id="calendar-forget">Forget calendar data</button><p class="muted">${text}</p>${statusMarkup(
    "calendar-forget-status",
  )}</div>`;
}

function wireForget(container: HTMLElement): void {
  const button = container.querySelector<HTMLButtonElement>("#calendar-forget")!;
  const status = container.querySelector<HTMLElement>("#calendar-forget-status");
  button.addEventListener("click", async () => {
    const label = button.textContent;
    button.disabled = true;
    button.textContent = "Clearing…";
    try {
      const changed = Number(await invoke("forget_calendar_data")) || 0;
      setStatus(
        status,
        changed > 0
          ? `Cleared calendar data from ${changed} ${changed === 1 ? "note" : "notes"}.`
          : "No calendar data to clear.",
      );
    } catch (error) {
      setStatus(status, `Could not clear: ${errorText(error)}`);
    }
    button.textContent = label;
    button.disabled = false;
  });
}

// One check box per calendar, in the listed order.
function calendarChoices(prefix: string, calendars: Calendar[], checked: (id: string) => boolean): string {
  return `<ul class="calendar-list">${calendars
    .map(
      (calendar, index) =>
        `<li><label><input type="checkbox" id="${prefix}-${index}" data-calendar-id="${esc(calendar.id)}"${
          checked(calendar.id) ? " checked" : ""
        }> ${esc(calendar.title)}</label></li>`,
    )
    .join("")}</ul>`;
}

async function fillLocalCalendars(panel: HTMLElement, permission: string, selection: string[]): Promise<void> {
  if (permission === "not_determined") {
    panel.innerHTML = `<p>Kelvanto needs your permission to read your local calendars.</p><button type="button" class="button" id="calendar-allow">Allow calendar access</button>`;
    return;
  }
  if (permission === "denied") {
    panel.innerHTML = `<p>Calendar access is turned off for Kelvanto. Open System Settings → Privacy &amp; Security → Calendars and enable Kelvanto, then come back.</p>`;
    return;
  }
  let calendars: Calendar[];
  try {
    calendars = asList<Calendar>(await invoke("list_calendars"));
  } catch (error) {
    panel.innerHTML = `<p class="muted">Could not list calendars: ${esc(errorText(error))}</p>`;
    return;
  }
  if (calendars.length === 0) {
    panel.innerHTML = `<p class="muted">No local calendars found.</p>`;
    return;
  }
  panel.innerHTML = `<p>Choose the calendars Kelvanto may read:</p>${calendarChoices(
    "local-calendar",
    calendars,
    (id) => selection.length === 0 || selection.includes(id),
  )}${statusMarkup("local-calendar-status")}`;
  const status = panel.querySelector<HTMLElement>("#local-calendar-status");
  const boxes = [...panel.querySelectorAll<HTMLInputElement>("input[data-calendar-id]")];
  for (const box of boxes) {
    box.addEventListener("change", async () => {
      const ids = boxes.filter((each) => each.checked).map((each) => each.dataset.calendarId!);
      // An empty selection means every calendar to the core, so the last box cannot be unchecked.
      if (ids.length === 0) {
        box.checked = true;
        setStatus(status, KEEP_ONE);
        return;
      }
      try {
        await invoke("set_calendar_selection", { calendarIds: ids.length === boxes.length ? [] : ids });
        setStatus(status, "Saved.");
      } catch (error) {
        setStatus(status, `Could not save: ${errorText(error)}`);
      }
    });
  }
}

export async function renderLocalCalendars(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read settings", error);
    return;
  }
  if (settings.managed_policy?.disable_calendar_integration === true) {
    container.innerHTML = `${switchMarkup({
      id: "calendar-enabled",
      label: "Use calendar context",
      checked: false,
      disabled: true,
    })}<p class="muted" id="calendar-managed">Calendar integration is turned off by your organization.</p>${forgetMarkup(
      "Removes calendar details already added to your notes.",
    )}`;
    wireForget(container);
    return;
  }
  let permission = "unsupported";
  try {
    permission = String(await invoke("calendar_permission"));
  } catch (error) {
    logFailure("calendar_permission", error);
  }
  if (permission === "unsupported") {
    container.innerHTML = `<p class="muted">Calendar context isn't available on this system.</p>`;
    return;
  }
  const calendar = (settings.calendar ?? {}) as CalendarSettings;
  const on = calendar.enabled === true;
  container.innerHTML = `${switchMarkup({
    id: "calendar-enabled",
    label: "Use local calendars",
    checked: on,
    hint: "Reads only the calendars you pick below, and only to fill in a meeting's title and who was invited. Calendar data is read on this device.",
  })}<div id="local-calendar-panel"${on ? "" : " hidden"}></div>${forgetMarkup(
    "Removes every calendar detail Kelvanto has added to your notes. Your notes stay; only the calendar-derived parts are cleared.",
  )}`;
  wireSwitch(
    container.querySelector("#calendar-enabled")!,
    "set_calendar_enabled",
    (enabled) => ({ enabled }),
    () => renderLocalCalendars(container),
  );
  wireForget(container);
  if (!on) return;
  const panel = container.querySelector<HTMLElement>("#local-calendar-panel")!;
  await fillLocalCalendars(panel, permission, asList<string>(calendar.calendar_ids));
  const allow = panel.querySelector<HTMLButtonElement>("#calendar-allow");
  allow?.addEventListener("click", async () => {
    allow.disabled = true;
    try {
      await invoke("request_calendar_access");
    } catch (error) {
      logFailure("request_calendar_access", error);
    }
    await renderLocalCalendars(container);
  });
}

const CONNECTED_NOTE =
  "Kelvanto reads your events read-only to title meetings and note who was invited. It never changes your calendar. Disconnect anytime to stop and clear the calendar details already added to your notes.";
const INTRO =
  "Connect an online calendar so Kelvanto can title meetings and note who was invited — handy when the calendar isn't on this computer. Read-only and opt-in: Kelvanto only reads events, never changes your calendar, and you can disconnect anytime.";

function disconnectMarkup(label: string): string {
  return `<button type="button" class="button button--danger" id="remote-disconnect">${label}</button><p class="error" id="remote-disconnect-error" role="alert" hidden></p>`;
}

function wireDisconnect(container: HTMLElement): void {
  const button = container.querySelector<HTMLButtonElement>("#remote-disconnect");
  const failure = container.querySelector<HTMLElement>("#remote-disconnect-error");
  button?.addEventListener("click", async () => {
    button.disabled = true;
    if (failure) failure.hidden = true;
    try {
      await invoke("calendar_remote_disconnect");
      await renderRemoteCalendar(container);
    } catch (error) {
      if (failure) {
        failure.hidden = false;
        failure.textContent = `Could not disconnect: ${errorText(error)}`;
      }
      button.disabled = false;
    }
  });
}

// The remote account's calendars: a new connection reads none until the user picks some here.
async function fillRemoteCalendars(panel: HTMLElement): Promise<void> {
  let calendars: Calendar[];
  let selection: string[];
  try {
    calendars = asList<Calendar>(await invoke("calendar_remote_calendars"));
    const settings = await getSettings();
    selection = asList<string>((settings.calendar as CalendarSettings | undefined)?.remote?.calendar_ids);
  } catch (error) {
    panel.innerHTML = `<p class="muted">Could not list calendars: ${esc(errorText(error))}</p>`;
    return;
  }
  if (calendars.length === 0) {
    panel.innerHTML = `<p class="muted">No calendars found in this account.</p>`;
    return;
  }
  panel.innerHTML = `<p>Choose the calendars Kelvanto may read:</p>${calendarChoices("remote-calendar", calendars, (id) =>
    selection.includes(id),
  )}${statusMarkup("remote-calendar-status")}`;
  const status = panel.querySelector<HTMLElement>("#remote-calendar-status");
  const boxes = [...panel.querySelectorAll<HTMLInputElement>("input[data-calendar-id]")];
  for (const box of boxes) {
    box.addEventListener("change", async () => {
      const ids = boxes.filter((each) => each.checked).map((each) => each.dataset.calendarId!);
      box.disabled = true;
      try {
        await invoke("set_remote_calendar_selection", { calendarIds: ids });
        setStatus(status, "Saved.");
      } catch (error) {
        box.checked = !box.checked;
        setStatus(status, `Could not save: ${errorText(error)}`);
      }
      box.disabled = false;
    });
  }
}

function caldavFormMarkup(): string {
  return `<form id="caldav-form" class="caldav-form" hidden><p>Enter your CalDAV server and account. Kelvanto verifies the connection over HTTPS and stores your credential in the system keyring.</p>
<label class="field" for="caldav-server">Server URL</label><input type="url" id="caldav-server" placeholder="https://caldav.example.com/" autocomplete="url">
<label class="field" for="caldav-username">Username</label><input type="text" id="caldav-username" autocomplete="username">
<label class="field" for="caldav-password">Password</label><input type="password" id="caldav-password" autocomplete="current-password">
<div class="form-actions"><button type="submit" class="button button--primary" id="caldav-connect" disabled>Connect</button><button type="button" class="button" id="caldav-cancel">Cancel</button></div></form>`;
}

function wireConnect(container: HTMLElement): void {
  const status = container.querySelector<HTMLElement>("#remote-status");
  const failure = container.querySelector<HTMLElement>("#remote-error")!;
  const form = container.querySelector<HTMLFormElement>("#caldav-form")!;
  const server = form.querySelector<HTMLInputElement>("#caldav-server")!;
  const username = form.querySelector<HTMLInputElement>("#caldav-username")!;
  const password = form.querySelector<HTMLInputElement>("#caldav-password")!;
  const submit = form.querySelector<HTMLButtonElement>("#caldav-connect")!;
  const connects = [...container.querySelectorAll<HTMLButtonElement>("[data-connect]")];
  const fail = (error: unknown): void => {
    setStatus(status, "");
    failure.hidden = false;
    failure.textContent = `Could not connect: ${errorText(error)}`;
  };
  for (const button of connects) {
    button.addEventListener("click", async () => {
      setStatus(status, "");
      failure.hidden = true;
      const provider = button.dataset.connect!;
      if (provider === "caldav") {
        form.hidden = false;
        server.focus();
        return;
      }
      for (const each of connects) each.disabled = true;
      form.hidden = true;
      setStatus(status, `Opening your browser to sign in to ${providerLabel(provider)}. Finish signing in there…`);
      try {
        await invoke("calendar_remote_connect", { provider });
        await renderRemoteCalendar(container);
      } catch (error) {
        fail(error);
        for (const each of connects) each.disabled = false;
      }
    });
  }
  const ready = (): void => {
    submit.disabled = server.value.trim() === "" || username.value.trim() === "" || password.value === "";
  };
  for (const field of [server, username, password]) field.addEventListener("input", ready);
  form.querySelector("#caldav-cancel")!.addEventListener("click", () => {
    form.hidden = true;
    server.value = "";
    username.value = "";
    password.value = "";
    submit.disabled = true;
    failure.hidden = true;
    setStatus(status, "");
  });
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    submit.disabled = true;
    failure.hidden = true;
    setStatus(status, "Verifying your CalDAV server…");
    try {
      await invoke("calendar_remote_connect", {
        provider: "caldav",
        endpoint: server.value.trim(),
        username: username.value.trim(),
        password: password.value,
      });
      await renderRemoteCalendar(container);
    } catch (error) {
      fail(error);
      submit.disabled = false;
    }
  });
}

export async function renderRemoteCalendar(container: HTMLElement): Promise<void> {
  let remote: RemoteStatus;
  try {
    remote = await invoke<RemoteStatus>("calendar_remote_status");
  } catch (error) {
    logFailure("calendar_remote_status", error);
    container.innerHTML = "";
    return;
  }
  const head = `<h3>Connect a calendar account</h3>`;
  if (remote.managed === true) {
    container.innerHTML = `${head}<p class="muted" id="remote-managed">Remote calendar connections are turned off by your organization.</p>${
      remote.connected ? disconnectMarkup("Remove saved connection") : ""
    }`;
    wireDisconnect(container);
    return;
  }
  if (remote.connected === true) {
    const detail =
      remote.provider === "caldav"
        ? [remote.account_label ?? "", remote.endpoint ?? ""].filter((part) => part !== "").join(" · ")
        : "";
    container.innerHTML = `${head}<p class="remote-connected">${icon("check")} Connected to <strong>${esc(
      providerLabel(remote.provider),
    )}</strong></p>${detail ? `<p class="muted" id="remote-detail">${esc(detail)}</p>` : ""}<p>${CONNECTED_NOTE}</p>${disconnectMarkup(
      "Disconnect",
    )}<div id="remote-calendar-panel"></div>`;
    wireDisconnect(container);
    await fillRemoteCalendars(container.querySelector<HTMLElement>("#remote-calendar-panel")!);
    return;
  }
  container.innerHTML = `${head}<p>${INTRO}</p><ul class="remote-providers">${REMOTE_PROVIDERS.map(
    (provider) =>
      `<li>${icon(provider.icon)} <span>${esc(provider.label)}</span> <button type="button" class="button button--small" data-connect="${
        provider.id
      }">Connect</button></li>`,
  ).join("")}</ul>${caldavFormMarkup()}${statusMarkup("remote-status")}<p class="error" id="remote-error" role="alert" hidden></p>`;
  wireConnect(container);
}

// The settings page: eighteen titled sections in a fixed order, each filled by its own renderer at once.
import { invoke } from "../../bridge";
import { appRoot, pageHeader } from "../../frame/app_frame";
import { startView } from "../../frame/state";
import { errorText, icon, showToast, writeClipboard } from "../../frame/ui_helpers";
import { renderAgentAccess } from "./agent_access";
import { renderLocalCalendars, renderRemoteCalendar } from "./calendar";
import { asList, esc, getSettings, Renderer } from "./controls";
import { renderDiarization, renderSmarterSearch, renderSummaries, renderTranscription } from "./models";
import { renderCapture, renderDetection, renderGeneral, renderMicrophone } from "./recording";
import { renderStorage } from "./storage";
import { renderAttribution, renderConsent, renderPrivacy, renderVoiceId } from "./voice";

interface Container {
  id: string;
  render?: Renderer;
  // The container's first content: "Loading…" unless it starts empty.
  empty?: boolean;
}

interface Section {
  id: string;
  heading: string;
  // Markup.
  description?: string;
  containers: Container[];
  hidden?: boolean;
}

export const SPOKEN_NOTICE =
  "Before we start: I record and transcribe our meetings with an app that runs on my own computer. Audio recordings and voice data stay on my device and are never uploaded. Transcripts stay local by default — if I connect a service like a calendar, only meeting metadata is shared, and I control that. The app can also recognize voices to label who said what. Is everyone comfortable with that? If you'd rather not be recorded, tell me and I'll switch it off.";
export const WRITTEN_NOTICE =
  "A note on recording: I use a local note-taking app that records and transcribes our meetings on my own computer. Audio recordings and voice-recognition data (such as a voiceprint used to label who said what) stay on my device and are never uploaded. Transcripts and meeting notes stay on my device by default; if I connect an external service (like a calendar), only the specific data needed is shared through that connection, which I control and can revoke. If you'd prefer not to be recorded, or you have any questions, let me know before the meeting and I'll switch it off.";

async function renderUpdates(container: HTMLElement): Promise<void> {
  container.innerHTML = `<button type="button" class="button" id="update-check">Check for updates</button><p class="muted settings-status" id="update-status" role="status" aria-live="polite"></p>`;
  const check = container.querySelector<HTMLButtonElement>("#update-check")!;
  const status = container.querySelector<HTMLElement>("#update-status")!;
  check.addEventListener("click", async () => {
    check.disabled = true;
    container.querySelector("#update-install")?.remove();
    status.textContent = "Checking for a signed update…";
    try {
      const update = await invoke<{ version?: string; notes?: string } | null>("check_for_update");
      if (!update || !update.version) {
        status.textContent = "Kelvanto is up to date.";
      } else {
        status.textContent = `Version ${update.version} is available.${update.notes ? ` ${update.notes}` : ""}`;
        const install = document.createElement("button");
        install.type = "button";
        install.className = "button button--primary";
        install.id = "update-install";
        install.textContent = "Install update";
        install.addEventListener("click", async () => {
          check.disabled = true;
          install.disabled = true;
          status.textContent = "Verifying and installing the signed update…";
          try {
            const installed = await invoke<{ version?: string }>("install_update");
            status.textContent = `Version ${installed?.version ?? update.version} is installed. Restart Kelvanto to finish.`;
          } catch (error) {
            status.textContent = `Update not installed: ${errorText(error)}`;
            check.disabled = false;
            install.disabled = false;
          }
        });
        container.append(install);
      }
    } catch (error) {
      status.textContent = `Update check failed: ${errorText(error)}`;
    }
    check.disabled = false;
  });
}

async function renderAcknowledgements(container: HTMLElement): Promise<void> {
  let providers: Array<{ id?: string }>;
  try {
    providers = asList((await invoke<{ providers?: unknown }>("list_transcription_providers"))?.providers);
  } catch {
    container.innerHTML = "";
    return;
  }
  const notices = providers.some((provider) => provider.id === "parakeet")
    ? ["Parakeet-TDT by NVIDIA — licensed under CC BY 4.0 (Creative Commons Attribution 4.0 International)."]
    : [];
  container.innerHTML =
    notices.length === 0
      ? `<p class="muted">No third-party model acknowledgements for this build.</p>`
      : `<p class="muted">Kelvanto includes the following third-party models.</p><ul>${notices
          .map((notice) => `<li>${esc(notice)}</li>`)
          .join("")}</ul>`;
}

const noticeBlock = (id: string, title: string, text: string): string =>
  `<div class="notice-block"><h3>${title}</h3><blockquote id="${id}-text">${esc(
    text,
  )}</blockquote><button type="button" class="button" data-copy-notice="${id}">${icon("copy")}Copy to clipboard</button></div>`;

export const SECTIONS: Section[] = [
  {
    id: "microphone",
    heading: "Microphone",
    description: "Choose which input the recorder uses and check your levels before a meeting.",
    containers: [{ id: "settings-microphone", render: renderMicrophone }],
  },
  {
    id: "capture",
    heading: "Capture",
    description:
      "Off by default. Turn on to record your mic and the other people on the call, and use headphones when you do. Laptop speakers can feed call audio back into your mic, causing echo and making it harder to tell who said what.",
    containers: [{ id: "settings-capture", render: renderCapture }],
  },
  {
    id: "detection",
    heading: "Meeting detection",
    description:
      "Let Kelvanto detect when a call or meeting starts and ends, so you don't have to start or stop recording yourself.",
    containers: [{ id: "settings-detection", render: renderDetection }],
  },
  {
    id: "transcription",
    heading: "Transcription",
    description:
      "Choose how Kelvanto transcribes your meetings. Everything runs on this device — no data ever leaves it.",
    containers: [{ id: "settings-transcription", render: renderTranscription }],
  },
  {
    id: "diarization",
    heading: "Speaker identification",
    description:
      "Label who said what in the transcript, like Speaker 1 and Speaker 2. Runs locally on this device after each recording.",
    containers: [{ id: "settings-diarization", render: renderDiarization }],
  },
  {
    id: "attribution",
    heading: "Automatic speaker attribution",
    description:
      "When a voice clearly matches someone in your Contacts, name them automatically instead of asking you to confirm — shown with an &quot;Auto&quot; tag you can override any time.",
    containers: [{ id: "settings-attribution", render: renderAttribution }],
  },
  {
    id: "voice-id",
    heading: "Voice ID",
    description:
      'Remember voices across meetings. Name a speaker once and Kelvanto can recognize them next time. Manage speakers in <a href="#/contacts">Contacts</a>.',
    containers: [{ id: "settings-voice-id", render: renderVoiceId, empty: true }],
  },
  {
    id: "consent",
    heading: "Voice data & consent",
    description:
      "A record of every voice sample stored on this device — who it was for, when, and why. Review it here, or export a copy. Voice data is stored only on this device and is never transmitted.",
    containers: [{ id: "settings-consent", render: renderConsent }],
  },
  {
    id: "participant-notice",
    heading: "Participant notice",
    description:
      "Suggested wording you can use to let meeting participants know you are recording. Copy and adapt to your needs.",
    containers: [{ id: "settings-participant-notice" }],
  },
  {
    id: "summaries",
    heading: "Meeting summaries",
    description:
      "After each recording, generate a title, summary, action items, and topic tags from the transcript in the background.",
    containers: [{ id: "settings-summaries", render: renderSummaries }],
  },
  {
    id: "smarter-search",
    heading: "Smarter search",
    description:
      "Let &quot;Ask your meetings&quot; find notes by meaning, not just exact words — runs entirely on this device. Rebuild the index once to cover meetings recorded before you turned this on; new recordings are indexed automatically.",
    containers: [{ id: "settings-smarter-search", render: renderSmarterSearch }],
    hidden: true,
  },
  {
    id: "agent-access",
    heading: "Agent access",
    description:
      "Let local AI tools you run locally — an AI agent, an assistant app, or an editor — read this vault to answer questions about your meetings. The vault is read on this device only.",
    containers: [{ id: "settings-agent-access", render: renderAgentAccess }],
  },
  {
    id: "calendar",
    heading: "Calendar",
    description:
      "Use your calendars to title a meeting and note who was invited. It's off until you turn it on, and you choose which calendars to use. Remote calendar connections are explicit and revocable.",
    containers: [
      { id: "settings-calendar", render: renderLocalCalendars },
      { id: "settings-remote-calendar", render: renderRemoteCalendar, empty: true },
    ],
  },
  {
    id: "updates",
    heading: "Updates",
    description:
      "Kelvanto checks only when you choose the button below. The request carries only the installed version, operating system and architecture — never meeting content, identity or telemetry.",
    containers: [{ id: "settings-updates", render: renderUpdates, empty: true }],
  },
  {
    id: "privacy",
    heading: "Privacy",
    description: "What leaves this device, and what doesn't.",
    containers: [{ id: "settings-privacy", render: renderPrivacy }],
  },
  {
    id: "storage",
    heading: "Storage",
    description:
      "Kelvanto writes notes as Markdown to disk. Pick a different folder to keep them outside the app's data directory — existing notes stay put; only new recordings move.",
    containers: [{ id: "settings-storage", render: renderStorage }],
  },
  {
    id: "general",
    heading: "General",
    description: "How Kelvanto shows up on your device.",
    containers: [{ id: "settings-general", render: renderGeneral }],
  },
  {
    id: "acknowledgements",
    heading: "Acknowledgements",
    containers: [{ id: "settings-acknowledgements", render: renderAcknowledgements }],
  },
];

function sectionMarkup(section: Section): string {
  const containers = section.containers
    .map((container) => {
      if (container.id === "settings-participant-notice") {
        return `<div id="${container.id}">${noticeBlock("spoken-notice", "Spoken announcement", SPOKEN_NOTICE)}${noticeBlock(
          "written-notice",
          "Written notice for meeting invites",
          WRITTEN_NOTICE,
        )}</div>`;
      }
      return `<div class="settings-container" id="${container.id}">${container.empty ? "" : `<p class="muted">Loading…</p>`}</div>`;
    })
    .join("");
  return `<section class="settings-section" id="section-${section.id}" aria-labelledby="heading-${section.id}"${
    section.hidden ? " hidden" : ""
  }><h2 id="heading-${section.id}">${esc(section.heading)}</h2>${
    section.description ? `<p class="muted">${section.description}</p>` : ""
  }${containers}</section>`;
}

function wireNoticeCopies(): void {
  for (const button of document.querySelectorAll<HTMLButtonElement>("[data-copy-notice]")) {
    button.addEventListener("click", async () => {
      const text = document.getElementById(`${button.dataset.copyNotice}-text`)?.textContent?.trim() ?? "";
      showToast((await writeClipboard(text)) ? "Copied to clipboard" : "Could not copy — try selecting the text manually");
    });
  }
}

export async function renderSettings(): Promise<void> {
  startView();
  appRoot().innerHTML = `${pageHeader("Settings")}<div class="page settings" id="settings-view">${SECTIONS.map(
    sectionMarkup,
  ).join("")}</div>`;
  // One read of a large settings record instead of one per section.
  const read = getSettings();
  read.catch(() => {});
  const jobs: Array<Promise<void>> = [];
  for (const section of SECTIONS) {
    for (const container of section.containers) {
      const element = document.getElementById(container.id);
      if (!container.render || !element) continue;
      const render = container.render;
      jobs.push(
        render(element, read).catch((error) =>
          console.warn(`settings section ${container.id} failed to render`, errorText(error)),
        ),
      );
    }
  }
  await Promise.all(jobs);
  wireNoticeCopies();
  // Lets automation know every section has settled.
  document.getElementById("settings-view")?.setAttribute("data-settled", "true");
}

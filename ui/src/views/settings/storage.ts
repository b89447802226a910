// The Storage section: where notes are written, and the two-step change of that folder.
import { invoke, listen } from "../../bridge";
import { addSettingsSubscription } from "../../frame/state";
import { errorText, openDialog, showToast } from "../../frame/ui_helpers";
import { esc, getSettings, plural, readFailure, SettingsRecord } from "./controls";

interface Counts {
  meetings?: number;
  contacts?: number;
}

interface Plan {
  same_folder: boolean;
  current_content: Counts;
  target_content: Counts;
}

interface ChangeResult {
  now_showing: Counts;
  migrated: { moved: number; renamed_on_collision: number } | null;
}

type Migration = "keep_separate" | "move" | "cancel";

const LOCKED_TIP = "Stop recording to change your data folder.";

const holds = (counts: Counts | undefined): boolean => (counts?.meetings ?? 0) > 0 || (counts?.contacts ?? 0) > 0;

export function countsText(counts: Counts | undefined): string {
  const meetings = counts?.meetings ?? 0;
  const contacts = counts?.contacts ?? 0;
  const parts: string[] = [];
  if (meetings > 0) parts.push(plural(meetings, "meeting", "meetings"));
  if (contacts > 0) parts.push(plural(contacts, "person", "people"));
  return parts.length > 0 ? parts.join(" and ") : "no meetings or people";
}

export function resultText(result: ChangeResult): string {
  const counts = countsText(result.now_showing);
  const migrated = result.migrated;
  if (!migrated) return `Switched folders — now showing ${counts}.`;
  let text = `Moved ${plural(migrated.moved, "file", "files")} and switched folders — now showing ${counts}.`;
  const clashes = migrated.renamed_on_collision;
  if (clashes > 0) {
    text += ` ${clashes} name-clashing ${clashes === 1 ? "file was" : "files were"} kept side-by-side instead of overwriting.`;
  }
  return text;
}

// Answers "cancel", "keep_separate" or "move"; only the first answer counts.
export function askMove(plan: Plan): Promise<Migration> {
  return new Promise((resolve) => {
    let answered = false;
    const answer = (choice: Migration): void => {
      if (answered) return;
      answered = true;
      resolve(choice);
    };
    const { dialog, body, footer, close } = openDialog("storage-move-dialog", "Move your existing data?");
    const alongside = holds(plan.target_content)
      ? `<p>The new folder already contains ${esc(countsText(plan.target_content))} — these will show up alongside anything you move.</p>`
      : "";
    body.innerHTML = `<p>Your current folder has ${esc(
      countsText(plan.current_content),
    )}. Do you want to move this data into the new folder so everything stays together?</p>${alongside}<p class="muted">Moving never overwrites: any name clashes are kept side-by-side.</p>`;
    const choices: Array<[string, Migration, string]> = [
      ["Cancel", "cancel", "button"],
      ["Keep separate", "keep_separate", "button"],
      ["Move data", "move", "button button--primary"],
    ];
    for (const [label, choice, className] of choices) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = className;
      button.textContent = label;
      button.addEventListener("click", () => {
        answer(choice);
        close();
      });
      footer.append(button);
    }
    dialog.addEventListener("close", () => answer("cancel"));
  });
}

// The previous render's capture subscriptions; the settings list ends the latest ones on leaving.
let captureSubscriptions: Array<() => void> = [];
let registered = false;

function endCaptureSubscriptions(): void {
  for (const stop of captureSubscriptions.splice(0)) stop();
}

function followRecordings(container: HTMLElement): void {
  if (!registered) {
    registered = true;
    addSettingsSubscription(() => {
      registered = false;
      endCaptureSubscriptions();
    });
  } else {
    endCaptureSubscriptions();
  }
  const again = (): void => void renderStorage(container);
  captureSubscriptions = [listen("capture:started", again), listen("capture:stopped", again)];
}

export async function renderStorage(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  try {
    settings = await (read ?? getSettings());
  } catch (error) {
    readFailure(container, "Could not read storage settings", error);
    return;
  }
  let locked = false;
  try {
    locked = (await invoke<{ state?: string }>("capture_status"))?.state === "recording";
  } catch {
    // Counts as not recording; the core refuses the change itself while recording.
  }
  // An answer for a page drawn again meanwhile (after "vault:changed") must not take the new page's subscriptions.
  if (!container.isConnected) return;
  followRecordings(container);
  const storage = (settings.storage ?? {}) as Record<string, string>;
  const chosen = typeof settings.transcript_folder === "string" ? settings.transcript_folder : "";
  const resolution = storage.vault_root_resolution;
  const off = locked ? " disabled" : "";
  const tip = locked ? ` title="${LOCKED_TIP}"` : "";
  container.innerHTML = `${
    resolution === "fallback_invalid_custom"
      ? `<p class="alert alert--warning">Your saved transcripts folder isn't usable right now (it may have been moved or unmounted). Notes are landing in the default location below until you fix it.</p>`
      : ""
  }${
    resolution === "env_override"
      ? `<p class="muted">The <code>KELVANTO_VAULT</code> environment variable is overriding the folder for this session.</p>`
      : ""
  }${
    locked
      ? `<p class="alert alert--warning" id="storage-locked">You can't change your data folder while a recording is in progress. Stop recording first, then switch folders.</p>`
      : ""
  }<dl class="details__rows"><dt>Transcripts saving to</dt><dd><code id="storage-effective">${esc(
    storage.effective_vault_root,
  )}</code></dd><dt>Default folder</dt><dd><code>${esc(storage.default_vault_root)}</code></dd></dl>
<label class="field" for="storage-folder">Transcript folder</label>
<div class="form-actions" id="storage-input-row"${tip}><input type="text" id="storage-folder" placeholder="Use default" value="${esc(
    chosen,
  )}"${off}><button type="button" class="button" id="storage-browse"${off}>Browse…</button></div>
<p class="muted">Leave blank to use the default. Required, but Kelvanto falls back to the default automatically if your choice becomes unreachable.</p>
<div class="form-actions" id="storage-button-row"${tip}><button type="button" class="button button--primary" id="storage-save"${off}>Save folder</button><button type="button" class="button" id="storage-default"${off}>Use default</button></div>
<p class="settings-status" id="storage-status" role="status" aria-live="polite" hidden></p>`;
  const input = container.querySelector<HTMLInputElement>("#storage-folder")!;
  const browse = container.querySelector<HTMLButtonElement>("#storage-browse")!;
  const save = container.querySelector<HTMLButtonElement>("#storage-save")!;
  const useDefault = container.querySelector<HTMLButtonElement>("#storage-default")!;
  const status = container.querySelector<HTMLElement>("#storage-status")!;
  const show = (text: string, ok: boolean): void => {
    status.hidden = false;
    status.textContent = text;
    status.className = `settings-status ${ok ? "storage-status-ok" : "storage-status-bad"}`;
  };

  browse.addEventListener("click", async () => {
    browse.disabled = true;
    try {
      const picked = await invoke<string | null>("pick_folder", {
        title: "Choose where Kelvanto saves transcripts",
        startingDirectory: input.value.trim() || storage.effective_vault_root || null,
      });
      if (typeof picked === "string" && picked !== "") input.value = picked;
    } catch (error) {
      const text = errorText(error);
      show(
        text.startsWith("no_window")
          ? "Browse… needs the desktop window, and this Kelvanto runs without it (--headless). Type the folder’s path in the box instead."
          : `Folder picker failed: ${text}`,
        false,
      );
    }
    browse.disabled = false;
  });

  const change = async (path: string | null): Promise<void> => {
    save.disabled = true;
    useDefault.disabled = true;
    try {
      const plan = await invoke<Plan>("plan_transcript_folder_change", { path });
      if (plan.same_folder) {
        show("That's already your data folder.", true);
      } else {
        const migrate = holds(plan.current_content) ? await askMove(plan) : "keep_separate";
        if (migrate === "cancel") {
          show("No change — kept your current folder.", true);
        } else {
          const result = await invoke<ChangeResult>("apply_transcript_folder_change", { path, migrate });
          const text = resultText(result);
          // The core's "vault:changed" redraws the whole page soon after; the toast outlives that.
          showToast(text);
          await renderStorage(container);
          const line = container.querySelector<HTMLElement>("#storage-status");
          if (line) {
            line.hidden = false;
            line.textContent = text;
            line.className = "settings-status storage-status-ok";
          }
          return;
        }
      }
    } catch (error) {
      show(errorText(error), false);
    }
    save.disabled = false;
    useDefault.disabled = false;
  };
  save.addEventListener("click", () => void change(input.value.trim() || null));
  useDefault.addEventListener("click", () => {
    input.value = "";
    void change(null);
  });
}

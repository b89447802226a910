// What every settings section shares: read failures, switches that write at once, status lines, progress bars
// and the level meter of the microphone test and the voice enrollment.
import { invoke } from "../../bridge";
import { escapeHtml } from "../../frame/formats";
import { errorText, logFailure } from "../../frame/ui_helpers";

export const esc = escapeHtml;

// A renderer fills its container; on the page's first drawing it is handed the one settings read the
// sections share (a re-render after a change reads afresh).
export type Renderer = (container: HTMLElement, read?: Promise<SettingsRecord>) => Promise<void>;

export const asList = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export type SettingsRecord = Record<string, unknown> & {
  managed_policy?: { force_agent_read_only?: boolean; disable_calendar_integration?: boolean };
};

export const getSettings = (): Promise<SettingsRecord> => invoke<SettingsRecord>("get_settings");

// The section shows only "{prefix}: {error}".
export function readFailure(container: HTMLElement, prefix: string, error: unknown): void {
  container.innerHTML = `<p class="muted">${esc(prefix)}: ${esc(errorText(error))}</p>`;
}

export interface SwitchSpec {
  id: string;
  label: string;
  checked: boolean;
  // Markup; the caller escapes what it inserts.
  hint?: string;
  disabled?: boolean;
}

export function switchMarkup(spec: SwitchSpec): string {
  const hint = spec.hint ? `<p class="muted setting__hint">${spec.hint}</p>` : "";
  return `<div class="setting"><label class="switch"><input type="checkbox" role="switch" id="${spec.id}"${
    spec.checked ? " checked" : ""
  }${spec.disabled ? " disabled" : ""}><span class="switch__track" aria-hidden="true"></span><span>${esc(
    spec.label,
  )}</span></label>${hint}${saveErrorMarkup(spec.id)}</div>`;
}

// The line beside a control that tells a failed save.
export const saveErrorMarkup = (id: string): string =>
  `<p class="error setting__error" id="${id}-error" role="alert" hidden></p>`;

export function showSaveError(control: HTMLElement, error: unknown | null): void {
  const line = document.getElementById(`${control.id}-error`);
  if (!line) return;
  line.hidden = error === null;
  line.textContent = error === null ? "" : `Couldn't save — ${errorText(error)}`;
}

// A switch that writes at once. A failed setter is shown beside it and the switch returns to the stored value.
export function wireSwitch(
  input: HTMLInputElement,
  command: string,
  args: (on: boolean) => Record<string, unknown>,
  after?: (on: boolean) => void | Promise<void>,
): void {
  input.addEventListener("change", async () => {
    const on = input.checked;
    input.disabled = true;
    try {
      await invoke(command, args(on));
      showSaveError(input, null);
      input.disabled = false;
      await after?.(on);
    } catch (error) {
      logFailure(command, error);
      input.checked = !on;
      showSaveError(input, error);
      input.disabled = false;
    }
  });
}

export const statusMarkup = (id: string): string =>
  `<p class="muted settings-status" id="${id}" role="status" aria-live="polite" hidden></p>`;

export function setStatus(line: HTMLElement | null, text: string): void {
  if (!line) return;
  line.hidden = text === "";
  line.textContent = text;
}

export const barMarkup = (id: string): string =>
  `<div class="model-progress model-progress-indeterminate" id="${id}" hidden><div class="model-progress__fill"></div></div>`;

// A fill in percent, or null for the sliding block.
export function setBar(bar: HTMLElement | null, percent: number | null): void {
  if (!bar) return;
  bar.classList.toggle("model-progress-indeterminate", percent === null);
  const fill = bar.querySelector<HTMLElement>(".model-progress__fill");
  if (fill) fill.style.width = percent === null ? "" : `${Math.max(0, Math.min(100, percent))}%`;
}

// Decibels to a fill: -60 dB and below is empty, 0 dB is full.
export function meterPercent(db: number): string {
  const percent = ((Number(db) + 60) / 60) * 100;
  return (Number.isFinite(percent) ? Math.max(0, Math.min(100, percent)) : 0).toFixed(1);
}

export const meterMarkup = (id: string): string =>
  `<div class="level-meter" id="${id}" role="meter" aria-label="Input level" aria-valuemin="0" aria-valuemax="100"><div class="level-meter__fill" style="width: 0%"></div><div class="level-meter__peak" hidden></div></div>`;

// One meter for the microphone test and the enrollment; without a peak the marker stays as it is.
export function setMeter(meter: HTMLElement | null, rmsDb: number | null, peakDb?: number): void {
  if (!meter) return;
  const fill = meter.querySelector<HTMLElement>(".level-meter__fill")!;
  const peak = meter.querySelector<HTMLElement>(".level-meter__peak")!;
  if (rmsDb === null) {
    fill.style.width = "0%";
    peak.style.left = "0%";
    peak.hidden = true;
    meter.setAttribute("aria-valuenow", "0");
    return;
  }
  const level = meterPercent(rmsDb);
  fill.style.width = `${level}%`;
  meter.setAttribute("aria-valuenow", level);
  if (peakDb !== undefined) {
    peak.style.left = `${meterPercent(peakDb)}%`;
    peak.hidden = false;
  }
}

export function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

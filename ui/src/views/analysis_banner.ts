// The note view's analysis banner: three steps with their states, the current hint and the time left.
import { AnalysisEstimator, PHASE_HINTS, ProgressReport, Snapshot, STEPS, StepState, stepStates, timeLeftText } from "../frame/estimate";
import { escapeHtml } from "../frame/formats";
import { icon } from "../frame/ui_helpers";

const STATE_WORDS: Record<StepState, string> = {
  done: "Done",
  active: "",
  pending: "Pending",
  failed: "Failed",
  not_attempted: "Not attempted",
};

const STATE_ICONS: Record<StepState, string> = {
  done: icon("check"),
  active: `<span class="spin">${icon("circle-notch")}</span>`,
  pending: icon("circle"),
  not_attempted: icon("circle"),
  failed: icon("triangle-exclamation"),
};

export function hintOf(phase: unknown): string | null {
  return typeof phase === "string" && Object.hasOwn(PHASE_HINTS, phase) ? PHASE_HINTS[phase] : null;
}

function elapsedText(ms: number): string {
  const seconds = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")} elapsed`;
}

function activeDetail(snapshot: Snapshot, stepIndex: number): string {
  if (snapshot.determinate && snapshot.stagePct !== null && STEPS[stepIndex].livePercentage)
    return `${Math.round(snapshot.stagePct)}%`;
  return elapsedText(snapshot.stepElapsedMs);
}

function rows(states: StepState[], detail: (state: StepState, index: number) => string, hint: string | null): string {
  return `<ol class="analysis__steps">${states
    .map((state, index) => {
      const text = detail(state, index);
      const hintLine = state === "active" && hint ? `<span class="muted analysis__hint">${escapeHtml(hint)}</span>` : "";
      return `<li class="analysis__step analysis__step--${state}">${STATE_ICONS[state]}<span class="analysis__label">${escapeHtml(
        STEPS[index].label,
      )}</span>${text ? `<span class="analysis__detail">${escapeHtml(text)}</span>` : ""}${hintLine}</li>`;
    })
    .join("")}</ol>`;
}

export function runningMarkup(snapshot: Snapshot, hint: string | null): string {
  const left = timeLeftText(snapshot.estimate);
  const header = `<p class="analysis__head"><strong>Analysing meeting</strong>${left ? ` <span class="muted">${escapeHtml(left)}</span>` : ""}</p>`;
  const detail = (state: StepState, index: number): string => (state === "active" ? activeDetail(snapshot, index) : STATE_WORDS[state]);
  return header + rows(stepStates(snapshot.stepNumber, false), detail, hint);
}

export function doneMarkup(): string {
  return `<p class="analysis__head">${icon("check")}<strong>Meeting analysed</strong></p>${rows(
    stepStates(STEPS.length + 1, false),
    (state) => STATE_WORDS[state],
    null,
  )}`;
}

export function failedMarkup(snapshot: Snapshot): string {
  return `<p class="analysis__head">${icon("triangle-exclamation")}<strong>${escapeHtml(
    "Speaker & summary processing didn't finish. The transcript is saved.",
  )}</strong></p>${rows(
    stepStates(snapshot.stepNumber, true),
    () => "",
    null,
  )}`;
}

// Draws into the note view's status region; between reports a 1 s tick moves the elapsed time and the time left.
export class AnalysisBanner {
  private hint: string | null = null;
  private ticking: ReturnType<typeof setInterval> | null = null;
  private tickingStep = -1;

  constructor(
    private readonly element: HTMLElement,
    private readonly estimator: () => AnalysisEstimator,
  ) {}

  private show(markup: string, failed: boolean): void {
    this.element.innerHTML = markup;
    this.element.classList.toggle("banner--failed", failed);
    this.element.hidden = false;
  }

  progress(report: ProgressReport): void {
    this.hint = hintOf(report.phase);
    const snapshot = this.estimator().progress(report, Date.now());
    this.show(runningMarkup(snapshot, this.hint), false);
    if (this.ticking === null || snapshot.stepNumber !== this.tickingStep) {
      this.stop();
      this.tickingStep = snapshot.stepNumber;
      this.ticking = setInterval(() => this.show(runningMarkup(this.estimator().tick(Date.now()), this.hint), false), 1000);
    }
  }

  stop(): void {
    if (this.ticking !== null) clearInterval(this.ticking);
    this.ticking = null;
    this.tickingStep = -1;
  }

  done(): void {
    this.stop();
    this.show(doneMarkup(), false);
  }

  failed(): void {
    this.stop();
    this.show(failedMarkup(this.estimator().tick(Date.now())), true);
  }

  hide(): void {
    this.stop();
    this.element.hidden = true;
    this.element.innerHTML = "";
  }
}

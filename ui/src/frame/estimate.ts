// The analysis pass's three steps, their states, and a time-left estimate that only counts down.

export interface Step {
  key: "load" | "speakers" | "summary";
  label: string;
  phases: readonly string[];
  livePercentage: boolean;
  // Expected seconds per second of audio.
  cost: number;
}

export const STEPS: readonly Step[] = [
  { key: "load", label: "Loading models", phases: ["preparing", "loading_models"], livePercentage: true, cost: 0 },
  {
    key: "speakers",
    label: "Identifying speakers",
    phases: ["analysing", "identifying", "diarizing", "consolidating", "deduping", "voice_id"],
    livePercentage: false,
    cost: 0.05,
  },
  { key: "summary", label: "Summarising", phases: ["summarising"], livePercentage: true, cost: 0.04 },
];

export const STEP_COUNT = STEPS.length;

// 1-3 for a phase of the analysis, null for any other.
export function stepNumberOf(phase: unknown): number | null {
  const index = STEPS.findIndex((step) => step.phases.includes(String(phase)));
  return index < 0 ? null : index + 1;
}

export const PHASE_HINTS: Record<string, string> = {
  preparing: "Analysing the full recording — longer for long meetings.",
  loading_models: "Warming up the on-device speaker model.",
  analysing: "Scanning the recording for speaker turns — longer for long meetings.",
  identifying: "Matching voices to speakers.",
  diarizing: "Matching voices to speakers.",
  voice_id: "Matching voices to speakers.",
  consolidating: "Double-checking speaker turns for the same voice split in two.",
  deduping: "Untangling voices that crossed between the mic and the meeting audio.",
  summarising: "Writing the summary, topics, action items & decisions.",
};

export type StepState = "done" | "active" | "failed" | "pending" | "not_attempted";

export function stepStates(stepNumber: number, failed: boolean): StepState[] {
  const n = failed ? Math.max(1, stepNumber) : stepNumber;
  return STEPS.map((_, index) => {
    const i = index + 1;
    if (i < n) return "done";
    if (i === n) return failed ? "failed" : "active";
    return failed ? "not_attempted" : "pending";
  });
}

// The shown estimate: never above the last one counted down by the clock, unless that ran out.
export function smooth(estimate: number, last: number | null, lastAt: number, now: number): number {
  if (last === null) return estimate;
  const countedDown = Math.max(0, last - (now - lastAt) / 1000);
  if (countedDown <= 1 && estimate > 5) return estimate;
  return Math.min(estimate, countedDown);
}

export function timeLeftText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 1) return "";
  const t = Math.round(seconds);
  if (t < 60) return `~${t}s left`;
  const rounded = Math.round(t / 5) * 5;
  const minutes = Math.floor(rounded / 60);
  const rest = rounded % 60;
  return rest === 0 ? `~${minutes}m left` : `~${minutes}m ${rest}s left`;
}

export interface Snapshot {
  stepNumber: number;
  stepCount: number;
  stepLabel: string;
  determinate: boolean;
  stagePct: number | null;
  runPct: number | null;
  stepElapsedMs: number;
  estimate: number | null;
}

export interface ProgressReport {
  phase?: unknown;
  pct?: unknown;
  run_pct?: unknown;
  run_started_at_ms?: unknown;
  step_started_at_ms?: unknown;
}

const clampPct = (value: number): number => Math.min(100, Math.max(0, value));
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

export class AnalysisEstimator {
  private stepNumber = 0;
  private stepKey = "";
  private stageStart = 0;
  private stagePct: number | null = null;
  private runPct: number | null = null;
  private runStart: number | null = null;
  private coreStepStart: number | null = null;
  private lastEstimate: number | null = null;
  private lastEstimateAt = 0;

  constructor(private readonly audioSeconds: number | null) {}

  static forDuration(durationSeconds: unknown): AnalysisEstimator {
    return new AnalysisEstimator(isNumber(durationSeconds) && durationSeconds > 0 ? durationSeconds : null);
  }

  reset(): void {
    this.stepNumber = 0;
    this.stepKey = "";
    this.stageStart = 0;
    this.stagePct = null;
    this.runPct = null;
    this.runStart = null;
    this.coreStepStart = null;
    this.lastEstimate = null;
    this.lastEstimateAt = 0;
  }

  progress(report: ProgressReport, now: number): Snapshot {
    if (isNumber(report.run_pct)) {
      const pct = clampPct(report.run_pct);
      if (this.runPct === null || pct > this.runPct) this.lastEstimate = null;
      this.runPct = Math.max(this.runPct ?? 0, pct);
    }
    if (isNumber(report.run_started_at_ms) && report.run_started_at_ms > 0) this.runStart = report.run_started_at_ms;
    const coreStart =
      isNumber(report.step_started_at_ms) && report.step_started_at_ms > 0 ? report.step_started_at_ms : undefined;
    return this.update(report.phase, report.pct, now, coreStart);
  }

  update(phase: unknown, pct: unknown, now: number, coreStepStart?: number): Snapshot {
    const number = stepNumberOf(phase);
    if (number !== null) {
      const key = STEPS[number - 1].key;
      if (number > this.stepNumber || key !== this.stepKey) {
        if (number > this.stepNumber) this.stepNumber = number;
        this.stepKey = key;
        this.stageStart = now;
        this.stagePct = null;
        this.coreStepStart = null;
      }
    }
    this.stagePct = isNumber(pct) && pct >= 0 ? clampPct(pct) : null;
    if (coreStepStart !== undefined) this.coreStepStart = coreStepStart;
    return this.snapshot(now);
  }

  tick(now: number): Snapshot {
    return this.snapshot(now);
  }

  private currentStep(): Step | undefined {
    return STEPS.find((step) => step.key === this.stepKey);
  }

  private estimate(now: number): number | null {
    if (this.stepNumber === 0) return null;
    let estimate: number;
    const runElapsed = this.runStart === null ? 0 : (now - this.runStart) / 1000;
    if (this.runPct !== null && this.runPct >= 5 && this.runStart !== null && runElapsed > 3) {
      estimate = (runElapsed / this.runPct) * (100 - this.runPct);
    } else {
      if (this.audioSeconds === null) return null;
      const s = Math.max(0, (now - this.stageStart) / 1000);
      const step = this.currentStep() ?? STEPS[this.stepNumber - 1];
      estimate =
        this.stagePct !== null && this.stagePct >= 1 && s > 0.5
          ? (s / this.stagePct) * (100 - this.stagePct)
          : Math.max(0, step.cost * this.audioSeconds - s);
      for (const later of STEPS.slice(this.stepNumber)) estimate += later.cost * this.audioSeconds;
    }
    const shown = smooth(estimate, this.lastEstimate, this.lastEstimateAt, now);
    this.lastEstimate = shown;
    this.lastEstimateAt = now;
    return shown;
  }

  private snapshot(now: number): Snapshot {
    const start = this.coreStepStart ?? this.stageStart;
    const elapsed = this.stepNumber === 0 || start === 0 ? 0 : Math.max(0, now - start);
    return {
      stepNumber: this.stepNumber,
      stepCount: STEP_COUNT,
      stepLabel: this.stepNumber === 0 ? "Finishing up" : (this.currentStep()?.label ?? ""),
      determinate: this.stagePct !== null,
      stagePct: this.stagePct,
      runPct: this.runPct,
      stepElapsedMs: elapsed,
      estimate: this.estimate(now),
    };
  }
}

// Transcription's two-point rule: from an anchor report to the current one, not smoothed.
export class TranscriptionTimeLeft {
  private anchor: { pct: number; at: number } | null = null;

  // `labelled` is whether the phase has a phase label; `now` a monotonic time in ms.
  report(pct: number, labelled: boolean, now: number): string {
    if (labelled) {
      this.anchor = null;
      return "";
    }
    if (this.anchor === null ? pct >= 1 : pct < this.anchor.pct) this.anchor = { pct, at: now };
    if (this.anchor === null) return "";
    const gained = pct - this.anchor.pct;
    const elapsed = now - this.anchor.at;
    if (pct >= 100 || gained < 1 || elapsed <= 500) return "";
    return timeLeftText(((elapsed / gained) * (100 - pct)) / 1000);
  }
}

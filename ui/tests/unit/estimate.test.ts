import { describe, expect, it } from "vitest";
import { AnalysisEstimator, smooth, stepNumberOf, stepStates, timeLeftText, TranscriptionTimeLeft } from "../../src/frame/estimate";

describe("steps", () => {
  it.each([
    ["preparing", 1],
    ["loading_models", 1],
    ["voice_id", 2],
    ["consolidating", 2],
    ["summarising", 3],
    ["writing", null],
    [undefined, null],
  ])("%s is step %s", (phase, step) => {
    expect(stepNumberOf(phase)).toBe(step);
  });

  it.each([
    [0, false, ["pending", "pending", "pending"]],
    [2, false, ["done", "active", "pending"]],
    [0, true, ["failed", "not_attempted", "not_attempted"]],
    [3, true, ["done", "done", "failed"]],
  ])("step %d, failed %s", (step, failed, states) => {
    expect(stepStates(step, failed)).toEqual(states);
  });
});

describe("time left", () => {
  it.each([
    [null, ""],
    [Number.NaN, ""],
    [Infinity, ""],
    [0.8, ""],
    [42, "~42s left"],
    [59.6, "~1m left"],
    [62, "~1m left"],
    [63, "~1m 5s left"],
    [600, "~10m left"],
  ])("%s s reads %j", (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });

  it.each([
    [40, null, 0, 0, 40],
    [160, 120, 0, 10_000, 110],
    [40, 12, 0, 11_000, 40],
    [4, 12, 0, 11_000, 1],
    [30, 120, 0, 10_000, 30],
  ])("smooths %d against %s", (estimate, last, lastAt, now, shown) => {
    expect(smooth(estimate, last, lastAt, now)).toBe(shown);
  });
});

describe("AnalysisEstimator", () => {
  it("keeps the step through later speaker phases and only changes the key going back", () => {
    const estimator = new AnalysisEstimator(1800);
    estimator.update("voice_id", 10, 1000);
    const later = estimator.update("consolidating", 40, 5000);
    expect(later.stepNumber).toBe(2);
    expect(later.stepElapsedMs).toBe(4000);
    estimator.update("summarising", 10, 6000);
    const back = estimator.update("loading_models", 5, 9000);
    expect(back.stepNumber).toBe(3);
    expect(back.stepLabel).toBe("Loading models");
    expect(back.stepElapsedMs).toBe(0);
  });

  it("estimates from the run and then only counts down while the run stands still", () => {
    const estimator = new AnalysisEstimator(null);
    const start = 1_000_000;
    expect(estimator.progress({ phase: "analysing", pct: -1, run_pct: 20, run_started_at_ms: start }, start + 30_000).estimate).toBe(120);
    // Recomputed it would be 160 s.
    expect(estimator.progress({ phase: "analysing", pct: -1, run_pct: 20 }, start + 40_000).estimate).toBe(110);
    // A rise of the run percentage forgets the smoothing.
    expect(estimator.progress({ phase: "analysing", run_pct: 50 }, start + 50_000).estimate).toBe(50);
  });

  it("has no estimate without a length until the run reaches 5 % and 3 s", () => {
    const estimator = new AnalysisEstimator(null);
    expect(estimator.progress({ phase: "preparing", run_pct: 4, run_started_at_ms: 1000 }, 10_000).estimate).toBeNull();
    expect(estimator.progress({ phase: "preparing", run_pct: 5 }, 3_500).estimate).toBeNull();
    expect(estimator.progress({ phase: "preparing", run_pct: 5 }, 5_000).estimate).toBeCloseTo(76);
  });

  it("uses the static costs of the coming steps for a meeting of known length", () => {
    const estimator = AnalysisEstimator.forDuration(1800);
    // Step 1 costs nothing; speakers 90 s and summary 72 s follow.
    expect(estimator.update("preparing", -1, 0).estimate).toBe(162);
    // Entering the step counts its static cost down with the clock.
    expect(estimator.update("diarizing", -1, 10_000).estimate).toBe(152);
    // Half of the stage in 10 s leaves 10 s of it, plus the summary.
    const snapshot = estimator.update("diarizing", 50, 20_000);
    expect(snapshot.determinate).toBe(true);
    expect(snapshot.estimate).toBe(82);
  });

  it("reports nothing before the first step and after a reset", () => {
    const estimator = new AnalysisEstimator(60);
    expect(estimator.tick(5).stepLabel).toBe("Finishing up");
    estimator.update("summarising", 10, 0);
    estimator.reset();
    expect(estimator.tick(100)).toMatchObject({ stepNumber: 0, estimate: null, stepElapsedMs: 0 });
  });
});

describe("TranscriptionTimeLeft", () => {
  it("measures from the anchor report and drops it on a labelled phase", () => {
    const rule = new TranscriptionTimeLeft();
    expect(rule.report(0, false, 0)).toBe("");
    expect(rule.report(10, false, 1000)).toBe("");
    expect(rule.report(20, false, 11_000)).toBe("~1m 20s left");
    expect(rule.report(30, true, 12_000)).toBe("");
    expect(rule.report(40, false, 13_000)).toBe("");
    expect(rule.report(30, false, 14_000)).toBe("");
    expect(rule.report(100, false, 20_000)).toBe("");
  });
});

import { describe, expect, it } from "vitest";
import { AnalysisEstimator } from "../../src/frame/estimate";
import { doneMarkup, failedMarkup, hintOf, runningMarkup } from "../../src/views/analysis_banner";

function banner(markup: string): HTMLElement {
  const element = document.createElement("div");
  element.innerHTML = markup;
  return element;
}

const steps = (element: HTMLElement): string[][] =>
  [...element.querySelectorAll(".analysis__step")].map((row) => [
    row.className.replace("analysis__step analysis__step--", ""),
    row.querySelector(".analysis__detail")?.textContent ?? "",
    row.querySelector(".analysis__hint")?.textContent ?? "",
  ]);

describe("analysis banner", () => {
  it.each([
    // A live percentage for the loading step, the elapsed time for the speakers step even with a percentage.
    ["loading_models", 37.4, 0, [
      ["active", "37%", "Warming up the on-device speaker model."],
      ["pending", "Pending", ""],
      ["pending", "Pending", ""],
    ]],
    ["diarizing", 50, 67_000, [
      ["done", "Done", ""],
      ["active", "1:07 elapsed", "Matching voices to speakers."],
      ["pending", "Pending", ""],
    ]],
    ["summarising", -1, 5_000, [
      ["done", "Done", ""],
      ["done", "Done", ""],
      ["active", "0:05 elapsed", "Writing the summary, topics, action items & decisions."],
    ]],
  ])("at %s with %s %% after %s ms shows its steps", (phase, pct, after, expected) => {
    const estimator = new AnalysisEstimator(1800);
    estimator.update(phase, pct, 1_000_000);
    const element = banner(runningMarkup(estimator.tick(1_000_000 + after), hintOf(phase)));
    expect(element.querySelector(".analysis__head strong")?.textContent).toBe("Analysing meeting");
    expect(steps(element)).toEqual(expected);
  });

  it("shows the smoothed time left in the header, and none below a second", () => {
    const estimator = new AnalysisEstimator(null);
    const start = 1_000_000;
    estimator.progress({ phase: "summarising", run_pct: 20, run_started_at_ms: start }, start + 30_000);
    expect(banner(runningMarkup(estimator.tick(start + 40_000), null)).querySelector(".analysis__head")?.textContent).toBe(
      "Analysing meeting ~1m 50s left",
    );
    const unknown = new AnalysisEstimator(null);
    unknown.update("preparing", -1, start);
    expect(banner(runningMarkup(unknown.tick(start), null)).querySelector(".analysis__head")?.textContent).toBe("Analysing meeting");
  });

  it("draws done and failed without details or hints", () => {
    expect(banner(doneMarkup()).textContent).toBe("Meeting analysedLoading modelsDoneIdentifying speakersDoneSummarisingDone");
    const estimator = new AnalysisEstimator(1800);
    estimator.update("voice_id", 10, 0);
    const failed = banner(failedMarkup(estimator.tick(1000)));
    expect(failed.querySelector(".analysis__head")?.textContent).toBe("Speaker & summary processing didn't finish. The transcript is saved.");
    expect(steps(failed)).toEqual([["done", "", ""], ["failed", "", ""], ["not_attempted", "", ""]]);
    expect(steps(banner(failedMarkup(new AnalysisEstimator(null).tick(0))))[0][0]).toBe("failed");
  });
});

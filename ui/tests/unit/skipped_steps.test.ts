import { describe, expect, it } from "vitest";
import { skippedLine, skippedReasons, type MissingParts, type StepStatuses } from "../../src/views/skipped_steps";

const ready: StepStatuses = {
  transcriber: { default_model_installed: true },
  diarization: { enabled: true, engine_available: true, models_present: true },
  summarizer: { enabled: true, engine_available: true, model_present: true },
};
const both: MissingParts = { transcript: false, speakers: true, summary: true };

describe("skipped steps", () => {
  it.each<[string, MissingParts, StepStatuses, string]>([
    ["everything ready", both, ready, ""],
    [
      "summaries off, speaker models missing",
      both,
      { ...ready, diarization: { ...ready.diarization, models_present: false }, summarizer: { ...ready.summarizer, enabled: false } },
      "No speakers or summary: the speaker models aren't installed; summaries are off.",
    ],
    ["summary model missing", { ...both, speakers: false }, { ...ready, summarizer: { ...ready.summarizer, model_present: false } }, "No summary: the summary model isn't installed."],
    // Off wins over a missing model: turning it on is the first thing to do.
    ["diarization off", { ...both, summary: false }, { ...ready, diarization: { enabled: false, models_present: false } }, "No speakers: speaker identification is off."],
    ["no speech model", { transcript: true, speakers: false, summary: false }, { ...ready, transcriber: { default_model_installed: false } }, "No transcript: the speech model isn't installed."],
    ["statuses unreadable", both, { transcriber: null, diarization: null, summarizer: null }, ""],
  ])("%s", (_, missing, statuses, line) => {
    const shown = document.createElement("p");
    shown.innerHTML = skippedLine(skippedReasons(missing, statuses));
    expect(shown.textContent).toBe(line && `${line} Set this up in Settings`);
    if (line) expect(shown.querySelector("a")?.getAttribute("href")).toBe("#/settings");
  });

  // Speakers ran (their models are present) but the companion program is absent: only the summary is
  // named, and Settings cannot mend it, so there is no link.
  it("names only the parts a reason explains, with no link when Settings cannot help", () => {
    const shown = document.createElement("p");
    shown.innerHTML = skippedLine(skippedReasons(both, { ...ready, summarizer: { ...ready.summarizer, engine_available: false } }));
    expect(shown.textContent).toBe("No summary: the summarizer companion program isn't part of this build.");
    expect(shown.querySelector("a")).toBeNull();
  });
});

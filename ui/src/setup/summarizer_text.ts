// What the pages say when the summarizer companion program is absent: it is not part of this build, and
// nothing here can download it, so no text sends the user looking for it.

export const SUMMARIZER_PROGRAM = "kelvanto-summarize-sidecar";

// The meeting list's banner and the Meeting summaries section of Settings.
export const SUMMARIZER_MISSING =
  `Meeting summaries and Ask need the summarizer companion program (${SUMMARIZER_PROGRAM}), which this build doesn't include, so they are turned off. Transcription and speaker identification work without it.`;

// A note's skipped-steps line.
export const SUMMARIZER_MISSING_REASON = "the summarizer companion program isn't part of this build";

// The chat panel's answer.
export const ASK_NEEDS_SUMMARIZER = `Ask needs the summarizer companion program (${SUMMARIZER_PROGRAM}), which this build doesn't include.`;
export const ASK_NEEDS_MODEL = "Ask needs the summary model. Download it in Settings → Meeting summaries, then try again.";

// The import error dialog's title and text for each kind of failure.
const IMPORT_ERRORS: Record<string, { title: string; text: string }> = {
  unsupported: {
    title: "Unsupported file type",
    text: "Kelvanto can import WAV, MP3, M4A, and FLAC audio files. The file you selected isn’t a supported format.",
  },
  corrupt: {
    title: "Couldn’t read audio",
    text: "The selected file appears to be damaged or in an unexpected format. Try re-exporting it from the original source.",
  },
  empty: {
    title: "No audio found",
    text: "The selected file doesn’t contain any audio data. Choose a file with a recorded audio track.",
  },
  too_large: {
    title: "File too large",
    text: "The selected file is larger than Kelvanto can process. Try trimming or splitting the recording first.",
  },
  consent_required: {
    title: "Recording consent needed",
    text: "Before Kelvanto records or imports a meeting, you need to acknowledge its recording-consent notice. No file was opened.",
  },
  no_window: {
    title: "Import needs the desktop window",
    text: "This Kelvanto runs without its window (--headless), so there is no file picker to choose a recording with. Start Kelvanto without --headless to import one.",
  },
  read_failure: {
    title: "Couldn’t access file",
    text: "Kelvanto wasn’t able to read the selected file. Check that the file still exists and that Kelvanto has permission to access it.",
  },
};

// The core refuses an import before consent as a read failure whose message is "ConsentRequired".
export function importErrorFor(kind: string, message?: unknown): { title: string; text: string } {
  if (message === "ConsentRequired") return IMPORT_ERRORS.consent_required;
  return Object.hasOwn(IMPORT_ERRORS, kind) ? IMPORT_ERRORS[kind] : IMPORT_ERRORS.read_failure;
}

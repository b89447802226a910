// Places where the set-up offers and consent dialogs hook in; until they exist the action goes straight on.
export const slots = {
  // Runs `then` once recording consent is acknowledged.
  withRecordingConsent: (then: () => void): void => then(),
  // Offers the transcription model download, then runs `then`.
  offerTranscriptionModel: async (then: () => void): Promise<void> => then(),
  // Whether the first-run set-up took over the page.
  firstRunSetup: async (): Promise<boolean> => false,
  showSetupOffers: (): void => {},
  // Each showing of the meeting list: reads the recording consent again and draws the recording-law notice.
  meetingListShown: (): void => {},
  // The start-up checks for the transcription model offer and the terms.
  startupChecks: (): void => {},
  // The resource status bar at the foot of the page.
  statusBar: (): void => {},
  // The smarter-search consent dialog for an opt-in state; answers "accept", "decline" or "cancel".
  semanticSearchConsent: async (_state: unknown): Promise<"accept" | "decline" | "cancel"> => "cancel",
  // Fills the re-recording panel for a voice; answers the routine that cancels its enrollment.
  reRecordPanel: (_panel: HTMLElement, _speakerId: number, _done: () => void): (() => void) => () => {},
};

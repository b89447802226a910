// Fills the frame's hooks with the set-up, consent and status-bar modules.
import { slots } from "./frame/slots";
import { currentGeneration } from "./frame/state";
import { showLawNotice } from "./consent/law_notice";
import { readRecordingConsent, withRecordingConsent } from "./consent/recording_consent";
import { runTermsGate } from "./consent/terms_dialog";
import { offerModelDownload, startupModelOffer } from "./setup/model_modal";
import { showSetupCard } from "./setup/setup_card";
import { openSmarterSearchConsent, showSmarterSearchOffer } from "./setup/smarter_search";
import type { SmarterSearchState } from "./setup/smarter_search_text";
import { showSummaryOffer } from "./setup/summary_offer";
import { startStatusBar } from "./status/status_bar";

let startupRan = false;

const liveCheck = (): (() => boolean) => {
  const generation = currentGeneration();
  return () => currentGeneration() === generation;
};

export function installSlots(): void {
  slots.withRecordingConsent = withRecordingConsent;
  slots.offerTranscriptionModel = (then) => offerModelDownload(then);
  slots.semanticSearchConsent = (state) => openSmarterSearchConsent(state as SmarterSearchState);
  slots.meetingListShown = () => {
    readRecordingConsent();
    showLawNotice(document.getElementById("consent-slot"));
  };
  slots.firstRunSetup = () => showSetupCard(document.getElementById("setup-slot"), liveCheck());
  slots.showSetupOffers = () => {
    const live = liveCheck();
    void showSummaryOffer(document.getElementById("summary-offer-slot"), live);
    void showSmarterSearchOffer(document.getElementById("search-offer-slot"), live);
  };
  slots.startupChecks = () => {
    if (startupRan) return;
    startupRan = true;
    void runTermsGate().then(startupModelOffer);
  };
  slots.statusBar = () => void startStatusBar();
}

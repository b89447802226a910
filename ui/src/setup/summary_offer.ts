// The meeting list's offer to set up meeting summaries (the summarizer model download).
import { invoke, listen } from "../bridge";
import { addViewTimer, onCleanup } from "../frame/state";
import { downloadFailedText, logFailure, quietly } from "../frame/ui_helpers";
import { offerBanner } from "./offer_banner";
import { SUMMARIZER_MISSING } from "./summarizer_text";

interface SummarizerStatus {
  engine_available?: boolean;
  cpu_supported?: boolean;
  should_prompt_download?: boolean;
  approx_size_mb?: number;
}

const UNSUPPORTED_CPU =
  "On-device summaries and Ask need a newer processor (roughly 2013 or later). This computer's processor isn't supported, so these features are turned off. Transcription still works.";

export async function showSummaryOffer(slot: HTMLElement | null, live: () => boolean): Promise<void> {
  if (!slot) return;
  let status: SummarizerStatus;
  try {
    status = await invoke<SummarizerStatus>("summarizer_status");
  } catch (error) {
    logFailure("summarizer_status", error);
    return;
  }
  if (!live()) return;
  if (status?.engine_available !== true || status?.cpu_supported !== true) {
    const offer = offerBanner(slot, "summary-offer", "AI features unavailable", []);
    offer.text.textContent = status?.engine_available !== true ? SUMMARIZER_MISSING : UNSUPPORTED_CPU;
    return;
  }
  if (status.should_prompt_download !== true) return;
  const offer = offerBanner(slot, "summary-offer", "Set up meeting summaries", [
    ["download", "Download", true],
    ["later", "Later", false],
    ["cancel", "Cancel", false],
  ]);
  offer.text.textContent = `Meeting summaries need a one-time download (~${status.approx_size_mb ?? 0} MB). The model runs entirely on this device.`;
  const download = offer.button("download");
  const later = offer.button("later");
  const cancel = offer.button("cancel");
  later.addEventListener("click", async () => {
    await quietly("set_summarizer_disclosure", null, { accepted: false });
    offer.hide();
  });
  cancel.addEventListener("click", () => void quietly("cancel_summarizer_download", null));
  download.addEventListener("click", async () => {
    if (download.disabled) return;
    download.disabled = true;
    later.hidden = true;
    cancel.hidden = false;
    offer.bar.hidden = false;
    offer.setBar(null);
    offer.text.textContent = "Starting download…";
    const stop = listen("summarize:download_progress", offer.follow());
    onCleanup(stop);
    let command = "set_summarizer_disclosure";
    try {
      await invoke(command, { accepted: true });
      command = "download_summarizer_model";
      await invoke(command);
      command = "set_summarization_enabled";
      await invoke(command, { enabled: true });
    } catch (error) {
      logFailure(command, error);
      stop();
      offer.text.textContent = downloadFailedText(error);
      download.disabled = false;
      later.hidden = false;
      cancel.hidden = true;
      offer.bar.hidden = true;
      return;
    }
    stop();
    offer.text.textContent = "Model installed — summaries are on for new recordings.";
    offer.setBar(100);
    cancel.hidden = true;
    addViewTimer(setTimeout(offer.hide, 2500));
  });
}

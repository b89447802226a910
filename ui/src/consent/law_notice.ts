// The reminder of the user's duty under recording laws, at the top of the meeting list until dismissed.
import { icon } from "../frame/ui_helpers";

const ACK_KEY = "kelvanto:liability-ack";

function dismissed(): boolean {
  try {
    return localStorage.getItem(ACK_KEY) !== null;
  } catch {
    return false;
  }
}

export function showLawNotice(slot: HTMLElement | null): void {
  if (!slot || dismissed()) return;
  slot.innerHTML = `<section class="banner banner--info law-notice" id="law-notice">${icon("scale-balanced")}
  <span>You are responsible for complying with local recording laws and for informing participants when a recording is being made.</span>
  <button type="button" class="button" data-law-ack>I understand</button>
</section>`;
  slot.querySelector("[data-law-ack]")!.addEventListener("click", () => {
    try {
      localStorage.setItem(ACK_KEY, "1");
    } catch {
      // A refused storage shows the notice again next time.
    }
    slot.innerHTML = "";
  });
}

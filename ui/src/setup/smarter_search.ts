// Smarter search: the consent dialog (also used by the settings view), the meeting list's offer and the
// index follow-up that runs once the embedding model is in place.
import { invoke, listen } from "../bridge";
import { addViewTimer, onCleanup } from "../frame/state";
import { errorText, logFailure, openDialog, quietly } from "../frame/ui_helpers";
import { offerBanner } from "./offer_banner";
import { SmarterSearchState, smarterSearchText } from "./smarter_search_text";

export type SmarterSearchAnswer = "accept" | "decline" | "cancel";

// Answers once; closing the dialog any other way than its buttons answers "cancel".
export function openSmarterSearchConsent(state: SmarterSearchState): Promise<SmarterSearchAnswer> {
  return new Promise((resolve) => {
    const { dialog, body, footer, close } = openDialog("semantic-search-consent-modal", "Find meetings by meaning");
    const text = document.createElement("p");
    text.textContent = smarterSearchText(state);
    body.append(text);
    let answer: SmarterSearchAnswer = "cancel";
    for (const [label, value, primary] of [
      ["Cancel", "cancel", false],
      ["Not now", "decline", false],
      ["Turn on", "accept", true],
    ] as const) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = primary ? "button button--primary" : "button";
      button.textContent = label;
      button.addEventListener("click", () => {
        answer = value;
        close();
      });
      footer.append(button);
    }
    dialog.addEventListener("close", () => resolve(answer), { once: true });
    (footer.lastElementChild as HTMLElement).focus();
  });
}

interface IndexView {
  text: HTMLElement;
  setBar: (fraction: number | null) => void;
}

const meetings = (n: number): string => `${n} ${n === 1 ? "meeting" : "meetings"}`;

// Rebuilds the semantic index and reports on it; resolves once, when it finished.
export function runIndexFollowUp(view: IndexView): Promise<void> {
  return new Promise((resolve) => {
    view.setBar(null);
    view.text.textContent = "Indexing your meetings…";
    let finished = false;
    const stops: Array<() => void> = [];
    const finish = (text: string, full: boolean): void => {
      if (finished) return;
      finished = true;
      for (const stop of stops) stop();
      view.text.textContent = text;
      view.setBar(full ? 100 : 0);
      resolve();
    };
    stops.push(
      listen<{ done?: number; total?: number }>("reindex:progress", (event) => {
        if (finished) return;
        const done = Number(event?.done) || 0;
        const total = Number(event?.total) || 0;
        view.text.textContent = `Indexing ${done} of ${total} meetings…`;
        if (total > 0) view.setBar(Math.round((done / total) * 100));
      }),
      listen<{ notes_embedded?: number }>("reindex:done", (event) =>
        finish(`Smarter search is on — ${meetings(Number(event?.notes_embedded) || 0)} now searchable by meaning.`, true),
      ),
    );
    onCleanup(() => {
      for (const stop of stops) stop();
    });
    invoke<{ started?: boolean }>("reindex_embeddings").then(
      (answer) => {
        if (answer?.started === false) finish("Smarter search is on — new recordings are indexed as you go.", true);
      },
      (error: unknown) => {
        logFailure("reindex_embeddings", error);
        finish("Smarter search is on. You can rebuild the index from Settings.", false);
      },
    );
  });
}

export async function showSmarterSearchOffer(slot: HTMLElement | null, live: () => boolean): Promise<void> {
  if (!slot) return;
  let state: SmarterSearchState;
  try {
    state = await invoke<SmarterSearchState>("semantic_search_optin_state");
  } catch (error) {
    logFailure("semantic_search_optin_state", error);
    return;
  }
  if (!live() || state?.should_prompt !== true) return;
  const offer = offerBanner(slot, "search-offer", "Smarter search", [
    ["turn-on", "Turn on", true],
    ["not-now", "Not now", false],
    ["cancel", "Cancel", false],
  ]);
  offer.text.textContent = smarterSearchText(state);
  const turnOn = offer.button("turn-on");
  const notNow = offer.button("not-now");
  const cancel = offer.button("cancel");
  notNow.addEventListener("click", async () => {
    await quietly("set_semantic_search_optin", null, { accepted: false });
    offer.hide();
  });
  cancel.addEventListener("click", () => void quietly("cancel_semantic_search_download", null));
  turnOn.addEventListener("click", async () => {
    if (turnOn.disabled) return;
    turnOn.disabled = true;
    try {
      await invoke("set_semantic_search_optin", { accepted: true });
    } catch (error) {
      // The core would refuse the download without the opt-in, so the flow ends here.
      logFailure("set_semantic_search_optin", error);
      offer.text.textContent = `Couldn't save your choice: ${errorText(error)}. Try again.`;
      turnOn.disabled = false;
      return;
    }
    notNow.hidden = true;
    cancel.hidden = false;
    offer.bar.hidden = false;
    offer.setBar(null);
    offer.text.textContent = "Starting download…";
    const stop = listen("semantic:download_progress", offer.follow());
    onCleanup(stop);
    let command = "download_semantic_search_model";
    try {
      await invoke(command);
      stop();
      command = "set_semantic_search_enabled";
      await invoke(command, { enabled: true });
    } catch (error) {
      logFailure(command, error);
      stop();
      offer.text.textContent = `Couldn't set up smarter search: ${errorText(error)}. You can try again from Settings.`;
      turnOn.disabled = false;
      notNow.hidden = false;
      cancel.hidden = true;
      offer.bar.hidden = true;
      return;
    }
    cancel.hidden = true;
    await runIndexFollowUp(offer);
    addViewTimer(setTimeout(offer.hide, 3000));
  });
}

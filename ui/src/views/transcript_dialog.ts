// The whole transcript as one editable text, with find, copy and save.
import { invoke } from "../bridge";
import { icon, logFailure, openDialog, showToast, writeClipboard } from "../frame/ui_helpers";
import { parseTranscript, plainText, TranscriptDocument } from "./transcript_text";

// Start offsets of the search text in the text, case ignored, each search resuming after the previous match.
export function matchOffsets(text: string, search: string): number[] {
  if (search === "") return [];
  const haystack = text.toLowerCase();
  const needle = search.toLowerCase();
  const found: number[] = [];
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) found.push(at);
  return found;
}

export function openTranscriptDialog(noteId: string, doc: TranscriptDocument, names: Map<string, string>, saved: () => void): void {
  const { dialog, body, footer, close } = openDialog("transcript-dialog", "Transcript");
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "icon-button dialog__action";
  toggle.setAttribute("aria-label", "Find in transcript");
  toggle.title = "Find in transcript (Ctrl+F)";
  toggle.innerHTML = icon("magnifying-glass");
  dialog.querySelector(".dialog__title")!.append(toggle);
  body.innerHTML = `<div class="find-bar" hidden>
  <input type="search" aria-label="Find in transcript" placeholder="Find in transcript…" autocomplete="off" spellcheck="false">
  <span class="find-bar__count"></span>
  <button type="button" class="icon-button" data-prev aria-label="Previous match" title="Previous match (⇧↩)" disabled>${icon("chevron-up")}</button>
  <button type="button" class="icon-button" data-next aria-label="Next match" title="Next match (↩)" disabled>${icon("chevron-down")}</button>
  <button type="button" class="icon-button" data-close-find aria-label="Close find" title="Close find">${icon("xmark")}</button>
</div>
<textarea class="transcript-dialog__text" rows="20" aria-label="Editable transcript" spellcheck="false"></textarea>`;
  footer.innerHTML = `<button type="button" class="button" data-copy>Copy</button><span class="spacer"></span><button type="button" class="button" data-close>Close</button><button type="button" class="button button--primary" data-save>Save</button>`;
  const bar = body.querySelector<HTMLElement>(".find-bar")!;
  const field = bar.querySelector<HTMLInputElement>("input")!;
  const counter = bar.querySelector<HTMLElement>(".find-bar__count")!;
  const prev = bar.querySelector<HTMLButtonElement>("[data-prev]")!;
  const next = bar.querySelector<HTMLButtonElement>("[data-next]")!;
  const area = body.querySelector<HTMLTextAreaElement>("textarea")!;
  area.value = plainText(doc, names);
  area.focus();
  let matches: number[] = [];
  let currentMatch: number | null = null;

  const showCount = (): void => {
    prev.disabled = next.disabled = matches.length === 0;
    if (field.value === "") counter.textContent = "";
    else if (matches.length === 0) counter.textContent = "No matches";
    else counter.textContent = currentMatch === null ? "" : `${currentMatch + 1} of ${matches.length}`;
  };
  const recompute = (): void => {
    matches = matchOffsets(area.value, field.value);
    if (currentMatch !== null && currentMatch >= matches.length) currentMatch = matches.length ? matches.length - 1 : null;
    showCount();
  };
  const goTo = (k: number): void => {
    if (matches.length === 0) return;
    currentMatch = ((k % matches.length) + matches.length) % matches.length;
    const at = matches[currentMatch];
    area.focus();
    area.setSelectionRange(at, at + field.value.length);
    const style = getComputedStyle(area);
    const lineHeight = parseFloat(style.lineHeight) || 16;
    const lines = area.value.slice(0, at).split("\n").length - 1;
    area.scrollTop = Math.max(0, (parseFloat(style.paddingTop) || 0) + lines * lineHeight - area.clientHeight / 2);
    showCount();
  };
  const openFind = (): void => {
    bar.hidden = false;
    field.focus();
    field.select();
    if (field.value !== "") {
      currentMatch = null;
      recompute();
      goTo(0);
      field.focus();
    }
  };
  const closeFind = (): void => {
    bar.hidden = true;
    matches = [];
    currentMatch = null;
    counter.textContent = "";
    area.focus();
  };
  field.addEventListener("input", () => {
    currentMatch = null;
    recompute();
    if (matches.length) goTo(0);
    field.focus();
  });
  area.addEventListener("input", () => !bar.hidden && recompute());
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      goTo(event.shiftKey ? (currentMatch ?? 0) - 1 : (currentMatch ?? -1) + 1);
      field.focus();
    } else if (event.key === "Escape") {
      event.preventDefault();
      closeFind();
    }
  });
  dialog.addEventListener("keydown", (event) => {
    if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === "f") {
      event.preventDefault();
      openFind();
    }
  });
  toggle.addEventListener("click", () => (bar.hidden ? openFind() : closeFind()));
  bar.querySelector("[data-close-find]")!.addEventListener("click", closeFind);
  prev.addEventListener("click", () => goTo((currentMatch ?? 0) - 1));
  next.addEventListener("click", () => goTo((currentMatch ?? -1) + 1));
  footer.querySelector("[data-copy]")!.addEventListener("click", async () => {
    showToast((await writeClipboard(area.value)) ? "Copied" : "Copy failed");
  });
  const closeButton = footer.querySelector<HTMLButtonElement>("[data-close]")!;
  const save = footer.querySelector<HTMLButtonElement>("[data-save]")!;
  closeButton.addEventListener("click", close);
  save.addEventListener("click", async () => {
    save.disabled = closeButton.disabled = true;
    try {
      await invoke("save_transcript", { id: noteId, doc: parseTranscript(area.value, doc, names) });
      close();
      showToast("Saved");
      saved();
    } catch (error) {
      logFailure("save_transcript", error);
      showToast("Save failed");
      save.disabled = closeButton.disabled = false;
    }
  });
}

// The "Meeting detected" window: offers to record a meeting another application holds, and declines by
// itself after 10 seconds. It imports nothing beyond the shell's bridge and window functions.
import { invoke, listen, windowLabel } from "./bridge";
import { currentWindow } from "./window";

// The auto-answer and the strip that shows it run for the same time.
const AUTO_ANSWER_MS = 10_000;

interface MeetingPrompt {
  instance_id: number;
  app_label: string;
}

let shownId: number | null = null;
// The card answers its prompt once; a failed call lets it answer again.
let answering = false;
let timer: ReturnType<typeof setTimeout> | undefined;

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  // The label comes from other programs: text, never markup.
  if (text !== undefined) node.textContent = text;
  return node;
}

function stopTimer(): void {
  clearTimeout(timer);
  timer = undefined;
}

async function answer(instanceId: number, record: boolean): Promise<void> {
  stopTimer();
  try {
    await invoke("dismiss_meeting_prompt", { instanceId, record });
  } catch (error) {
    console.warn("dismiss_meeting_prompt failed", error);
    if (instanceId === shownId) answering = false;
    return;
  }
  try {
    await currentWindow.hide();
  } catch (error) {
    console.warn("hide popup failed", error);
  }
}

function answerFromCard(record: boolean): void {
  if (shownId === null || answering) return;
  answering = true;
  void answer(shownId, record);
}

function drawCard(prompt: MeetingPrompt): HTMLElement {
  const card = element("section", "prompt-card");
  card.setAttribute("role", "dialog");
  card.setAttribute("aria-live", "polite");
  card.setAttribute("aria-label", "Meeting detected");
  const icon = element("img", "prompt-card__icon");
  icon.src = "/favicon.svg";
  icon.alt = "";
  const text = element("div", "prompt-card__text");
  text.append(
    element("p", "prompt-card__title", `Meeting detected in ${prompt.app_label}.`),
    element("p", "prompt-card__subtitle", "Start recording?"),
  );
  const actions = element("div", "prompt-card__actions");
  const later = element("button", "prompt-button prompt-button--secondary", "Not now");
  const record = element("button", "prompt-button prompt-button--primary", "Record");
  later.type = record.type = "button";
  later.addEventListener("click", () => answerFromCard(false));
  record.addEventListener("click", () => answerFromCard(true));
  actions.append(later, record);
  const strip = element("div", "prompt-card__strip prompt-card__strip--blue");
  strip.style.animationDuration = `${AUTO_ANSWER_MS}ms`;
  card.append(icon, text, actions, strip);
  return card;
}

function show(prompt: MeetingPrompt): void {
  shownId = prompt.instance_id;
  answering = false;
  stopTimer();
  timer = setTimeout(() => answerFromCard(false), AUTO_ANSWER_MS);
  document.body.replaceChildren(drawCard(prompt));
}

document.documentElement.dataset.window = windowLabel;

listen<MeetingPrompt>("meeting:detected", (prompt) => {
  if (prompt.instance_id !== shownId) show(prompt);
});
// The meeting is over: its prompt is declined even if the card answered it already.
listen<{ instance_id: number }>("meeting:ended", (ended) => {
  if (shownId !== null && ended.instance_id === shownId) void answer(shownId, false);
});

invoke<MeetingPrompt | null>("current_meeting_prompt").then(
  (prompt) => {
    if (shownId !== null) return;
    if (prompt) {
      show(prompt);
    } else {
      currentWindow.hide().catch((error: unknown) => console.warn("hide popup failed", error));
    }
  },
  (error: unknown) => console.warn("current_meeting_prompt failed", error),
);

// The "Meeting ended" window: counts down and stops the recording of a meeting that ended, unless the user
// keeps recording. It imports nothing beyond the shell's bridge and window functions.
import { invoke, listen, windowLabel } from "./bridge";
import { currentWindow } from "./window";

const TICK_MS = 250;

interface EndPrompt {
  instance_id: number;
  app_label: string;
  auto_stop_after_ms: number;
}

let shownId: number | null = null;
// Set from the card's answer until it fails; the window holds its closes while a prompt waits.
let answered = true;
let ticker: ReturnType<typeof setInterval> | undefined;
let countdown: HTMLElement | null = null;

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  // The label comes from other programs: text, never markup.
  if (text !== undefined) node.textContent = text;
  return node;
}

function holdCloses(held: boolean): void {
  currentWindow.holdClose(held).catch((error: unknown) => console.warn("hold_close failed", error));
}

function stopTicker(): void {
  clearInterval(ticker);
  ticker = undefined;
}

function waiting(): boolean {
  return shownId !== null && !answered;
}

async function answer(stop: boolean): Promise<void> {
  if (!waiting()) return;
  const instanceId = shownId;
  answered = true;
  stopTicker();
  try {
    await invoke("dismiss_meeting_end_prompt", { instanceId, stop });
  } catch (error) {
    console.warn("dismiss_meeting_end_prompt failed", error);
    if (instanceId === shownId) answered = false;
    return;
  }
  if (instanceId === shownId) holdCloses(false);
  try {
    await currentWindow.hide();
  } catch (error) {
    console.warn("hide popup_end failed", error);
  }
}

function stopsInText(remainingMs: number): string {
  return `Stops in ${Math.max(0, Math.ceil(remainingMs / 1000))}s`;
}

function startCountdown(durationMs: number): void {
  stopTicker();
  const deadline = performance.now() + durationMs;
  const tick = (): boolean => {
    const remaining = deadline - performance.now();
    if (countdown) countdown.textContent = stopsInText(remaining);
    return remaining <= 0;
  };
  tick();
  ticker = setInterval(() => {
    if (!tick()) return;
    stopTicker();
    void answer(true);
  }, TICK_MS);
}

function drawCard(prompt: EndPrompt): HTMLElement {
  const card = element("section", "prompt-card");
  card.setAttribute("role", "dialog");
  card.setAttribute("aria-live", "polite");
  card.setAttribute("aria-label", "Meeting ended \u2014 stop recording?");
  const icon = element("img", "prompt-card__icon");
  icon.src = "/favicon.svg";
  icon.alt = "";
  const text = element("div", "prompt-card__text");
  const subtitle = element("p", "prompt-card__subtitle");
  countdown = element("span", "prompt-card__countdown");
  subtitle.append(
    element("span", "prompt-card__label", prompt.app_label),
    element("span", "prompt-card__separator", " \u00b7 "),
    countdown,
  );
  text.append(element("p", "prompt-card__title", "Meeting ended \u2014 stop recording?"), subtitle);
  const actions = element("div", "prompt-card__actions");
  const stop = element("button", "prompt-button prompt-button--primary", "Stop now");
  const keep = element("button", "prompt-button prompt-button--secondary", "Keep recording");
  stop.type = keep.type = "button";
  stop.addEventListener("click", () => void answer(true));
  keep.addEventListener("click", () => void answer(false));
  actions.append(stop, keep);
  const strip = element("div", "prompt-card__strip prompt-card__strip--red");
  strip.style.animationDuration = `${prompt.auto_stop_after_ms}ms`;
  card.append(icon, text, actions, strip);
  return card;
}

function show(prompt: EndPrompt): void {
  shownId = prompt.instance_id;
  answered = false;
  holdCloses(true);
  document.body.replaceChildren(drawCard(prompt));
  startCountdown(prompt.auto_stop_after_ms);
}

document.documentElement.dataset.window = windowLabel;

document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape" || !waiting()) return;
  event.preventDefault();
  void answer(false);
});
// The shell refuses the close only while a prompt waits; then it keeps recording.
currentWindow.onCloseRequested(() => void answer(false));
listen<EndPrompt>("meeting:end_prompt", (prompt) => {
  if (prompt.instance_id !== shownId) show(prompt);
});
// Stopped elsewhere: nothing is left to stop.
listen("capture:stopped", () => void answer(false));

invoke<EndPrompt | null>("current_meeting_end_prompt").then(
  (prompt) => {
    if (shownId !== null) return;
    if (prompt) {
      show(prompt);
    } else {
      currentWindow.hide().catch((error: unknown) => console.warn("hide popup_end failed", error));
    }
  },
  (error: unknown) => console.warn("current_meeting_end_prompt failed", error),
);

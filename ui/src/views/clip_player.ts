// One sample playing at a time in the whole window, on whichever audio element it was started with.

interface Playback {
  button: HTMLButtonElement;
  idle: string;
  stop: () => void;
}

let active: Playback | null = null;

// The idle content with the play icon swapped for a pause icon and the first whole word "Play" turned into "Stop".
export function playingContent(idle: string): string {
  return idle.replace(/name="play"/, 'name="pause"').replace(/\bPlay\b/, "Stop");
}

export function playingButton(): HTMLButtonElement | null {
  return active?.button ?? null;
}

export function stopClip(): void {
  active?.stop();
}

export function isPlaying(button: HTMLButtonElement): boolean {
  return active?.button === button;
}

// Answers whether playback started: pressing the button that is playing stops it instead.
export function toggleClip(
  button: HTMLButtonElement,
  audio: HTMLAudioElement,
  startSecond: number | null,
  endSecond: number | null,
  idle: string,
  playing: string,
): boolean {
  if (isPlaying(button)) {
    stopClip();
    return false;
  }
  stopClip();
  const listeners = new AbortController();
  let ended = false;
  const end = (): void => {
    if (ended) return;
    ended = true;
    listeners.abort();
    button.innerHTML = idle;
    button.removeAttribute("aria-pressed");
    if (active?.button === button) active = null;
  };
  active = {
    button,
    idle,
    stop: () => {
      audio.pause();
      end();
    },
  };
  button.innerHTML = playing;
  button.setAttribute("aria-pressed", "true");
  if (startSecond !== null) audio.currentTime = startSecond;
  const started = audio.play();
  // Listened to only once the start request settled: the pause that stopped a previous sample on the same
  // element is still queued until then and must not end this one.
  const afterStart = (): void => {
    if (ended) return;
    audio.addEventListener("pause", end, { signal: listeners.signal });
    audio.addEventListener("ended", end, { signal: listeners.signal });
    if (startSecond !== null) audio.currentTime = startSecond;
    if (endSecond === null) return;
    audio.addEventListener(
      "timeupdate",
      () => {
        if (audio.currentTime >= endSecond) audio.pause();
      },
      { signal: listeners.signal },
    );
  };
  void Promise.resolve(started).then(afterStart, (error: unknown) => {
    console.warn("[kelvanto] clip playback failed:", error instanceof Error ? error.message : String(error));
    afterStart();
  });
  return true;
}

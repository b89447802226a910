// What the main page keeps for its whole life: the route counter, the cleanup list and the per-note caches.
import { BoundedMap } from "./bounded_map";

export interface TranscriptionState {
  state: "running" | "done" | "failed";
  providerId?: string | null;
  error?: string | null;
}

export interface PhaseProgress {
  phase?: string | null;
  pct?: number | null;
  run_pct?: number | null;
}

export const PHASE_LABELS: Record<string, string> = {
  preparing: "Getting ready…",
  loading_models: "Loading models…",
  analysing: "Analysing audio…",
  identifying: "Identifying speakers…",
  diarizing: "Identifying speakers…",
  consolidating: "Identifying speakers…",
  deduping: "Identifying speakers…",
  voice_id: "Identifying speakers…",
  summarising: "Summarising…",
};

export function phaseLabel(phase: unknown): string | undefined {
  return typeof phase === "string" && Object.hasOwn(PHASE_LABELS, phase) ? PHASE_LABELS[phase] : undefined;
}

export const transcriptionStates = new BoundedMap<string, TranscriptionState>(500);
export const transcriptionProgress = new BoundedMap<string, PhaseProgress>(500);
export const analysisStates = new BoundedMap<string, "running" | "failed">(500);
export const analysisProgress = new BoundedMap<string, PhaseProgress>(500);

export const scrollMemory = new BoundedMap<string, number>(200);
export const routeLabels = new BoundedMap<string, string>(200);

let routeCounter = 0;

export function nextGeneration(): number {
  return ++routeCounter;
}

export function currentGeneration(): number {
  return routeCounter;
}

// Functions that end what the current view left running, plus its timers.
const cleanups: Array<() => void> = [];
const timers = new Set<ReturnType<typeof setTimeout>>();

export function onCleanup(cleanup: () => void): void {
  cleanups.push(cleanup);
}

export function addViewTimer(timer: ReturnType<typeof setTimeout>): void {
  timers.add(timer);
}

export function runCleanups(): void {
  for (const timer of timers) {
    clearTimeout(timer);
    clearInterval(timer);
  }
  timers.clear();
  while (cleanups.length > 0) {
    const cleanup = cleanups.pop()!;
    try {
      cleanup();
    } catch (error) {
      console.warn("listener unsubscribe failed", error);
    }
  }
}

// The settings sections' event subscriptions; the router ends them on every route change, newest first.
const settingsSubscriptions: Array<() => void> = [];

export function addSettingsSubscription(unsubscribe: () => void): void {
  settingsSubscriptions.push(unsubscribe);
}

export function endSettingsSubscriptions(): void {
  while (settingsSubscriptions.length > 0) {
    const unsubscribe = settingsSubscriptions.pop()!;
    try {
      unsubscribe();
    } catch (error) {
      console.warn("settings listener unsubscribe failed", error);
    }
  }
}

// Starts a view: a new render generation, and nothing of the previous view left running.
export function startView(): number {
  const generation = nextGeneration();
  runCleanups();
  return generation;
}

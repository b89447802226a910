// A scripted core for views under happy-dom: each command answers from a table, or fails as an absent one.
import { vi } from "vitest";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
export const answers = new Map<string, Answer>();

export async function fakeInvoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  calls.push({ command, args });
  if (!answers.has(command)) throw `Command ${command} not found`;
  const answer = answers.get(command);
  return typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
}

// Event listeners of the page under test, by event name.
const listeners = new Map<string, Set<(payload: unknown) => void>>();

export function fakeListen(event: string, callback: (payload: unknown) => void): () => void {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event)!.add(callback);
  return () => listeners.get(event)?.delete(callback);
}

// The core emits an event to the page.
export function fakeEmit(event: string, payload: unknown): void {
  for (const callback of [...(listeners.get(event) ?? [])]) callback(payload);
}

export function resetCore(): void {
  calls.length = 0;
  answers.clear();
  listeners.clear();
}

export const bridgeMock = () => ({
  invoke: vi.fn(fakeInvoke),
  listen: vi.fn(fakeListen),
  convertFileSrc: (path: string) => path,
  windowLabel: "main",
});

// Lets pending promise chains run.
export const settle = async (): Promise<void> => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};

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

export function resetCore(): void {
  calls.length = 0;
  answers.clear();
}

export const bridgeMock = () => ({
  invoke: vi.fn(fakeInvoke),
  listen: vi.fn(() => () => {}),
  convertFileSrc: (path: string) => path,
  windowLabel: "main",
});

// Lets pending promise chains run.
export const settle = async (): Promise<void> => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};

// The page's way to the core: commands with replies and events. Inside the desktop window the shell injects
// `__KELVANTO_IPC__`; in a browser against the loopback bridge the same calls go over HTTP.
import { Leading, readReply } from "./leading_items";

type EventCallback = (payload: unknown) => void;

interface ShellIpc {
  readonly label: string;
  // `leading` gets an array reply's first items early where the reply comes in pieces (over HTTP); the
  // desktop window's shell hands every reply whole.
  invoke(command: string, args: unknown, leading?: Leading): Promise<unknown>;
  listen(event: string, callback: EventCallback): number;
  unlisten(id: number): void;
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __KELVANTO_IPC__?: ShellIpc;
  }
}

const TOKEN_KEY = "kelvanto:bridge-token";

function bridgeToken(): string {
  const fromUrl = new URLSearchParams(window.location.search).get("token");
  if (fromUrl) {
    sessionStorage.setItem(TOKEN_KEY, fromUrl);
    return fromUrl;
  }
  return sessionStorage.getItem(TOKEN_KEY) ?? "";
}

class HttpIpc implements ShellIpc {
  readonly label = "main";
  private source: EventSource | null = null;
  private readonly listeners = new Map<number, { event: string; callback: EventCallback }>();
  private readonly subscribed = new Set<string>();
  private nextId = 1;

  async invoke(command: string, args: unknown, leading?: Leading): Promise<unknown> {
    const response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${bridgeToken()}`, "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
    });
    if (!response.ok) throw `bridge answered HTTP ${response.status}`;
    const reply = (await (leading ? readReply(response, leading) : response.json())) as {
      ok?: unknown;
      error?: string;
    };
    if (reply.error !== undefined) throw reply.error;
    return reply.ok;
  }

  listen(event: string, callback: EventCallback): number {
    const id = this.nextId++;
    this.listeners.set(id, { event, callback });
    if (!this.source) {
      this.source = new EventSource(`/events?token=${encodeURIComponent(bridgeToken())}`);
      // Lets automation know when emitted events start reaching the page.
      this.source.addEventListener("open", () => document.documentElement.setAttribute("data-events", "live"));
    }
    if (!this.subscribed.has(event)) {
      this.subscribed.add(event);
      this.source.addEventListener(event, (message) => {
        const payload: unknown = JSON.parse((message as MessageEvent<string>).data);
        for (const listener of [...this.listeners.values()]) {
          if (listener.event === event) listener.callback(payload);
        }
      });
    }
    return id;
  }

  unlisten(id: number): void {
    this.listeners.delete(id);
  }

  // The bridge serves recordings itself; the asset scheme exists only in the desktop window.
  convertFileSrc(path: string): string {
    return `/asset/${encodeURIComponent(path)}`;
  }
}

const ipc: ShellIpc = window.__KELVANTO_IPC__ ?? new HttpIpc();

export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  leading?: Leading,
): Promise<T> {
  return ipc.invoke(command, args, leading) as Promise<T>;
}

// Returns the function that stops listening.
export function listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  const id = ipc.listen(event, callback as EventCallback);
  return () => ipc.unlisten(id);
}

export function convertFileSrc(path: string): string {
  return ipc.convertFileSrc(path);
}

export const windowLabel = ipc.label;

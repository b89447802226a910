// Shared view helpers: background call logging, the toast, notifications, the clipboard and dialogs.
import { invoke } from "../bridge";

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  const message = (error as { message?: unknown } | null)?.message;
  if (typeof message === "string") return message;
  return String(error);
}

// "Download failed: Could not resolve host …": the core's "download: " kind is not said twice.
export function downloadFailedText(error: unknown): string {
  return `Download failed: ${errorText(error).replace(/^download:\s*/i, "")}`;
}

// A background failure: the command and the error only, never the arguments (they may hold secrets).
export function logFailure(command: string, error: unknown): void {
  console.warn(`[kelvanto] ${command} failed:`, errorText(error));
}

// A call whose failure only goes to the console; answers `fallback` then.
export async function quietly<T>(command: string, fallback: T, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (error) {
    logFailure(command, error);
    return fallback;
  }
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;

export function showToast(text: string): void {
  let host = document.getElementById("toast-host");
  if (!host) {
    host = document.createElement("div");
    host.id = "toast-host";
    host.className = "toast";
    host.setAttribute("role", "status");
    host.setAttribute("aria-live", "polite");
    document.body.append(host);
  }
  host.textContent = text;
  host.classList.add("toast--shown");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => host.classList.remove("toast--shown"), 2200);
}

export async function notify(title: string, body: string): Promise<void> {
  if (!("Notification" in window)) return;
  try {
    let permission = Notification.permission;
    if (permission === "default") permission = await Notification.requestPermission();
    if (permission === "granted") new Notification(title, { body });
  } catch (error) {
    console.warn("Notification failed", errorText(error));
  }
}

export async function writeClipboard(text: string): Promise<boolean> {
  if (!navigator.clipboard?.writeText) return false;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    console.warn("clipboard write failed", errorText(error));
    return false;
  }
}

export interface OpenDialog {
  dialog: HTMLDialogElement;
  body: HTMLElement;
  footer: HTMLElement;
  close: () => void;
}

// A modal dialog that also closes on Escape or a click outside it, and gives the focus back when gone.
export function openDialog(id: string, title: string): OpenDialog {
  document.getElementById(id)?.remove();
  const returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const dialog = document.createElement("dialog");
  dialog.id = id;
  dialog.className = "dialog";
  const heading = document.createElement("h2");
  heading.className = "dialog__title";
  heading.id = `${id}-title`;
  heading.textContent = title;
  dialog.setAttribute("aria-labelledby", heading.id);
  const body = document.createElement("div");
  body.className = "dialog__body";
  const footer = document.createElement("div");
  footer.className = "dialog__footer";
  dialog.append(heading, body, footer);
  const close = (): void => {
    if (dialog.open) dialog.close();
  };
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) {
      const box = dialog.getBoundingClientRect();
      const inside =
        event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
      if (!inside) close();
    }
  });
  dialog.addEventListener("close", () => {
    dialog.remove();
    returnFocus?.focus();
  });
  document.body.append(dialog);
  dialog.showModal();
  return { dialog, body, footer, close };
}

// Markup for a packaged icon; `library` "system" for the library's own three.
export function icon(name: string, label?: string, library?: "system"): string {
  const lib = library ? ` library="${library}"` : "";
  const labelled = label ? ` label="${label}"` : "";
  return `<wa-icon name="${name}"${lib}${labelled}></wa-icon>`;
}

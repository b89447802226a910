// The assistant chat panel, built once and kept across pages; every message goes in as plain text.
import { invoke } from "../bridge";
import { ASK_NEEDS_MODEL, ASK_NEEDS_SUMMARIZER } from "../setup/summarizer_text";
import { errorText, icon } from "../frame/ui_helpers";

const LOG_LIMIT = 100;
const EMPTY_TEXT = "Ask about your meetings and people — all answered on your device.";

interface Entity {
  id?: unknown;
  kind?: unknown;
  label?: unknown;
}
interface Proposal {
  slug: string;
  field: string;
  name: string;
  current_value?: string | null;
  new_value: string;
}
interface ChatReply {
  reply?: string | null;
  entities?: Entity[];
  proposals?: Proposal[];
}

interface Panel {
  panel: HTMLElement;
  toggle: HTMLButtonElement;
  log: HTMLElement;
  input: HTMLTextAreaElement;
  send: HTMLButtonElement;
}

let built: Panel | null = null;

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const decoded = (part: string): string => {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
};

export function contextLine(hash: string): string | null {
  const contact = /^#\/contacts\/([^/?]+)/.exec(hash);
  if (contact && !/^#\/contacts\/review(?:[/?]|$)/.test(hash)) {
    return `The user is currently viewing the contact page for kelvanto:person/${decoded(contact[1])}.`;
  }
  const note = /^#\/notes\/([^/?]+)/.exec(hash);
  if (note) return `The user is currently viewing the meeting note kelvanto:meeting/${decoded(note[1])}.`;
  return null;
}

export function entityHref(id: string): string | null {
  for (const [prefix, route] of [
    ["kelvanto:person/", "#/contacts/"],
    ["kelvanto:meeting/", "#/notes/"],
  ] as const) {
    if (id.startsWith(prefix)) {
      const rest = id.slice(prefix.length);
      return rest === "" ? null : route + encodeURIComponent(rest);
    }
  }
  return null;
}

// `companionMissing`: the summarizer status says the companion program is absent, which a missing model
// would otherwise hide (the core looks for the model first).
export function errorEntryText(error: string, companionMissing = false): string {
  if (/model not downloaded|engine not installed/i.test(error) && companionMissing) return ASK_NEEDS_SUMMARIZER;
  if (/model not downloaded/i.test(error)) return ASK_NEEDS_MODEL;
  if (/engine not installed/i.test(error)) return ASK_NEEDS_SUMMARIZER;
  if (/could not start/i.test(error)) return "Chat isn't available in this build.";
  if (/cpu-unsupported/i.test(error)) {
    return "Ask needs a newer processor (roughly 2013 or later). This computer's processor isn't supported.";
  }
  if (/chat-busy/i.test(error)) return "Ask is finishing another request (such as a note summary). Try again in a moment.";
  return "Sorry — something went wrong answering that. Please try again.";
}

function prune(log: HTMLElement): void {
  while (log.children.length > LOG_LIMIT) log.firstElementChild?.remove();
  log.scrollTop = log.scrollHeight;
}

function addEntry(log: HTMLElement, kind: string, text: string): HTMLElement {
  log.querySelector(".chat__empty")?.remove();
  const entry = element("div", `chat__entry chat__entry--${kind}`, text);
  log.append(entry);
  return entry;
}

function proposalCard(proposal: Proposal): HTMLElement {
  const card = element("div", "chat__entry chat__entry--assistant chat__proposal");
  const current = (proposal.current_value ?? "").trim();
  const question = element("p", undefined, `Set ${proposal.name}'s ${proposal.field}?`);
  const change = element("p", "muted", `${current === "" ? "(unset)" : proposal.current_value} → ${proposal.new_value}`);
  const confirm = element("button", "button button--primary", "Confirm");
  const cancel = element("button", "button", "Cancel");
  confirm.type = cancel.type = "button";
  card.append(question, change, confirm, cancel);
  const finish = (text: string): void => {
    card.replaceChildren(element("p", undefined, text));
    card.classList.add("chat__proposal--done");
  };
  cancel.addEventListener("click", () => finish("Cancelled — nothing was changed."));
  confirm.addEventListener("click", async () => {
    confirm.disabled = cancel.disabled = true;
    let applied: { slug: string; field: string; new_value: string; previous_value?: string | null };
    try {
      applied = await invoke("chat_apply_contact_update", {
        update: { slug: proposal.slug, field: proposal.field, new_value: proposal.new_value },
      });
    } catch (error) {
      confirm.disabled = cancel.disabled = false;
      card.append(element("p", "chat__error", `Couldn't apply: ${errorText(error)}`));
      return;
    }
    finish(`Updated ${proposal.name}'s ${applied.field} to ${applied.new_value}.`);
    const undo = element("button", "button", "Undo");
    undo.type = "button";
    card.append(undo);
    undo.addEventListener("click", async () => {
      undo.disabled = true;
      try {
        await invoke("chat_undo_contact_update", {
          undo: { slug: applied.slug, field: applied.field, previous_value: applied.previous_value ?? null },
        });
        card.replaceChildren(element("p", undefined, `Reverted ${proposal.name}'s ${applied.field}.`));
      } catch (error) {
        undo.disabled = false;
        card.append(element("p", "chat__error", `Couldn't undo: ${errorText(error)}`));
      }
    });
  });
  return card;
}

function showReply(log: HTMLElement, reply: ChatReply | null): void {
  const text = typeof reply?.reply === "string" ? reply.reply.trim() : "";
  if (text !== "") addEntry(log, "assistant", text);
  const seen = new Set<string>();
  const links: HTMLElement[] = [];
  for (const entity of reply?.entities ?? []) {
    if (typeof entity?.id !== "string" || seen.has(entity.id)) continue;
    seen.add(entity.id);
    const href = entityHref(entity.id);
    if (href === null) continue;
    const link = element("a", undefined, typeof entity.label === "string" && entity.label.trim() !== "" ? entity.label : entity.id);
    link.href = href;
    link.dataset.entityId = entity.id;
    link.dataset.entityKind = String(entity.kind ?? "");
    const item = element("li");
    item.append(link);
    links.push(item);
  }
  if (links.length > 0) {
    log.querySelector(".chat__empty")?.remove();
    const nav = element("nav", "chat__entry chat__related");
    nav.setAttribute("aria-label", "Related notes and contacts");
    const list = element("ul");
    list.append(...links);
    nav.append(element("h3", undefined, "Related"), list);
    log.append(nav);
  }
  const proposals = reply?.proposals ?? [];
  for (const proposal of proposals) {
    log.querySelector(".chat__empty")?.remove();
    log.append(proposalCard(proposal));
  }
  if (text === "" && links.length === 0 && proposals.length === 0) addEntry(log, "assistant", "(no answer)");
  prune(log);
}

export function buildChatPanel(): Panel {
  if (built) return built;
  const toggle = element("button", "chat-toggle", "Ask");
  toggle.type = "button";
  toggle.setAttribute("aria-label", "Open chat");
  toggle.title = "Ask about your meetings and people";
  toggle.setAttribute("aria-expanded", "false");
  toggle.setAttribute("aria-controls", "chat-panel");

  const panel = element("aside", "chat");
  panel.id = "chat-panel";
  panel.setAttribute("aria-label", "Ask Kelvanto — chat with your notes");
  panel.hidden = true;
  const header = element("header", "chat__header");
  const title = element("h2", "chat__title", "Ask Kelvanto");
  const reset = element("button", "button button--small", "New chat");
  reset.title = "Start a new conversation";
  const size = element("button", "button button--small chat__size");
  size.innerHTML = icon("up-right-and-down-left-from-center");
  size.setAttribute("aria-label", "Expand chat");
  size.setAttribute("aria-pressed", "false");
  size.title = "Expand to fill the window";
  const hide = element("button", "button button--small", "✕");
  hide.setAttribute("aria-label", "Hide chat");
  hide.title = "Hide chat";
  for (const button of [reset, size, hide]) button.type = "button";
  header.append(title, reset, size, hide);

  const log = element("div", "chat__log");
  log.setAttribute("role", "log");
  log.setAttribute("aria-live", "polite");
  log.setAttribute("aria-label", "Conversation");
  const showEmpty = (): void => {
    log.replaceChildren(element("p", "chat__empty muted", EMPTY_TEXT));
  };
  showEmpty();

  const composer = element("div", "chat__composer");
  const input = element("textarea", "chat__input");
  input.rows = 1;
  input.setAttribute("aria-label", "Message");
  input.placeholder = "Ask about your meetings and people…";
  const send = element("button", "button button--primary", "Send");
  send.type = "button";
  composer.append(input, send);
  panel.append(header, log, composer);
  document.body.append(panel, toggle);

  const open = (): void => {
    panel.hidden = false;
    toggle.setAttribute("aria-expanded", "true");
    input.focus();
  };
  const close = (): void => {
    panel.hidden = true;
    toggle.setAttribute("aria-expanded", "false");
    toggle.focus();
  };
  toggle.addEventListener("click", () => (panel.hidden ? open() : close()));
  hide.addEventListener("click", close);
  // As in a dialog, Escape inside the panel closes it.
  panel.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    event.preventDefault();
    close();
  });
  size.addEventListener("click", () => {
    const maximized = !panel.classList.contains("chat--maximized");
    panel.classList.toggle("chat--maximized", maximized);
    size.innerHTML = icon(maximized ? "down-left-and-up-right-to-center" : "up-right-and-down-left-from-center");
    size.setAttribute("aria-label", maximized ? "Restore chat size" : "Expand chat");
    size.setAttribute("aria-pressed", String(maximized));
    size.title = maximized ? "Restore to the docked size" : "Expand to fill the window";
    input.focus();
  });
  reset.addEventListener("click", () => {
    showEmpty();
    invoke("chat_send", { message: "", context: null, reset: true }).catch(() => {});
  });

  const setBusy = (busy: boolean): void => {
    input.disabled = send.disabled = busy;
    panel.setAttribute("aria-busy", String(busy));
  };
  const submit = async (): Promise<void> => {
    const message = input.value.trim();
    if (message === "") return;
    addEntry(log, "user", message);
    input.value = "";
    setBusy(true);
    const pending = element("div", "chat__entry chat__entry--assistant chat__pending");
    pending.setAttribute("role", "status");
    pending.setAttribute("aria-label", "Thinking");
    pending.append("Thinking", element("span", "chat__dots", "..."));
    log.append(pending);
    try {
      const reply = await invoke<ChatReply>("chat_send", { message, context: contextLine(window.location.hash), reset: false });
      pending.remove();
      showReply(log, reply);
    } catch (error) {
      pending.remove();
      const text = errorText(error);
      let companionMissing = false;
      if (/model not downloaded/i.test(text)) {
        const status = await invoke<{ engine_available?: boolean }>("summarizer_status").catch(() => null);
        companionMissing = status?.engine_available === false;
      }
      addEntry(log, /chat-busy/i.test(text) ? "notice" : "error", errorEntryText(text, companionMissing));
      prune(log);
    } finally {
      setBusy(false);
      input.focus();
    }
  };
  send.addEventListener("click", () => void submit());
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void submit();
    }
  });
  built = { panel, toggle, log, input, send };
  return built;
}

// The note's header data the user may correct: participants, tags, summary, action items and decisions.
import { invoke } from "../bridge";
import { escapeHtml } from "../frame/formats";
import { errorText, icon, logFailure, quietly } from "../frame/ui_helpers";
import { attachSuggestions } from "./suggestion_list";

export interface ActionItem {
  text: string;
  owner?: string | null;
  due?: string | null;
  done?: boolean;
  status?: string;
  source?: string;
  [field: string]: unknown;
}

interface Metadata {
  participants: string[];
  tags: string[];
  summary: string;
  summary_degraded: boolean;
  action_items: ActionItem[];
  decisions: string[];
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v) => typeof v === "string") : []);

function metadataOf(reply: unknown): Metadata {
  const record = (reply ?? {}) as Record<string, unknown>;
  return {
    participants: texts(record.participants),
    tags: texts(record.tags),
    summary: typeof record.summary === "string" ? record.summary : "",
    summary_degraded: record.summary_degraded === true,
    action_items: Array.isArray(record.action_items) ? (record.action_items as ActionItem[]) : [],
    decisions: texts(record.decisions),
  };
}

// Chips with a remove button and a field that adds on ",", Enter or 200 ms after leaving it.
export function tagEditor(container: HTMLElement, initial: string[], suggestions: () => string[], changed: (tags: string[]) => void): void {
  const tags = [...initial];
  container.classList.add("tag-editor");
  container.innerHTML = `<span class="tag-editor__chips"></span><input type="text" class="tag-editor__field" aria-label="Add tag" placeholder="Add tag…" autocomplete="off">`;
  const chips = container.querySelector<HTMLElement>(".tag-editor__chips")!;
  const field = container.querySelector<HTMLInputElement>("input")!;
  const draw = (): void => {
    chips.innerHTML = tags
      .map(
        (tag, i) =>
          `<span class="chip">${escapeHtml(tag)}<button type="button" class="chip__remove" data-i="${i}" aria-label="Remove tag ${escapeHtml(tag)}" title="Remove tag ${escapeHtml(tag)}">×</button></span>`,
      )
      .join("");
  };
  const add = (text: string): void => {
    const tag = text.trim();
    field.value = "";
    if (tag === "" || tags.some((t) => t.toLowerCase() === tag.toLowerCase())) return;
    tags.push(tag);
    draw();
    changed([...tags]);
  };
  chips.addEventListener("click", (event) => {
    const button = (event.target as Element).closest<HTMLElement>(".chip__remove");
    if (!button) return;
    const tag = tags[Number(button.dataset.i)];
    const at = tags.indexOf(tag);
    if (at >= 0) tags.splice(at, 1);
    draw();
    changed([...tags]);
  });
  attachSuggestions(field, suggestions, (text) => add(text));
  field.addEventListener("keydown", (event) => {
    if (event.defaultPrevented) return;
    if (event.key === "," || event.key === "Enter") {
      event.preventDefault();
      add(field.value);
    } else if (event.key === "Backspace" && field.value === "" && tags.length > 0) {
      tags.pop();
      draw();
      changed([...tags]);
    }
  });
  field.addEventListener("blur", () => setTimeout(() => field.value.trim() && add(field.value), 200));
  draw();
}

function actionLine(item: ActionItem): string {
  const deferred = item.status === "deferred";
  const owner = item.owner ? ` — ${escapeHtml(item.owner)}` : "";
  const due = item.due ? ` (due ${escapeHtml(item.due)})` : "";
  const badge = deferred ? ` <span class="badge badge--muted">${icon("clock-rotate-left")}deferred</span>` : "";
  const classes = ["action", item.done ? "action--done" : "", deferred ? "action--deferred" : ""].join(" ").trim();
  return `<li class="${classes}">${item.done ? "☑" : "☐"} ${escapeHtml(item.text)}${badge}${owner}${due}</li>`;
}

const listOrDash = (lines: string[]): string => (lines.length ? `<ul>${lines.join("")}</ul>` : `<p>—</p>`);

class DetailsPanel {
  private suggestions: string[] = [];

  constructor(
    private readonly container: HTMLElement,
    private readonly id: string,
    private data: Metadata,
  ) {}

  async loadSuggestions(): Promise<void> {
    this.suggestions = texts(await quietly<unknown>("list_all_tags", []));
  }

  view(): void {
    const data = this.data;
    const summary =
      data.summary_degraded && data.summary.trim() === ""
        ? `<p class="warning">${icon("triangle-exclamation")}Summary unavailable — transcript preserved <button type="button" class="button" data-reanalyse>Re-analyse</button></p>`
        : `<p>${data.summary.trim() ? escapeHtml(data.summary) : "—"}</p>`;
    const participants = data.participants.length
      ? data.participants.map((name) => `<span class="chip">${escapeHtml(name)}</span>`).join("")
      : "—";
    this.container.innerHTML = `<div class="section-head"><h2>Details</h2><button type="button" class="button" data-edit>Edit details</button></div>
<dl class="details__rows">
  <dt>Participants</dt><dd class="details__participants">${participants}</dd>
  <dt>Tags</dt><dd class="details__tags"></dd>
  <dt>Summary</dt><dd class="details__summary">${summary}</dd>
  <dt>Action items</dt><dd class="details__actions">${listOrDash(data.action_items.map(actionLine))}</dd>
  <dt>Decisions</dt><dd class="details__decisions">${listOrDash(data.decisions.map((d) => `<li>${escapeHtml(d)}</li>`))}</dd>
</dl>`;
    tagEditor(this.container.querySelector(".details__tags")!, data.tags, () => this.suggestions, (tags) => void this.saveTags(tags));
    this.container.querySelector("[data-edit]")!.addEventListener("click", () => this.edit());
    const reanalyse = this.container.querySelector<HTMLButtonElement>("[data-reanalyse]");
    reanalyse?.addEventListener("click", async () => {
      reanalyse.textContent = "Re-analysing…";
      reanalyse.disabled = true;
      try {
        await invoke("rerun_enrichment", { noteId: this.id });
      } catch (error) {
        reanalyse.textContent = "Re-analyse";
        reanalyse.disabled = false;
        logFailure("rerun_enrichment", error);
      }
    });
  }

  private async saveTags(tags: string[]): Promise<void> {
    this.data.tags = tags;
    try {
      await invoke("update_note_tags", { id: this.id, tags });
      for (const tag of tags)
        if (!this.suggestions.some((known) => known.toLowerCase() === tag.toLowerCase())) this.suggestions.push(tag);
    } catch (error) {
      logFailure("update_note_tags", error);
    }
  }

  private edit(): void {
    const data = this.data;
    this.container.innerHTML = `<h2>Edit details</h2>
<label class="field">Participants <span class="muted">(comma-separated)</span><input type="text" class="input" data-participants></label>
<label class="field">Summary<textarea rows="4" data-summary></textarea></label>
<div class="field">Action items<div class="action-rows"></div><button type="button" class="button" data-add>+ Add action item</button></div>
<label class="field">Decisions <span class="muted">(one per line)</span><textarea rows="3" data-decisions></textarea></label>
<div class="form-actions"><button type="button" class="button button--primary" data-save>Save</button><button type="button" class="button" data-cancel>Cancel</button><span class="error" data-error></span></div>`;
    const q = <T extends HTMLElement>(selector: string): T => this.container.querySelector<T>(selector)!;
    q<HTMLInputElement>("[data-participants]").value = data.participants.join(", ");
    q<HTMLTextAreaElement>("[data-summary]").value = data.summary;
    q<HTMLTextAreaElement>("[data-decisions]").value = data.decisions.join("\n");
    const rows = q<HTMLElement>(".action-rows");
    data.action_items.forEach((item, position) => rows.append(actionRow(item, position)));
    q("[data-add]").addEventListener("click", () => rows.append(actionRow(null, null)));
    q("[data-cancel]").addEventListener("click", () => this.view());
    const save = q<HTMLButtonElement>("[data-save]");
    save.addEventListener("click", async () => {
      const sent: Metadata = {
        participants: q<HTMLInputElement>("[data-participants]")
          .value.split(",")
          .map((part) => part.trim())
          .filter(Boolean),
        tags: data.tags,
        summary: q<HTMLTextAreaElement>("[data-summary]").value.trim(),
        summary_degraded: data.summary_degraded,
        action_items: [...rows.querySelectorAll<HTMLElement>(".action-row")]
          .map((row) => rowItem(row, data.action_items))
          .filter((item) => item.text !== ""),
        decisions: q<HTMLTextAreaElement>("[data-decisions]")
          .value.split("\n")
          .map((line) => line.trim())
          .filter(Boolean),
      };
      save.disabled = true;
      q("[data-error]").textContent = "";
      try {
        await invoke("update_note_metadata", {
          id: this.id,
          participants: sent.participants,
          tags: sent.tags,
          summary: sent.summary,
          actionItems: sent.action_items,
          decisions: sent.decisions,
        });
        this.data = { ...sent, summary_degraded: false };
        this.view();
      } catch (error) {
        save.disabled = false;
        q("[data-error]").textContent = `Save failed: ${errorText(error)}`;
      }
    });
  }
}

// A new row carries "manual": the item is the user's own, not one the analysis found.
function actionRow(item: ActionItem | null, position: number | null): HTMLElement {
  const row = document.createElement("div");
  row.className = "action-row";
  row.dataset.source = item ? (item.source ?? "generated") : "manual";
  row.dataset.status = item?.status ?? "pending";
  if (position !== null) row.dataset.position = String(position);
  row.innerHTML = `<input type="checkbox" data-done aria-label="Done">
<input type="text" class="input" data-text placeholder="Action item" aria-label="Action item">
<input type="text" class="input" data-owner placeholder="Owner" aria-label="Owner">
<input type="text" class="input" data-due placeholder="Due" aria-label="Due">
<button type="button" class="button" data-defer></button>
<button type="button" class="icon-button" data-remove aria-label="Remove action item" title="Remove action item">×</button>`;
  const field = (name: string): HTMLInputElement => row.querySelector<HTMLInputElement>(`[data-${name}]`)!;
  field("done").checked = item?.done === true;
  field("text").value = item?.text ?? "";
  field("owner").value = item?.owner ?? "";
  field("due").value = item?.due ?? "";
  const defer = row.querySelector<HTMLButtonElement>("[data-defer]")!;
  const drawDefer = (): void => {
    const deferred = row.dataset.status === "deferred";
    defer.innerHTML = deferred ? `${icon("play")}Resume` : `${icon("clock-rotate-left")}Defer`;
    defer.title = deferred ? "Resume this item" : "Defer this item";
  };
  defer.addEventListener("click", () => {
    const deferring = row.dataset.status !== "deferred";
    row.dataset.status = deferring ? "deferred" : "pending";
    if (deferring) field("done").checked = false;
    drawDefer();
  });
  row.querySelector("[data-remove]")!.addEventListener("click", () => row.remove());
  drawDefer();
  return row;
}

function rowItem(row: HTMLElement, stored: ActionItem[]): ActionItem {
  const value = (name: string): string => row.querySelector<HTMLInputElement>(`[data-${name}]`)!.value.trim();
  const done = row.querySelector<HTMLInputElement>("[data-done]")!.checked;
  const base = row.dataset.position !== undefined ? stored[Number(row.dataset.position)] : undefined;
  const status = row.dataset.status ?? "pending";
  return {
    ...(base ?? {}),
    text: value("text"),
    owner: value("owner") || null,
    due: value("due") || null,
    source: row.dataset.source ?? "manual",
    done,
    status: done ? "completed" : status === "completed" ? "pending" : status,
  };
}

export async function drawDetailsPanel(container: HTMLElement, id: string, current: () => boolean): Promise<void> {
  let reply: unknown;
  try {
    reply = await invoke("get_note_metadata", { id });
  } catch (error) {
    if (current()) container.innerHTML = `<p class="error">Could not load details: ${escapeHtml(errorText(error))}</p>`;
    return;
  }
  const panel = new DetailsPanel(container, id, metadataOf(reply));
  await panel.loadSuggestions();
  if (current()) panel.view();
}

// Every meeting's action items with a status the user changes in place.
import { invoke } from "../bridge";
import { currentFragment, pageHeader, scrollToRestore } from "../frame/app_frame";
import { escapeHtml } from "../frame/formats";
import { parseRoute } from "../frame/routes";
import { currentGeneration, startView } from "../frame/state";

interface Todo {
  id: string;
  text: string;
  status: string;
  owner?: string;
  due?: string;
  due_date?: string;
  topics?: string[];
  owning_note_id: string;
  owning_note_title: string;
}

export const TODO_STATUSES: ReadonlyArray<[string, string]> = [
  ["todo", "To do"],
  ["in_progress", "In progress"],
  ["done", "Done"],
  ["cancelled", "Cancelled"],
  ["deferred", "Deferred"],
];

function rowMarkup(todo: Todo, index: number): string {
  const link = `#/notes/${encodeURIComponent(todo.owning_note_id)}`;
  const due = todo.due || todo.due_date || "";
  const meta = `${todo.owner ? todo.owner : "Unassigned"}${due ? ` · Due ${due}` : ""}`;
  const topics = (todo.topics ?? []).map((topic) => `<span class="tag">${escapeHtml(topic)}</span>`).join("");
  const options = TODO_STATUSES.map(
    ([value, label]) => `<option value="${value}"${value === todo.status ? " selected" : ""}>${label}</option>`,
  ).join("");
  const selectId = `todo-status-${index}`;
  const done = todo.status === "done" ? " todo--done" : "";
  return `<li class="todo${done}" data-index="${index}">
  <a class="todo__text" href="${escapeHtml(link)}">${escapeHtml(todo.text)}</a>
  <span class="todo__meta muted">${escapeHtml(meta)}</span>
  <a class="todo__note" href="${escapeHtml(link)}">${escapeHtml(todo.owning_note_title)}</a>
  ${topics ? `<span class="todo__topics">${topics}</span>` : ""}
  <label class="visually-hidden" for="${selectId}">Status for ${escapeHtml(todo.text)}</label>
  <select id="${selectId}" class="todo__status">${options}</select>
  <span class="todo__saved" role="status" aria-live="polite"></span>
</li>`;
}

// Enough rows for the tallest screen; the rest follow once these are painted.
const FIRST_ROWS = 60;

const stillHere = (generation: number): boolean =>
  currentGeneration() === generation && parseRoute(currentFragment()).name === "todos";

export async function renderTodos(scrollTo?: number): Promise<void> {
  const generation = startView();
  // The frame's offset too: it scrolls as soon as the first rows are drawn, before the rest can hold it.
  const restore = scrollTo ?? scrollToRestore() ?? undefined;
  const root = document.getElementById("app")!;
  root.innerHTML = `${pageHeader("Todos")}<section class="page"><p class="muted">Action items across your meetings.</p><div id="todo-body"><p class="loading" role="status" aria-live="polite"><span class="dot"></span>Loading action items…</p></div></section>`;
  const body = document.getElementById("todo-body")!;
  let todos: Todo[];
  try {
    todos = await invoke<Todo[]>("list_todos");
  } catch {
    if (!stillHere(generation)) return;
    body.innerHTML = `<div class="alert" role="alert"><p>Couldn’t load action items.</p><button type="button" class="button" id="todo-retry">Try again</button></div>`;
    document.getElementById("todo-retry")!.addEventListener("click", () => void renderTodos());
    return;
  }
  if (!stillHere(generation)) return;
  if (!Array.isArray(todos) || todos.length === 0) {
    body.innerHTML = `<div class="empty-state"><h2>No action items yet</h2><p class="muted">When a meeting has an action item, it will appear here.</p><button type="button" class="button button--primary" id="todo-meetings">View meetings</button></div>`;
    document.getElementById("todo-meetings")!.addEventListener("click", () => {
      window.location.hash = "#/";
    });
    return;
  }
  body.innerHTML = `<ul class="todo-list">${todos.slice(0, FIRST_ROWS).map(rowMarkup).join("")}</ul>`;
  const list = body.querySelector<HTMLElement>(".todo-list")!;
  // One listener for the whole list: a thousand rows must not each wait for their own.
  list.addEventListener("change", async (event) => {
    const select = event.target as HTMLSelectElement;
    const row = select.closest<HTMLElement>(".todo");
    if (!row || !select.matches(".todo__status")) return;
    const todo = todos[Number(row.dataset.index)];
    const line = row.querySelector<HTMLElement>(".todo__saved")!;
    const former = todo.status;
    const status = select.value;
    select.disabled = true;
    line.textContent = "Saving…";
    try {
      await invoke("set_todo_status", { itemId: todo.id, status });
    } catch {
      select.value = former;
      line.textContent = "Couldn’t save. The item may have changed elsewhere.";
      select.disabled = false;
      return;
    }
    todo.status = status;
    line.textContent = "Saved";
    const offset = window.scrollY;
    setTimeout(() => {
      if (stillHere(generation)) void renderTodos(offset);
    }, 250);
  });
  const restoreScroll = (): void => {
    if (restore !== undefined) window.scrollTo({ top: restore, behavior: "instant" });
  };
  // After the frame that paints the first rows: a task queued from it runs once that frame is shown.
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (!stillHere(generation)) return;
      const rest = todos.slice(FIRST_ROWS).map((todo, offset) => rowMarkup(todo, FIRST_ROWS + offset));
      if (rest.length > 0) list.insertAdjacentHTML("beforeend", rest.join(""));
      restoreScroll();
    }, 0),
  );
}

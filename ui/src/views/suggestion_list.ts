// The one drop-down of matching names that serves every text field of the window.
import { computePosition } from "@floating-ui/dom";

let list: HTMLUListElement | null = null;
let owner: HTMLInputElement | null = null;
let shown: string[] = [];
let highlighted: number | null = null;
let pickAction: ((text: string) => void) | undefined;

function element(): HTMLUListElement {
  if (!list) {
    list = document.createElement("ul");
    list.className = "suggestions";
    list.setAttribute("role", "listbox");
    list.hidden = true;
    document.body.append(list);
  }
  return list;
}

export function suggestionsOpenWithHighlight(field: HTMLInputElement): boolean {
  return owner === field && !element().hidden && highlighted !== null;
}

function hide(): void {
  element().hidden = true;
  highlighted = null;
}

function pick(field: HTMLInputElement, text: string): void {
  if (pickAction) pickAction(text);
  else field.value = text;
  hide();
  field.focus();
}

function draw(): void {
  const ul = element();
  ul.innerHTML = "";
  shown.forEach((text, index) => {
    const item = document.createElement("li");
    item.setAttribute("role", "option");
    item.textContent = text;
    item.classList.toggle("suggestions__item--on", index === highlighted);
    item.addEventListener("mousedown", (event) => {
      event.preventDefault();
      if (owner) pick(owner, text);
    });
    ul.append(item);
  });
}

function show(field: HTMLInputElement, candidates: string[], onPick?: (text: string) => void): void {
  owner = field;
  pickAction = onPick;
  const typed = field.value.toLowerCase();
  shown = candidates.filter((text) => text.toLowerCase().includes(typed)).slice(0, 8);
  highlighted = null;
  if (shown.length === 0) return hide();
  const ul = element();
  draw();
  ul.hidden = false;
  const width = Math.max(160, field.getBoundingClientRect().width);
  ul.style.minWidth = `${width}px`;
  void computePosition(field, ul, { placement: "bottom-start", strategy: "fixed" }).then(({ x, y }) => {
    Object.assign(ul.style, { position: "fixed", left: `${x}px`, top: `${y + 2}px` });
  });
}

export function attachSuggestions(field: HTMLInputElement, candidates: () => string[], onPick?: (text: string) => void): void {
  field.addEventListener("input", () => show(field, candidates(), onPick));
  field.addEventListener("focus", () => show(field, candidates(), onPick));
  field.addEventListener("blur", () => setTimeout(() => owner === field && hide(), 150));
  field.addEventListener("keydown", (event) => {
    if (owner !== field || element().hidden) return;
    if (event.key === "ArrowDown") {
      event.preventDefault();
      highlighted = highlighted === null ? 0 : Math.min(shown.length - 1, highlighted + 1);
      draw();
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      highlighted = highlighted === null || highlighted === 0 ? null : highlighted - 1;
      draw();
    } else if (event.key === "Enter" && highlighted !== null) {
      event.preventDefault();
      pick(field, shown[highlighted]);
    } else if (event.key === "Escape") {
      event.stopPropagation();
      hide();
    }
  });
}

// The resource status bar at the foot of the main window: processor and memory with trend lines, and a
// tooltip with the busiest processes. Built once; every snapshot overwrites it.
import { computePosition, flip, offset, shift } from "@floating-ui/dom";
import { invoke, listen } from "../bridge";
import { escapeHtml } from "../frame/formats";
import {
  cpuText,
  isIdle,
  listedProcesses,
  memoryMax,
  memText,
  processName,
  ResourceSnapshot,
  trendPoints,
} from "./status_texts";

const ANNOUNCE_EVERY_MS = 15_000;
const TOOLTIP_DELAY_MS = 200;
const SVG = "http://www.w3.org/2000/svg";

interface Segment {
  svg: SVGSVGElement;
  title: SVGTitleElement;
  placeholder: SVGLineElement;
  line: SVGPolylineElement;
  label: HTMLElement;
  live: HTMLElement;
}

function segment(bar: HTMLElement, name: string, imageLabel: string, title: string, dash: string): Segment {
  const wrap = document.createElement("span");
  wrap.className = `app-status-bar__segment app-status-bar__segment--${name}`;
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 60 14");
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", imageLabel);
  svg.classList.add("app-status-bar__trend");
  const titleElement = document.createElementNS(SVG, "title");
  titleElement.textContent = title;
  const placeholder = document.createElementNS(SVG, "line");
  for (const [key, value] of [["x1", "0"], ["y1", "7"], ["x2", "60"], ["y2", "7"]]) placeholder.setAttribute(key, value);
  placeholder.classList.add("app-status-bar__placeholder");
  const line = document.createElementNS(SVG, "polyline");
  line.setAttribute("points", "");
  line.classList.add("app-status-bar__line");
  svg.append(titleElement, placeholder, line);
  const label = document.createElement("span");
  label.className = "app-status-bar__label";
  label.textContent = dash;
  const live = document.createElement("span");
  live.className = "visually-hidden";
  live.setAttribute("aria-live", "polite");
  live.setAttribute("aria-atomic", "true");
  wrap.append(svg, label, live);
  bar.append(wrap);
  return { svg, title: titleElement, placeholder, line, label, live };
}

interface Bar {
  footer: HTMLElement;
  cpu: Segment;
  mem: Segment;
  tooltip: HTMLElement;
  lastAnnounced: number | null;
  announcedCpu: string;
  announcedMem: string;
}

let bar: Bar | null = null;

function bindTooltip(footer: HTMLElement, tooltip: HTMLElement): void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const place = (): void => {
    void computePosition(footer, tooltip, { placement: "top-end", middleware: [offset(6), flip(), shift({ padding: 6 })] }).then(
      ({ x, y }) => {
        tooltip.style.left = `${x}px`;
        tooltip.style.top = `${y}px`;
      },
    );
  };
  const open = (): void => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      tooltip.hidden = false;
      place();
    }, TOOLTIP_DELAY_MS);
  };
  const close = (): void => {
    clearTimeout(timer);
    tooltip.hidden = true;
  };
  footer.addEventListener("mouseenter", open);
  footer.addEventListener("focus", open);
  footer.addEventListener("mouseleave", close);
  footer.addEventListener("blur", close);
  footer.addEventListener("keydown", (event) => {
    if (event.key === "Escape") close();
  });
}

function build(): Bar {
  const footer = document.createElement("footer");
  footer.id = "app-status-bar";
  footer.className = "app-status-bar status-idle";
  footer.setAttribute("role", "status");
  footer.setAttribute("aria-label", "App resource usage");
  footer.setAttribute("aria-describedby", "app-status-bar-tooltip");
  footer.tabIndex = 0;
  const cpu = segment(footer, "cpu", "CPU usage over the last 30 minutes", "CPU usage trend", "CPU —");
  const divider = document.createElement("span");
  divider.className = "app-status-bar__divider";
  divider.setAttribute("aria-hidden", "true");
  divider.textContent = "·";
  footer.append(divider);
  const mem = segment(footer, "mem", "Memory usage over the last 30 minutes", "Memory usage trend", "Mem —");
  const tooltip = document.createElement("div");
  tooltip.id = "app-status-bar-tooltip";
  tooltip.className = "app-status-bar-tooltip";
  tooltip.setAttribute("role", "tooltip");
  tooltip.hidden = true;
  document.body.append(footer, tooltip);
  bindTooltip(footer, tooltip);
  return { footer, cpu, mem, tooltip, lastAnnounced: null, announcedCpu: "", announcedMem: "" };
}

export function showSnapshot(target: Bar, snapshot: ResourceSnapshot, now: number = performance.now()): void {
  const cpu = cpuText(snapshot.cpu_pct);
  const mem = memText(snapshot.mem_mb);
  target.cpu.label.textContent = `CPU ${cpu}`;
  target.mem.label.textContent = `Mem ${mem}`;
  const idle = isIdle(snapshot);
  target.footer.classList.toggle("status-idle", idle);
  target.footer.classList.toggle("status-active", !idle);
  const history = Array.isArray(snapshot.history) ? snapshot.history : [];
  const drawn = history.length >= 2;
  target.cpu.placeholder.style.display = drawn ? "none" : "";
  target.mem.placeholder.style.display = drawn ? "none" : "";
  target.cpu.line.setAttribute("points", drawn ? trendPoints(history.map((s) => s.cpu_pct), 100) : "");
  target.mem.line.setAttribute("points", drawn ? trendPoints(history.map((s) => s.mem_mb), memoryMax(history)) : "");
  target.cpu.title.textContent = `CPU ${cpu}`;
  target.mem.title.textContent = `Memory ${mem}`;
  const due = target.lastAnnounced === null || now - target.lastAnnounced >= ANNOUNCE_EVERY_MS;
  if (due && (cpu !== target.announcedCpu || mem !== target.announcedMem)) {
    target.cpu.live.textContent = `CPU ${cpu}`;
    target.mem.live.textContent = `Memory ${mem}`;
    target.lastAnnounced = now;
    target.announcedCpu = cpu;
    target.announcedMem = mem;
  }
  const rows = listedProcesses(Array.isArray(snapshot.processes) ? snapshot.processes : [])
    .map(
      (process) =>
        `<tr><td>${escapeHtml(processName(process))}</td><td>${escapeHtml(cpuText(process.cpu_pct))}</td><td>${escapeHtml(
          memText(process.mem_mb),
        )}</td></tr>`,
    )
    .join("");
  target.tooltip.innerHTML = `<p class="app-status-bar-tooltip__head">${escapeHtml(`CPU ${cpu}  ·  Mem ${mem}`)}</p><table>${rows}</table>`;
}

export async function startStatusBar(): Promise<void> {
  if (bar) return;
  const built = build();
  bar = built;
  let first: ResourceSnapshot;
  try {
    first = await invoke<ResourceSnapshot>("get_resource_metrics");
  } catch {
    console.warn("get_resource_metrics unavailable");
    return;
  }
  showSnapshot(built, first);
  listen<ResourceSnapshot>("metrics:tick", (snapshot) => showSnapshot(built, snapshot));
}

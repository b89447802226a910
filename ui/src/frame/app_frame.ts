// The main page's frame: routing with history and back links, scroll memory, and the top bar.
import { listen } from "../bridge";
import { escapeHtml } from "./formats";
import { parentFragment, parseRoute, REMEMBERED_ROUTES, Route, ROUTE_TITLES, shortLabel } from "./routes";
import { endSettingsSubscriptions, nextGeneration, routeLabels, scrollMemory } from "./state";
import { icon, quietly } from "./ui_helpers";

export type View = (route: Route) => Promise<void> | void;

const history: string[] = [];
let views: (route: Route) => View;
let pendingScroll: number | null = null;
let restoring: number | null = null;
let backNavigation = false;
let savedByClick: string | null = null;

export const currentFragment = (): string => window.location.hash || "#/";

// The offset the page is scrolled back to once the view being rendered has rendered, if any.
export const scrollToRestore = (): number | null => restoring;

const remembered = (fragment: string): boolean => REMEMBERED_ROUTES.has(parseRoute(fragment).name);

export function appRoot(): HTMLElement {
  return document.getElementById("app")!;
}

export function backTarget(): string {
  if (history.length >= 2) return history[history.length - 2];
  return parentFragment(parseRoute(currentFragment()));
}

export function labelFor(fragment: string): string {
  return shortLabel(routeLabels.get(fragment) ?? ROUTE_TITLES[parseRoute(fragment).name]);
}

export function backLinkMarkup(): string {
  const target = backTarget();
  const label = labelFor(target);
  return `<a class="back-link" href="${escapeHtml(target)}" data-back-link aria-label="Back to ${escapeHtml(label)}">${icon(
    "chevron-down",
    undefined,
    "system",
  )}<span>${escapeHtml(label)}</span></a>`;
}

// The header of every page but the meeting list.
export function pageHeader(title: string): string {
  return `<header class="topbar topbar--page">${backLinkMarkup()}<h1 class="page-title">${escapeHtml(title)}</h1></header>`;
}

export function registerRouteLabel(fragment: string, label: string): void {
  routeLabels.set(fragment, label);
}

function saveScroll(fragment: string): void {
  if (remembered(fragment)) scrollMemory.set(fragment, window.scrollY);
}

export async function renderRoute(): Promise<void> {
  nextGeneration();
  endSettingsSubscriptions();
  const pending = pendingScroll;
  pendingScroll = null;
  restoring = pending;
  if (pending === null) window.scrollTo({ top: 0, behavior: "instant" });
  const route = parseRoute(currentFragment());
  appRoot().classList.toggle("app--live", route.name === "live");
  await views(route)(route);
  if (pending !== null && REMEMBERED_ROUTES.has(route.name)) window.scrollTo({ top: pending, behavior: "instant" });
}

function onHashChange(): void {
  const fragment = currentFragment();
  if (backNavigation) {
    backNavigation = false;
  } else if (fragment !== history[history.length - 1]) {
    const leaving = history[history.length - 1];
    if (leaving !== undefined && savedByClick !== leaving) saveScroll(leaving);
    // The live view ends with its recording: the page it hands over to goes back past it.
    if (leaving !== undefined && parseRoute(leaving).name === "live") history.pop();
    history.push(fragment);
  }
  savedByClick = null;
  void renderRoute();
}

function onDocumentClick(event: MouseEvent): void {
  const link = (event.target as Element | null)?.closest?.("a[href]");
  if (!link) return;
  const href = link.getAttribute("href") ?? "";
  if (link.hasAttribute("data-back-link")) {
    try {
      backNavigation = href !== currentFragment();
      history.pop();
      const here = currentFragment();
      saveScroll(here);
      const saved = scrollMemory.get(href);
      if (remembered(href) && saved !== undefined) pendingScroll = saved;
    } catch (error) {
      console.warn("back-link click handler failed", error);
    }
    return;
  }
  if (href.startsWith("#/") && remembered(currentFragment())) {
    saveScroll(currentFragment());
    savedByClick = currentFragment();
  }
}

function onKeyDown(event: KeyboardEvent): void {
  if (event.key === "[" && event.metaKey && !event.ctrlKey && !event.altKey) {
    const back = document.querySelector<HTMLAnchorElement>("a[data-back-link]");
    if (back) {
      event.preventDefault();
      back.click();
    }
  }
}

let vaultTimer: ReturnType<typeof setTimeout> | undefined;

// Re-renders the page 200 ms after the last "vault:changed", where the user was.
function onVaultChanged(): void {
  clearTimeout(vaultTimer);
  vaultTimer = setTimeout(() => {
    if (REMEMBERED_ROUTES.has(parseRoute(currentFragment()).name)) pendingScroll = window.scrollY;
    void renderRoute();
  }, 200);
}

export function startFrame(viewFor: (route: Route) => View): void {
  views = viewFor;
  history.push(currentFragment());
  window.addEventListener(
    "scroll",
    () => document.querySelector(".topbar")?.classList.toggle("scrolled", window.scrollY > 4),
    { passive: true },
  );
  window.addEventListener("hashchange", onHashChange);
  document.addEventListener("click", onDocumentClick);
  document.addEventListener("keydown", onKeyDown);
  listen("vault:changed", onVaultChanged);
}

// The contacts badge: voices to review plus merge proposals.
export async function refreshContactsBadge(): Promise<void> {
  const [low, merges] = await Promise.all([
    quietly<unknown[]>("list_low_confidence_voices", []),
    quietly<unknown[]>("find_voice_consolidations", []),
  ]);
  const count = (Array.isArray(low) ? low.length : 0) + (Array.isArray(merges) ? merges.length : 0);
  const badge = document.getElementById("contacts-badge");
  if (!badge) return;
  badge.textContent = count > 0 ? String(count) : "";
  badge.hidden = count <= 0;
}

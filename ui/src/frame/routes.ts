// Hash routes of the main window, recognised in a fixed order.
export type RouteName = "todos" | "live" | "settings" | "contacts-review" | "contact" | "contacts" | "detail" | "list";

export interface Route {
  name: RouteName;
  slug?: string;
  id?: string;
}

export const ROUTE_TITLES: Record<RouteName, string> = {
  todos: "Todos",
  live: "Meeting",
  settings: "Settings",
  "contacts-review": "Voice review",
  contact: "Person",
  contacts: "Contacts",
  detail: "Meeting",
  list: "Meetings",
};

// The pages whose scroll offset is remembered across navigation.
export const REMEMBERED_ROUTES: ReadonlySet<RouteName> = new Set(["list", "contacts", "todos"]);

function decoded(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

// The segment after `prefix`, up to "/" or "?".
function segmentAfter(fragment: string, prefix: string): string | null {
  if (!fragment.startsWith(prefix)) return null;
  const rest = fragment.slice(prefix.length);
  const segment = rest.split(/[/?]/, 1)[0];
  return segment === "" ? null : segment;
}

export function parseRoute(fragment: string): Route {
  const hash = fragment === "" ? "#/" : fragment;
  if (hash.startsWith("#/todos")) return { name: "todos" };
  if (hash.startsWith("#/live")) return { name: "live" };
  if (hash.startsWith("#/settings")) return { name: "settings" };
  if (/^#\/contacts\/review(?:[/?]|$)/.test(hash)) return { name: "contacts-review" };
  const slug = segmentAfter(hash, "#/contacts/");
  if (slug !== null) return { name: "contact", slug: decoded(slug) };
  if (hash.startsWith("#/contacts")) return { name: "contacts" };
  const id = segmentAfter(hash, "#/notes/");
  if (id !== null) return { name: "detail", id: decoded(id) };
  return { name: "list" };
}

// Where a back link leads when the history holds nothing to go back to.
export function parentFragment(route: Route): string {
  return route.name === "contact" || route.name === "contacts-review" ? "#/contacts" : "#/";
}

// A back-link label: trimmed, and cut to 27 characters and "…" when longer than 28.
export function shortLabel(label: string): string {
  const trimmed = label.trim();
  const characters = [...trimmed];
  if (characters.length <= 28) return trimmed;
  return `${characters.slice(0, 27).join("").trim()}…`;
}

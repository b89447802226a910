import { describe, expect, it } from "vitest";
import { BoundedMap } from "../../src/frame/bounded_map";
import { escapeHtml, formatBytes, formatDuration, formatElapsed } from "../../src/frame/formats";
import { DownloadProgressLabel } from "../../src/frame/progress_label";
import { parentFragment, parseRoute, shortLabel } from "../../src/frame/routes";

describe("parseRoute", () => {
  it.each([
    ["", { name: "list" }],
    ["#/", { name: "list" }],
    ["#/todos-archive", { name: "todos" }],
    ["#/live", { name: "live" }],
    ["#/settings/storage", { name: "settings" }],
    ["#/contacts/review", { name: "contacts-review" }],
    ["#/contacts/review?x=1", { name: "contacts-review" }],
    ["#/contacts/review/", { name: "contacts-review" }],
    ["#/contacts/reviewer", { name: "contact", slug: "reviewer" }],
    ["#/contacts/J%C3%BCrgen", { name: "contact", slug: "Jürgen" }],
    ["#/contacts/ana?tab=1", { name: "contact", slug: "ana" }],
    ["#/contacts/%E0%A4%A", { name: "contact", slug: "%E0%A4%A" }],
    ["#/contacts", { name: "contacts" }],
    ["#/contacts/", { name: "contacts" }],
    ["#/notes/01ABC/transcript", { name: "detail", id: "01ABC" }],
    ["#/notes/a%2Fb", { name: "detail", id: "a/b" }],
    ["#/notes/", { name: "list" }],
    ["#/nothing-here", { name: "list" }],
  ])("%s", (fragment, route) => {
    expect(parseRoute(fragment)).toEqual(route);
  });

  it("sends a contact page and the review page back to the people list, the rest to the meetings", () => {
    expect(parentFragment(parseRoute("#/contacts/ana"))).toBe("#/contacts");
    expect(parentFragment(parseRoute("#/contacts/review"))).toBe("#/contacts");
    expect(parentFragment(parseRoute("#/notes/1"))).toBe("#/");
    expect(parentFragment(parseRoute("#/todos"))).toBe("#/");
  });

  it.each([
    ["  Meetings  ", "Meetings"],
    ["x".repeat(28), "x".repeat(28)],
    ["y".repeat(40), `${"y".repeat(27)}…`],
    [`${"a".repeat(26)} tail of the title`, `${"a".repeat(26)}…`],
  ])("labels %j as %j", (label, shown) => {
    expect(shortLabel(label)).toBe(shown);
  });
});

describe("BoundedMap", () => {
  it("drops the oldest key, and a set key becomes the newest", () => {
    const map = new BoundedMap<string, number>(2);
    map.set("a", 1).set("b", 2).set("a", 3).set("c", 4);
    expect([...map.keys()]).toEqual(["a", "c"]);
    expect(map.get("a")).toBe(3);
    expect(map.has("b")).toBe(false);
  });

  it.each([0, -1, Number.NaN])("refuses a maximum of %s", (max) => {
    expect(() => new BoundedMap(max)).toThrow("BoundedMap max must be >= 1");
  });
});

describe("formats", () => {
  it("escapes the five markup characters", () => {
    expect(escapeHtml(`<b a="1">'&'</b>`)).toBe("&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;");
  });

  it.each([
    [0, "00:00"],
    [999, "00:00"],
    [65_000, "01:05"],
    [75 * 60_000, "75:00"],
  ])("elapsed %d ms is %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it.each([
    [null, "—"],
    [undefined, "—"],
    [247, "4:07"],
    [3909, "1:05:09"],
    [59.9, "0:59"],
  ])("duration %s s is %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2, "1.0 MB"],
    [1024 ** 3 * 2.5, "2.50 GB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("DownloadProgressLabel", () => {
  const clocked = () => {
    let now = 0;
    return { label: new DownloadProgressLabel(() => now), advance: (ms: number) => (now += ms) };
  };

  it("reads megabytes without a total, and never lets the count go back", () => {
    const { label } = clocked();
    expect(label.update(2000, null).text).toBe("Downloading… 0 MB");
    expect(label.update(5_000_000, null).text).toBe("Downloading… 5 MB");
    expect(label.update(1_000_000, null).text).toBe("Downloading… 5 MB");
  });

  it("shows the percentage, the sizes and a remaining time that only counts down", () => {
    const { label, advance } = clocked();
    expect(label.update(10_000_000, 100_000_000).text).toBe("10% · 10 / 100 MB");
    advance(10_000);
    // 10 MB in 10 s leaves 80 MB for 80 s.
    expect(label.update(20_000_000, 100_000_000)).toEqual({ text: "20% · 20 / 100 MB · ~1m 20s left", fraction: 20, locked: 20 });
    advance(10_000);
    // The rate fell to 0.5 MB/s (155 s) but the shown time keeps counting down from 80 s.
    expect(label.update(20_500_000, 100_000_000).text).toBe("20% · 21 / 100 MB · ~1m 10s left");
  });

  it("keeps the larger total and count, so neither text nor fill goes back", () => {
    const { label } = clocked();
    label.update(50_000_000, 100_000_000);
    expect(label.update(50_000_000, 80_000_000)).toMatchObject({ text: "50% · 50 / 100 MB", fraction: 50 });
    expect(label.update(10_000_000, 100_000_000)).toMatchObject({ text: "50% · 50 / 100 MB", fraction: 50 });
  });
});

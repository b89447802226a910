// @vitest-environment node
import { describe, expect, it } from "vitest";
import { readReply } from "../../src/leading_items";

// Items whose text holds what a cut between items looks for, escapes, and characters of several bytes.
const items = Array.from({ length: 1500 }, (_, i) => ({
  id: `n${i}`,
  summary_line: `Plans and follow-ups for week ${i}, with the numbers the team asked for.`,
  title: i % 7 === 0 ? `odd "},{" title ${i} \\ é 会議 🎙` : `Sync ${i}`,
  tags: i % 5 === 0 ? [`a},{b`, "}"] : [],
  people: i % 11 === 0 ? [{ name: "x" }, { name: "y" }] : [],
}));

// The reply in pieces of `size` bytes, cut anywhere (inside characters too); `pulled` counts the pieces read.
function replyIn(text: string, size: number, pulled = { count: 0 }): Response {
  const bytes = new TextEncoder().encode(text);
  let at = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (at >= bytes.length) return controller.close();
      controller.enqueue(bytes.slice(at, at + size));
      at += size;
      pulled.count++;
    },
  });
  return new Response(body);
}

describe("a reply read as it comes", () => {
  it.each([
    ["small pieces", 1000],
    ["odd pieces", 4099],
    ["all at once", 1 << 24],
  ])("hands out leading items in order, then answers the whole reply (%s)", async (_, size) => {
    const text = JSON.stringify({ ok: items });
    const handed: unknown[][] = [];
    const reply = await readReply(replyIn(text, size), (leading) => {
      handed.push(leading);
      return handed.length === 2 ? Promise.resolve() : undefined;
    });
    expect(reply).toEqual({ ok: items });
    expect(handed.length).toBe(2);
    for (const leading of handed) expect(leading).toEqual(items.slice(0, leading.length));
    expect(handed[0].length).toBeGreaterThan(0);
    expect(handed[1].length).toBeGreaterThan(handed[0].length);
    expect(handed[1].length).toBeLessThan(items.length);
  });

  it("reads the rest and answers only once the promise given back is kept", async () => {
    let keep = (): void => {};
    const kept = new Promise<void>((resolve) => (keep = resolve));
    let answered = false;
    const pulled = { count: 0 };
    const text = JSON.stringify({ ok: items });
    const reply = readReply(replyIn(text, 8192, pulled), () => kept).then((value) => {
      answered = true;
      return value;
    });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(answered).toBe(false);
    // What the first items needed and the stream's own read-ahead, not the rest.
    expect(pulled.count).toBeLessThan(Math.ceil(text.length / 8192) / 2);
    keep();
    expect(await reply).toEqual({ ok: items });
  });

  it.each([
    ["an error", { error: `no vault "},{"` }],
    ["a value that is no list", { ok: { notes: items } }],
    ["a short list", { ok: items.slice(0, 3) }],
  ])("hands nothing out for %s", async (_, value) => {
    let handed = 0;
    const reply = await readReply(replyIn(JSON.stringify(value), 512), () => {
      handed++;
      return undefined;
    });
    expect(reply).toEqual(value);
    expect(handed).toBe(0);
  });
});

// Reads a reply `{"ok":[…]}` as it comes and hands its leading items out before the whole is in, so that a
// long list can draw its first screen before the rest is read and parsed.

// Given the items so far: nothing to be given more, or a promise to stop, which the rest waits for (such as
// the frame that shows what the items drew): it is not read on until then, so that reading it delays
// nothing that promise stands for.
export type Leading = (items: unknown[]) => Promise<void> | undefined;

const OPENING = /^\{\s*"ok"\s*:\s*\[/;
// Longer than any opening the pattern matches but for absurd white space.
const OPENING_LENGTH = 64;

// The first items handed out take this much text, each later hand-out twice what the one before took: the
// whole reply may be in at once, and the items are parsed again with it.
const FIRST_STEP = 32 * 1024;

export async function readReply(response: Response, leading: Leading): Promise<unknown> {
  if (!response.body) return response.json();
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const pieces: string[] = [];
  // While items are handed out: what has come, and where the next item starts in it (-1 before the opening).
  let head = "";
  let next = -1;
  let step = FIRST_STEP;
  let items: unknown[] = [];
  let stopped: Promise<void> | undefined;
  let handing = true;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    // While handing out, a large piece (the whole reply, often) is decoded a step at a time.
    for (let at = 0; at < value.length; ) {
      const end = handing ? Math.min(value.length, at + step) : value.length;
      const text = decoder.decode(value.subarray(at, end), { stream: true });
      at = end;
      if (!handing) {
        pieces.push(text);
        continue;
      }
      head += text;
      if (next < 0) {
        const opening = OPENING.exec(head);
        if (opening) next = opening[0].length;
        else handing = head.length < OPENING_LENGTH;
      }
      // The core writes its items without white space between them. A cut inside a string or a nested value
      // leaves text that does not parse as an array: the next cut is tried.
      let cut = next < 0 ? -1 : head.indexOf("},{", next + step);
      while (handing && cut >= 0) {
        let more: unknown[];
        try {
          more = JSON.parse(`[${head.slice(next, cut + 1)}]`) as unknown[];
        } catch {
          cut = head.indexOf("},{", cut + 1);
          continue;
        }
        items = items.concat(more);
        next = cut + 2;
        step *= 2;
        stopped = leading(items);
        handing = stopped === undefined;
        cut = head.indexOf("},{", next + step);
      }
      if (!handing) {
        pieces.push(head);
        await stopped;
      }
    }
  }
  if (handing) pieces.push(head);
  pieces.push(decoder.decode());
  return JSON.parse(pieces.join(""));
}

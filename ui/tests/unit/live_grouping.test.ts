import { describe, expect, it } from "vitest";
import { mergeTopics } from "../../src/frame/live_state";
import { bandOf, LiveGrouping, signatureOf } from "../../src/views/live_grouping";

const band = (start_ms: number, end_ms: number, speaker: number, name: string | null = null) => ({
  start_ms,
  end_ms,
  speaker,
  label: String(speaker + 1),
  name,
});
const partial = (start: number, end: number, text = "x") => ({ text, start, end });

describe("live grouping", () => {
  it("assigns a partial to the band it overlaps most, the earlier on a tie, none without overlap", () => {
    const bands = [band(0, 1000, 0), band(1000, 3000, 1), band(3000, 4000, 2)];
    expect(bandOf(partial(800, 1500), bands)?.speaker).toBe(1);
    expect(bandOf(partial(500, 1500), bands)?.speaker).toBe(0);
    expect(bandOf(partial(5000, 6000), bands)).toBeNull();
    expect(bandOf(partial(1000, 1000), bands)).toBeNull();
  });

  it("continues the groups while only partials arrive and regroups when the bands change", () => {
    const grouping = new LiveGrouping();
    const partials = [partial(0, 500), partial(500, 900), partial(1200, 1800), partial(5000, 5500)];
    const bands = [band(0, 1000, 0, "Ana"), band(1000, 3000, 1)];
    const first = grouping.update(partials.slice(0, 2), bands, 1);
    expect(signatureOf(first)).toBe("0:Ana#2");
    const grown = grouping.update(partials, bands, 1);
    expect(grown[0]).toBe(first[0]);
    expect(signatureOf(grown)).toBe("0:Ana#2|1:#1|x:#1");
    const moved = grouping.update(partials, [band(0, 2000, 0, "Ana")], 2);
    expect(signatureOf(moved)).toBe("0:Ana#3|x:#1");
  });

  it("keeps manual topics once, after the auto ones of the latest update", () => {
    const topics = mergeTopics(["Budget", "Hiring"], [
      { text: "old", source: "auto" },
      { text: "budget", source: "manual" },
    ]);
    expect(topics).toEqual([
      { text: "Hiring", source: "auto" },
      { text: "budget", source: "manual" },
    ]);
  });
});

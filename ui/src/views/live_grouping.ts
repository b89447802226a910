// Live partials grouped by provisional speaker band, continued incrementally while the bands stay the same.
import { LiveBand, LivePartial } from "../frame/live_state";

export interface LiveGroup {
  speaker: number | null;
  label: string | null;
  name: string | null;
  partials: LivePartial[];
}

// The band with the largest positive overlap; the earlier one on a tie; none without overlap.
export function bandOf(partial: LivePartial, bands: LiveBand[]): LiveBand | null {
  let best: LiveBand | null = null;
  let bestOverlap = 0;
  for (const band of bands) {
    const overlap = Math.min(partial.end, band.end_ms) - Math.max(partial.start, band.start_ms);
    if (overlap > bestOverlap) {
      best = band;
      bestOverlap = overlap;
    }
  }
  return best;
}

export class LiveGrouping {
  private generation = -1;
  private grouped = 0;
  groups: LiveGroup[] = [];

  reset(): void {
    this.generation = -1;
    this.grouped = 0;
    this.groups = [];
  }

  update(partials: LivePartial[], bands: LiveBand[], bandsGeneration: number): LiveGroup[] {
    if (bandsGeneration !== this.generation || partials.length < this.grouped) {
      this.generation = bandsGeneration;
      this.grouped = 0;
      this.groups = [];
    }
    for (const partial of partials.slice(this.grouped)) {
      const band = bandOf(partial, bands);
      const speaker = band?.speaker ?? null;
      const last = this.groups[this.groups.length - 1];
      if (last && last.speaker === speaker) last.partials.push(partial);
      else this.groups.push({ speaker, label: band?.label ?? null, name: band?.name ?? null, partials: [partial] });
    }
    this.grouped = partials.length;
    return this.groups;
  }
}

export const signatureOf = (groups: LiveGroup[]): string =>
  groups.map((group) => `${group.speaker ?? "x"}:${group.name ?? ""}#${group.partials.length}`).join("|");

// The line of text and fill of one model download; the count and the percentage never go back.
import { smooth } from "./estimate";

export interface ProgressLine {
  text: string;
  // 0-100, or null without a known total.
  fraction: number | null;
  locked: number | null;
}

const megabytes = (bytes: number): number => Math.round(bytes / 1_000_000);

function remainingText(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  return whole < 60 ? `${whole}s` : `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

export class DownloadProgressLabel {
  private startAt: number;
  private startBytes = 0;
  private started = false;
  private lastPct = 0;
  private lastCount = 0;
  private lastTotal = 0;
  private lastEstimate: number | null = null;
  private lastEstimateAt = 0;

  // `now` is a monotonic clock in milliseconds.
  constructor(private readonly now: () => number = () => performance.now()) {
    this.startAt = now();
  }

  update(downloaded: number, total: number | null | undefined): ProgressLine {
    const at = this.now();
    const reported = Number(downloaded) || 0;
    if (!this.started && reported > 0) {
      this.started = true;
      this.startAt = at;
      this.startBytes = reported;
    }
    const count = Math.max(reported, this.lastCount);
    this.lastCount = count;
    const knownTotal = Math.max(Number(total) || 0, this.lastTotal);
    this.lastTotal = knownTotal;
    if (knownTotal <= 0) {
      return { text: `Downloading… ${megabytes(count)} MB`, fraction: null, locked: null };
    }
    const pct = Math.max(this.lastPct, Math.min(100, Math.floor((count / knownTotal) * 100)));
    this.lastPct = pct;
    let remaining = "";
    const seconds = (at - this.startAt) / 1000;
    if (seconds > 0.5) {
      const rate = (count - this.startBytes) / seconds;
      if (rate > 0) {
        const estimate = smooth((knownTotal - count) / rate, this.lastEstimate, this.lastEstimateAt, at);
        this.lastEstimate = estimate;
        this.lastEstimateAt = at;
        remaining = ` · ~${remainingText(estimate)} left`;
      }
    }
    return {
      text: `${pct}% · ${megabytes(count)} / ${megabytes(knownTotal)} MB${remaining}`,
      fraction: Math.min(100, (count / knownTotal) * 100),
      locked: Math.min(100, (this.lastCount / this.lastTotal) * 100),
    };
  }
}

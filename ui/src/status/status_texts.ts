// The resource status bar's texts and trend lines.

export interface ResourceSample {
  cpu_pct: number;
  mem_mb: number;
}

export interface ResourceProcess extends ResourceSample {
  pid: number;
  name: string;
}

export interface ResourceSnapshot extends ResourceSample {
  history?: ResourceSample[];
  processes?: ResourceProcess[];
}

export function cpuText(pct: unknown): string {
  const value = Number(pct) || 0;
  return `${value < 10 ? value.toFixed(1) : Math.round(value)}%`;
}

export function memText(mb: unknown): string {
  const value = Number(mb) || 0;
  return value >= 1024 ? `${(value / 1024).toFixed(1)} GB` : `${Math.round(value)} MB`;
}

export const isIdle = (snapshot: ResourceSample): boolean => snapshot.cpu_pct < 5 && snapshot.mem_mb < 100;

// A 60 × 14 trend line: "x,y" points with two decimals, none for fewer than two samples.
export function trendPoints(values: number[], max: number): string {
  if (values.length < 2) return "";
  const step = 60 / (values.length - 1);
  return values
    .map((value, i) => {
      const ratio = max > 0 ? Math.min(1, Math.max(0, (Number(value) || 0) / max)) : 0;
      return `${(i * step).toFixed(2)},${(13 - 12 * ratio).toFixed(2)}`;
    })
    .join(" ");
}

export const memoryMax = (history: ResourceSample[]): number =>
  Math.max(1024, ...history.map((sample) => Number(sample.mem_mb) || 0));

// The processes the tooltip lists: those using the processor or holding memory.
export const listedProcesses = (processes: ResourceProcess[]): ResourceProcess[] =>
  processes.filter((process) => !(process.cpu_pct < 0.05 && process.mem_mb === 0));

export const processName = (process: ResourceProcess): string => process.name || `pid ${process.pid}`;

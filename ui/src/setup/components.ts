// The set-up card's component entries: status and detail from `setup_status` and the latest "setup:progress".

export interface SetupComponent {
  key: string;
  label: string;
  present: boolean;
  approx_size_mb: number;
}

export interface ComponentProgress {
  key: string;
  label?: string;
  downloaded_bytes: number;
  total_bytes: number;
  done: boolean;
}

export type ComponentStatus = "done" | "active" | "pending" | "paused";

export const STATUS_ICONS: Record<ComponentStatus, string> = {
  done: "check",
  active: "circle-notch",
  pending: "circle",
  paused: "pause",
};

export function componentStatus(
  component: SetupComponent,
  progress: ComponentProgress | undefined,
  setupDone: boolean,
  paused = false,
): ComponentStatus {
  if (setupDone || component.present || progress?.done === true) return "done";
  if (paused) return "paused";
  return progress ? "active" : "pending";
}

// "~581 MB", "~3.2 GB": what the components still missing weigh together.
export function missingSize(components: SetupComponent[]): string {
  const megabytes = components.filter((component) => !component.present).reduce((sum, component) => sum + (Number(component.approx_size_mb) || 0), 0);
  return megabytes >= 1000 ? `~${(megabytes / 1000).toFixed(1)} GB` : `~${megabytes} MB`;
}

// What the missing components are for: "transcribe and recognise speakers".
export function missingPurpose(components: SetupComponent[]): string {
  const uses: Record<string, string> = { transcription: "transcribe", speakers: "recognise speakers", summaries: "summarize" };
  const named = components.filter((component) => !component.present && uses[component.key]).map((component) => uses[component.key]);
  if (named.length === 0) return "work";
  return named.length > 1 ? `${named.slice(0, -1).join(", ")} and ${named[named.length - 1]}` : named[0];
}

const megabytes = (bytes: number): number => Math.round((Number(bytes) || 0) / 1_000_000);

export function componentDetail(component: SetupComponent, progress: ComponentProgress | undefined, status: ComponentStatus): string {
  if ((status !== "active" && status !== "paused") || !progress) return `${component.approx_size_mb} MB`;
  const done = megabytes(progress.downloaded_bytes);
  const total = Number(progress.total_bytes) > 0 ? megabytes(progress.total_bytes) : Number(component.approx_size_mb) || 0;
  const pct = total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0;
  return `${done} / ${total} MB · ${pct}%`;
}

// The first drawing: every missing component as started with nothing downloaded.
export function initialProgress(components: SetupComponent[]): ComponentProgress[] {
  return components
    .filter((component) => !component.present)
    .map((component) => ({
      key: component.key,
      downloaded_bytes: 0,
      total_bytes: component.approx_size_mb * 1_000_000,
      done: false,
    }));
}

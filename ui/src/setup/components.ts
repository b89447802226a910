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

export type ComponentStatus = "done" | "active" | "pending";

export const STATUS_ICONS: Record<ComponentStatus, string> = {
  done: "check",
  active: "circle-notch",
  pending: "circle",
};

export function componentStatus(
  component: SetupComponent,
  progress: ComponentProgress | undefined,
  setupDone: boolean,
): ComponentStatus {
  if (setupDone || component.present || progress?.done === true) return "done";
  return progress ? "active" : "pending";
}

const megabytes = (bytes: number): number => Math.round((Number(bytes) || 0) / 1_000_000);

export function componentDetail(component: SetupComponent, progress: ComponentProgress | undefined, status: ComponentStatus): string {
  if (status !== "active" || !progress) return `${component.approx_size_mb} MB`;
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

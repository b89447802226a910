// A settings change the core could not write to disk holds only until Kelvanto quits: whatever page
// is open says so.
import { listen } from "../bridge";
import { showToast } from "./ui_helpers";

interface SaveFailure {
  path?: unknown;
  message?: unknown;
}

export function saveFailureText(failure: SaveFailure | null | undefined): string {
  const cause = typeof failure?.message === "string" && failure.message ? ` (${failure.message})` : "";
  return `Your settings change could not be saved${cause}. It applies only until Kelvanto quits.`;
}

export function watchSettingsSaves(): void {
  listen<SaveFailure>("settings:save-failed", (failure) => showToast(saveFailureText(failure)));
}

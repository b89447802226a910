// The calling window's own functions, which the prompt windows use.
import { invoke, listen } from "./bridge";

export const currentWindow = {
  hide: (): Promise<void> => invoke<void>("plugin:window|hide"),
  // While held, the user's request to close the window leaves it open and reaches `onCloseRequested` instead.
  holdClose: (held: boolean): Promise<void> => invoke<void>("plugin:window|hold_close", { held }),
  onCloseRequested: (handler: () => void): (() => void) => listen("window:close_requested", handler),
};

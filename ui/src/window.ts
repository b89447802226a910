// The calling window's own functions, which the prompt windows use.
import { invoke } from "./bridge";

export const currentWindow = {
  hide: (): Promise<void> => invoke<void>("plugin:window|hide"),
};

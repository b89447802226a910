// Icons come only from the packaged files under /icons, never from the network.
import { registerIconLibrary } from "@awesome.me/webawesome/dist/components/icon/library.js";
import { setIconPath } from "@awesome.me/webawesome/dist/utilities/base-path.js";
import "@awesome.me/webawesome/dist/components/icon/icon.js";

export function useLocalIcons(): void {
  setIconPath("/icons");
  registerIconLibrary("system", { resolver: (name: string) => `/icons/system/${name}.svg` });
}

// The library's dark theme follows the system's colour scheme, live.
export function followColourScheme(): void {
  const dark = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = (): void => {
    document.documentElement.classList.toggle("wa-dark", dark.matches);
  };
  apply();
  dark.addEventListener("change", apply);
}

import { resolve } from "node:path";
import { defineConfig } from "vite";

const here = import.meta.dirname;

export default defineConfig({
  root: here,
  base: "/",
  // Nothing may come from the network at run time, and the build must not phone home either.
  clearScreen: false,
  logLevel: "warn",
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(here, "index.html"),
        popup: resolve(here, "popup.html"),
        popup_end: resolve(here, "popup_end.html"),
      },
    },
  },
});

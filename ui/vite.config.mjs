import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vite";

const here = import.meta.dirname;

// The icons the pages use, copied from the icon package so that none is ever fetched from the network.
const SYSTEM_ICONS = ["xmark", "chevron-down", "plus"];
const SOLID_ICONS = [
  "magnifying-glass", "file-import", "calendar-days", "circle", "copy", "folder-open", "check",
  "up-right-and-down-left-from-center", "clock-rotate-left", "pen", "scale-balanced", "circle-info", "chevron-down",
  "triangle-exclamation", "pause", "play", "link", "ellipsis-vertical", "down-left-and-up-right-to-center",
  "chevron-up", "circle-notch", "xmark",
];

function packagedIcons() {
  const source = (name) => resolve(here, "node_modules/@fortawesome/fontawesome-free/svgs/solid", `${name}.svg`);
  return {
    name: "kelvanto-packaged-icons",
    generateBundle() {
      for (const [folder, names] of [["system", SYSTEM_ICONS], ["solid", SOLID_ICONS]]) {
        for (const name of names) {
          this.emitFile({ type: "asset", fileName: `icons/${folder}/${name}.svg`, source: readFileSync(source(name)) });
        }
      }
    },
  };
}

// The legal documents' summaries and addresses, settings of the build (CMake passes its cache values).
const LEGAL = {
  termsSummary:
    process.env.KELVANTO_TERMS_SUMMARY ||
    "Effective August 17, 2026.\n\nKelvanto is licensed to you for your own use. Recordings, transcripts, notes and voice data are processed and kept on your device; you own your content and are responsible for recording only where you are allowed to. The software is provided as is, without warranties, to the extent the law permits.",
  privacySummary:
    process.env.KELVANTO_PRIVACY_SUMMARY ||
    "Effective August 17, 2026.\n\nKelvanto keeps your audio, transcripts, notes and voice data on your device and sends none of it to Kelvanto. The app goes online only to download its on-device models after you agree, to check for updates, and through connections you turn on yourself, such as calendars or agent access.",
  termsUrl: process.env.KELVANTO_TERMS_URL || "https://kelvanto.ing/legal/terms",
  privacyUrl: process.env.KELVANTO_PRIVACY_URL || "https://kelvanto.ing/legal/privacy",
  biometricUrl: process.env.KELVANTO_BIOMETRIC_URL || "https://kelvanto.ing/legal/biometric",
};

export default defineConfig({
  root: here,
  base: "/",
  // Nothing may come from the network at run time, and the build must not phone home either.
  clearScreen: false,
  logLevel: "warn",
  plugins: [packagedIcons()],
  define: { __KELVANTO_LEGAL__: JSON.stringify(LEGAL) },
  build: {
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    // Every script is packed into the program; there are no lazy chunks.
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      input: {
        index: resolve(here, "index.html"),
        popup: resolve(here, "popup.html"),
        popup_end: resolve(here, "popup_end.html"),
      },
      output: {
        manualChunks(id) {
          if (id.endsWith("/src/bridge.ts")) return "bridge";
          if (id.endsWith("/src/window.ts")) return "window";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts"],
  },
});

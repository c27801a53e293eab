/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { programVersion } from "./programVersion";

// The program embeds dist/ as a fixed asset table and serves it as scheme://localhost/index.html
// under a policy that allows scripts only from the page's own origin. So the build makes one
// module script and one style sheet with stable names, keeps every asset a file (no data URIs),
// and emits no inline script or modulepreload helper.
// Tests compare locale-formatted texts: run them in one locale and time zone whatever the machine's.
if (process.env.VITEST) {
  process.env.LC_ALL = "en_US.UTF-8";
  process.env.TZ = "UTC";
}

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  // APP_VERSION (src/config.ts) is the program's version as the top CMakeLists.txt gives it.
  define: { __APP_VERSION__: JSON.stringify(programVersion()) },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/index.js",
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith(".css")) ? "assets/index.css" : "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A screen rendered whole in jsdom takes a second or two on an idle machine and far longer on
    // a loaded one (a shared CI runner): the limits only catch a test that hangs.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});

/// <reference types="vitest" />
import { defineConfig } from "vite";

// The page is served from memory under a strict content security policy: one script file, one
// style sheet and the font files, all with stable names (the native build lists them), nothing
// inlined as data: (the policy only lets images come that way).
export default defineConfig({
  base: "/",
  // The maker's download page comes from the native build's setting, never from the network.
  define: { __DRAVIK_DOWNLOAD_PAGE__: JSON.stringify(process.env.DRAVIK_DOWNLOAD_PAGE ?? "") },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/dravik.js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});

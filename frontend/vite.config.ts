import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Assets are addressed from the root: the window serves the page at
// "zolvex://app/" and the bridge at "/" or "/zolvex/app/", and both answer
// "/assets/..." from the same embedded files.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
});

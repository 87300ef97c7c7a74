import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// Chunks whose code runs nearly whole as soon as they are used: V8 is told
// to compile them when they arrive (on a background thread, while the
// browser is idle after the first page) rather than function by function
// on the main thread when a canvas opens. Other engines read a comment.
function compileWhole(names: string[]): Plugin {
  return {
    name: "compile-whole",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === "chunk" && names.includes(file.name)) file.code = "//# allFunctionsCalledOnLoad\n" + file.code;
      }
    },
  };
}

// Assets are addressed from the root: the window serves the page at
// "zolvex://app/" and the bridge at "/" or "/zolvex/app/", and both answer
// "/assets/..." from the same embedded files.
export default defineConfig({
  base: "/",
  plugins: [react(), compileWhole(["flow"])],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        // The board's renderer (React Flow and the libraries only it
        // uses) in a chunk of its own, shared by the editor and the
        // workflows page and not loaded by the first page; React in its
        // own, or it would be drawn into the renderer's as its dependency.
        manualChunks: (id) => {
          if (/\/node_modules\/(@xyflow|d3-[a-z]+|classcat)\//.test(id)) return "flow";
          if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "react";
          return undefined;
        },
      },
    },
  },
});

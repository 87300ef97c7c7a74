// The page's pure rules, bundled from the TypeScript sources with the
// build's own esbuild: which joins the board allows, how a document goes
// to the board and back, the paths the router takes, the skin's variables.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/graph"; export * from "./src/router"; export * from "./src/appearance";`,
      resolveDir: fileURLToPath(new URL("..", import.meta.url)),
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "esm",
    platform: "node",
    jsx: "automatic",
    logLevel: "silent",
  });
  m = await import("data:text/javascript;base64," + Buffer.from(out.outputFiles[0].text).toString("base64"));
});

test("joins follow the node-type table", () => {
  // Sources in rows, targets in columns; no other type is ever a target.
  const grid = [
    "            image video upscale audio batch-table",
    "text          y     y      -      y      -",
    "markdown      y     y      -      y      -",
    "batch-table   y     y      -      y      -",
    "image         y     y      y      y      y",
    "video         -     y      y      -      -",
    "upscale       y     y      -      -      -",
    "audio         -     y      -      y      -",
    "frame         -     -      -      -      -",
    "script        -     -      -      -      -",
  ].map((row) => row.trim().split(/\s+/));
  const columns = grid[0];
  for (const [source, ...cells] of grid.slice(1)) {
    columns.forEach((target, k) => assert.equal(m.canConnect(source, target), cells[k] === "y", `${source} -> ${target}`));
    for (const target of ["text", "markdown", "frame", "script"]) assert.equal(m.canConnect(source, target), false);
  }
});

test("a document goes to the board and back with every key it had", () => {
  const nodes = [
    { id: "a", position: { x: 1, y: 2 }, metadata: { content: "t", extra: [1] }, custom: { deep: { k: true } } },
    { id: "b", type: "image", position: { x: 5, y: 6 }, metadata: { storageKey: "resource:r1" } },
    { id: "c", type: "frame", position: { x: 0, y: 0 } },
    { type: "text" }, // no id: not a node the board can hold
  ];
  const connections = [
    { id: "e1", fromNodeId: "a", toNodeId: "b", fromHandleId: "out", toHandleId: "in", relation: "ref" },
    { fromNodeId: "b", toNodeId: "b" },
    { id: "bad", fromNodeId: 3 },
  ];
  const flow = m.toFlow(nodes, connections);
  assert.deepEqual(flow.nodes.map((n) => [n.id, n.type]), [["a", "text"], ["b", "image"], ["c", "other"]]);
  assert.deepEqual(flow.edges.map((e) => e.id), ["e1", "b->b"]);
  flow.nodes[1].position = { x: 50, y: 60 };
  const back = m.fromFlow(flow.nodes, flow.edges);
  assert.deepEqual(back.nodes, [nodes[0], { ...nodes[1], position: { x: 50, y: 60 } }, nodes[2]]);
  assert.deepEqual(back.connections, [connections[0], { id: "b->b", fromNodeId: "b", toNodeId: "b" }]);
  assert.equal(m.docNodeType({ type: "  " }), "text");
});

test("paths are read at the root and under the bridge prefix", () => {
  const cases = [
    ["/", "/"],
    ["/library", "/library"],
    ["/zolvex/app", "/"],
    ["/zolvex/app/", "/"],
    ["/zolvex/app/canvas/x1", "/canvas/x1"],
    ["/zolvex/apple", "/zolvex/apple"],
  ];
  for (const [pathname, want] of cases) assert.equal(m.routePath(pathname), want, pathname);
  assert.deepEqual(m.matchPath("/canvas/:id", "/canvas/a%20b"), { id: "a b" });
  assert.equal(m.matchPath("/canvas/:id", "/canvas/"), null);
  assert.equal(m.matchPath("/canvas/:id", "/canvas/a/b"), null);
});

test("skin tokens become root variables for light and dark", () => {
  const css = m.skinCss({
    light: { primary: "#111111", textMuted: "rgb(1, 2, 3)", zadavu: "url(javascript:x)" },
    dark: { primary: "#eeeeee" },
    components: { buttonRadius: 6, motionFast: 120, buttonFontWeight: 500, shadowStyle: "soft" },
  });
  assert.equal(
    css,
    ":root{--zx-primary:#111111;--zx-text-muted:rgb(1, 2, 3);--zx-button-radius:6px;--zx-motion-fast:120ms;" +
      "--zx-button-font-weight:500;--zx-shadow-style:soft;}" +
      "@media (prefers-color-scheme: dark){:root{--zx-primary:#eeeeee;}}",
  );
  assert.equal(m.defaultFooter("Zolvex", 2026), "© 2026 Zolvex. 保留所有权利。");
});

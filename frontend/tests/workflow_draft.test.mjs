// The workflow editor's draft rules, bundled from the TypeScript sources
// with the build's own esbuild: what a join may do, what it replaces, and
// how a stored definition comes into the editor and goes back.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/workflows/draft";`,
      resolveDir: fileURLToPath(new URL("..", import.meta.url)),
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "esm",
    platform: "node",
    logLevel: "silent",
  });
  m = await import("data:text/javascript;base64," + Buffer.from(out.outputFiles[0].text).toString("base64"));
});

const port = (id, label, mediaType, required, multiple) => ({ id, label, mediaType, required, multiple });
const kOps = [
  { id: "generate.image", version: 1, name: "生成图片", outputType: "image", inputs: [port("prompt", "提示词", "text", false, true), port("referenceImages", "参考图片", "image", false, true)], fields: [] },
  { id: "video.frame", version: 1, name: "关键帧截取", outputType: "image", inputs: [port("video", "视频", "video", true, false)], fields: [{ key: "seconds", label: "秒", type: "number" }] },
  { id: "image.resize", version: 1, name: "调整尺寸", outputType: "image", inputs: [port("image", "图片", "image", true, false)], fields: [] },
];
const op = (id) => kOps.find((o) => o.id === id);

function board() {
  let d = m.emptyDraft();
  d = m.addInput(d, m.kInputKinds[0], "img", { x: 0, y: 0 });
  d = m.addInput(d, m.kInputKinds[1], "vid", { x: 0, y: 200 });
  d = m.addStep(d, op("generate.image"), "gen", { x: 300, y: 0 });
  d = m.addStep(d, op("image.resize"), "rs", { x: 600, y: 0 });
  return d;
}

test("a join is refused in words where the catalogue does not allow it", () => {
  let d = board();
  d = m.connect(d, kOps, { source: "gen", target: "rs", port: "image" });
  const cases = [
    [{ source: "vid", target: "gen", port: "referenceImages" }, "“视频输入”输出视频，“参考图片”需要图片"],
    [{ source: "gen", target: "img", port: "image" }, "“图片输入”是输入，不能接收连线"],
    [{ source: "img", target: "gen", port: "nope" }, "“生成图片”没有这个端口"],
    [{ source: "rs", target: "rs", port: "image" }, "步骤不能连到自己"],
    [{ source: "rs", target: "gen", port: "referenceImages" }, "这样连接会形成循环"],
    [{ source: "gen", target: "rs", port: "image" }, "“生成图片”已连到“图片”"],
    [{ source: "img", target: "gen", port: "referenceImages" }, ""],
  ];
  for (const [join, words] of cases) assert.equal(m.joinRefusal(d, kOps, join), words, JSON.stringify(join));
  // A refused join leaves the draft as it was.
  assert.equal(m.connect(d, kOps, cases[0][0]), d);
});

test("a single port keeps its newest join, a port of several puts joins in order, and a fed step is no result", () => {
  let d = board();
  assert.deepEqual(d.outputs, ["gen", "rs"]);
  d = m.connect(d, kOps, { source: "img", target: "gen", port: "referenceImages" });
  d = m.addInput(d, m.kInputKinds[0], "img2", { x: 0, y: 400 });
  d = m.connect(d, kOps, { source: "img2", target: "gen", port: "referenceImages" });
  assert.deepEqual(m.edgesInto(d, "gen", "referenceImages").map((e) => [e.fromNodeId, e.order]), [["img", 0], ["img2", 1]]);
  d = m.connect(d, kOps, { source: "gen", target: "rs", port: "image" });
  d = m.connect(d, kOps, { source: "img", target: "rs", port: "image" });
  assert.deepEqual(m.edgesInto(d, "rs", "image").map((e) => e.fromNodeId), ["img"]);
  assert.deepEqual(d.outputs, ["rs"]);
  // Removing a node takes its joins, output mark and place along.
  d = m.removeNode(d, "img");
  assert.ok(d.edges.every((e) => e.fromNodeId !== "img" && e.toNodeId !== "img"));
  assert.equal(d.positions.img, undefined);
});

test("a stored definition comes into the editor with its places and goes back the same", () => {
  const stored = {
    version: 1,
    nodes: [
      { id: "a", title: "参考图", mediaType: "image", role: "input" },
      { id: "b", title: "调整尺寸", mediaType: "image", role: "operation", operationId: "image.resize", operationVersion: 1, config: { longEdge: 512 } },
    ],
    edges: [{ fromNodeId: "a", toNodeId: "b", toPort: "image" }],
    outputNodeIds: ["b"],
    positions: { a: { x: 5, y: 6 } },
  };
  const d = m.draftOf(stored);
  assert.deepEqual(d.positions.a, { x: 5, y: 6 });
  // The unplaced step goes a column right of what feeds it.
  assert.ok(d.positions.b.x > d.positions.a.x);
  const back = m.definitionOf(d);
  assert.deepEqual(back.edges, [{ fromNodeId: "a", toNodeId: "b", fromPort: "output", toPort: "image", order: 0 }]);
  assert.equal(back.presentationVersion, 1);
  assert.ok(m.sameDraft(m.draftOf(back), d));
  assert.ok(!m.sameDraft(m.setConfig(d, "b", "longEdge", 256), d));
  // A setting cleared is gone from the node, not kept as empty.
  assert.deepEqual(m.configOf(m.setConfig(d, "b", "longEdge", undefined).nodes[1]), {});
});

test("a field's entry is kept as the catalogue's type", () => {
  assert.equal(m.fieldValue({ key: "s", label: "s", type: "number" }, "1.5"), 1.5);
  assert.equal(m.fieldValue({ key: "s", label: "s", type: "number" }, "abc"), undefined);
  assert.equal(m.fieldValue({ key: "s", label: "s", type: "number" }, " "), undefined);
  assert.equal(m.fieldValue({ key: "p", label: "p", type: "textarea" }, "12"), "12");
});

// The page's pure rules, bundled from the TypeScript sources with the
// build's own esbuild: which joins the board allows, how a document goes
// to the board and back, the paths the router takes, the skin's variables,
// and what a node's generation offers and sends; the board's store and the
// task list against a fake of the routes; how the assistant panel reads
// the chat stream and the history into turns.
import assert from "node:assert/strict";
import { after, before, mock, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/canvas/graph"; export * from "./src/canvas/placement"; export * from "./src/upload"; export * from "./src/router"; export * from "./src/appearance"; export * from "./src/canvas/generation"; export * from "./src/api"; export * from "./src/canvas/sse"; export * from "./src/canvas/taskStore"; export * from "./src/canvas/editHistory"; export * from "./src/canvas/nodeTypes"; export * from "./src/assetKinds"; export * from "./src/canvas/boardStore"; export * from "./src/canvas/store/merging"; export * from "./src/canvas/farView"; export * from "./src/canvas/boardPart"; export * from "./src/assistant/assistantTurns"; export * from "./src/assistant/assistantApi"; export * from "./src/taskOutcome"; export * from "./src/settings/modelSettings"; export * from "./src/timeline/model"; export * from "./src/timeline/usePlan"; export * from "./src/timeline/media"; export { clipGain, voicesNear } from "./src/timeline/Preview"; export * from "./src/canvas/types/video/capability"; export * from "./src/canvas/references"; export * from "./src/canvas/formStart"; export * from "./src/canvas/frames"; export * from "./src/canvas/types/batch/table"; export * from "./src/canvas/types/script/draftRows"; export * from "./src/money"; export { syncOutcome } from "./src/plugins/Partners"; export { boardKinds, paletteOf, newNodeOf } from "./src/canvas/types"; export * from "./src/canvas/editor/boardView"; export { viewOfAddress, addressOfView, routeQueryOf, withFilter, pageCount, kFirstView } from "./src/library/assetPage"; export { environmentManager } from "@tanstack/query-core"; export { taskOptions } from "./src/taskFollow"; export { queryClient } from "./src/serverData";`,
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
  // The page's reads run in a browser: followed tasks are read again on
  // their timers, which the query library keeps off where no window is.
  m.environmentManager.setIsServer(() => false);
});
// What the page's client keeps is let go with the file, so no timer of
// its holds the process open.
after(() => m.queryClient.clear());

// The node types as the registry's route serves the built-in ones.
const served = (type, label, inputKind, canSource, canTarget, accepted = []) => ({
  type, label, inputKind, canSource, canTarget, acceptedInputKinds: accepted, rejectedInputKinds: [], maxInputCount: 0,
});
const kServedTypes = [
  served("text", "文本", "text", true, false),
  served("markdown", "Markdown", "text", true, false),
  served("image", "图片", "image", true, true, ["image", "text", "upscale-result"]),
  served("video", "视频", "video", true, true, ["audio", "image", "text", "upscale-result", "video"]),
  served("upscale", "AI超分", "upscale-result", true, true, ["image", "video"]),
  served("audio", "音频", "audio", true, true, ["audio", "image", "text"]),
  served("frame", "背板", "", false, false),
  served("batch-table", "批量创作表", "text", true, true, ["image"]),
  served("script", "分镜脚本", "", false, false),
];

test("joins follow the node-type table", () => {
  const types = m.nodeTypeTable(kServedTypes);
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
    columns.forEach((target, k) => assert.equal(m.canConnect(types, source, target), cells[k] === "y", `${source} -> ${target}`));
    for (const target of ["text", "markdown", "frame", "script"]) assert.equal(m.canConnect(types, source, target), false);
  }
  // A refused kind wins over an open list, types are read as the registry
  // reads them, and a type it does not know joins nothing.
  const more = m.nodeTypeTable([
    ...kServedTypes,
    { ...served("critic", "点评", "", false, true), rejectedInputKinds: ["video"] },
  ]);
  assert.equal(m.canConnect(more, "text", "critic"), true);
  assert.equal(m.canConnect(more, "video", "critic"), false);
  assert.equal(m.canConnect(more, " Image ", "VIDEO"), true);
  assert.equal(m.canConnect(more, "text", "mystery"), false);
  assert.equal(m.canConnect(m.nodeTypeTable([]), "text", "image"), false);
  assert.equal(m.nodeTypeLabel(more, "batch-table"), "批量创作表");
  assert.equal(m.nodeTypeLabel(more, "mystery"), "mystery");
});

test("a document goes to the board and back with every key it had", () => {
  const nodes = [
    { id: "a", position: { x: 1, y: 2 }, metadata: { content: "t", extra: [1] }, custom: { deep: { k: true } } },
    { id: "b", type: "image", position: { x: 5, y: 6 }, metadata: { storageKey: "resource:r1" } },
    { id: "c", type: "x-unknown", position: { x: 0, y: 0 } },
    { type: "text" }, // no id: not a node the board can hold
  ];
  const connections = [
    { id: "e1", fromNodeId: "a", toNodeId: "b", fromHandleId: "out", toHandleId: "in", relation: "ref" },
    { fromNodeId: "b", toNodeId: "b" },
    { id: "bad", fromNodeId: 3 },
  ];
  const flow = m.toFlow(nodes, connections, m.boardKinds);
  assert.deepEqual(flow.nodes.map((n) => [n.id, n.type]), [["a", "text"], ["b", "image"], ["c", "other"]]);
  assert.deepEqual(flow.edges.map((e) => e.id), ["e1", "b->b"]);
  flow.nodes[1].position = { x: 50, y: 60 };
  const back = m.fromFlow(flow.nodes, flow.edges);
  assert.deepEqual(back.nodes, [nodes[0], { ...nodes[1], position: { x: 50, y: 60 } }, nodes[2]]);
  assert.deepEqual(back.connections, [connections[0], { id: "b->b", fromNodeId: "b", toNodeId: "b" }]);
  assert.equal(m.docNodeType({ type: "  " }), "text");
});

test("a plain node's usual box is its measure from the start; one whose box may differ waits for its drawing", () => {
  const cases = [
    // [node as read, its measure before it is drawn]
    [{ type: "text", title: "文本", metadata: { content: "很长的一段文字也在框里", status: "idle" } }, { width: 238, height: 138 }],
    [{ type: "markdown", title: "Markdown", metadata: {} }, { width: 238, height: 138 }],
    [{ type: "text", title: "八个字的标题名称", metadata: {} }, { width: 238, height: 138 }],
    [{ type: "text", title: "🎬🎬🎬🎬🎬", metadata: {} }, { width: 238, height: 138 }], // five characters, ten code units
    [{ type: "text", title: "九个字的标题名称呀", metadata: {} }, undefined], // may widen the node
    [{ type: "text", title: "文本", metadata: { status: "cancelled" } }, undefined], // its task line shows at once
    [{ type: "image", title: "图片", metadata: { status: "idle" } }, { width: 160, height: 59 }],
    [{ type: "image", title: "图片", metadata: { storageKey: "resource:r1" } }, undefined], // the picture's own shape
    [{ type: "image", title: "图片", metadata: { imageHistory: [{ storageKey: "resource:r0" }] } }, undefined],
    [{ type: "video", metadata: {} }, { width: 160, height: 67 }],
    [{ type: "video", metadata: { mediaHistory: [{ storageKey: "resource:r0" }] } }, undefined],
    [{ type: "audio", metadata: {} }, { width: 160, height: 67 }],
    [{ type: "audio", storageKey: "resource:r2", metadata: {} }, undefined],
    [{ type: "upscale", metadata: {} }, undefined],
    [{ type: "x-plugin", metadata: {} }, undefined],
  ];
  for (const [raw, want] of cases) {
    const [n] = m.toFlow([{ id: "n", position: { x: 0, y: 0 }, ...raw }], [], m.boardKinds).nodes;
    assert.deepEqual(n.measured, want, JSON.stringify(raw));
    // The guessed ports go with it either way, and a node made on the
    // board is measured when drawn, whatever its look.
    assert.ok(n.handles.length > 0, JSON.stringify(raw));
    assert.equal(m.unmeasured(n).measured, undefined);
  }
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

const imageProfile = (capabilityConfig, extra = {}) => ({ model: "img", displayName: "Img", capability: "image", capabilityConfig, ...extra });
const channel = (profiles, extra = {}) => ({
  id: "ch",
  name: "Mine",
  baseUrl: "http://127.0.0.1:9/v1",
  apiKey: "sk-x",
  apiFormat: "openai",
  modelProfiles: profiles,
  ...extra,
});

test("the model list holds the configured models whose capability is known, by kind", () => {
  const config = {
    channels: [
      channel([
        imageProfile({}),
        { model: "chat", capability: "TEXT" },
        { model: "clip", capability: "video" },
        { model: "mystery" },
        imageProfile({}), // the same model twice: listed once
      ]),
      channel([imageProfile({})], { id: "off", enabled: false }),
      channel([imageProfile({})], { id: "" }),
    ],
  };
  const logical = [{ id: "lm1", name: "逻辑图像", capability: "image", code: "img-x" }, { id: "lm2", capability: "audio" }];
  const list = m.modelChoices(config, logical);
  assert.deepEqual(list.map((c) => [c.key, c.kind, c.label]), [
    ["ch/img", "image", "Img · Mine"],
    ["ch/chat", "text", "chat · Mine"],
    ["ch/clip", "video", "clip · Mine"],
    ["logical/lm1", "image", "逻辑图像"],
    ["logical/lm2", "audio", "lm2"],
  ]);
  assert.deepEqual(m.modelChoices(undefined, undefined), []);
});

test("an image model offers the fields of its capability and no others", () => {
  const cases = [
    [{ image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "1:1" }, maxOutputs: 4 } },
      { ratio: { values: ["16:9", "1:1"], defaultValue: "1:1" }, count: { max: 4 } }],
    [{ image: { size: { parameter: "size", values: ["1024x1024"], default: "2048x2048" }, maxOutputs: 1 } },
      { size: { values: ["1024x1024"], defaultValue: "1024x1024" } }],
    [{ image: { size: { parameter: "none", values: ["1:1"] }, maxOutputs: 4, fixedOutputs: 4 } }, {}],
    [{ image: { size: { parameter: "size", values: [] } } }, {}],
    [{}, {}],
  ];
  for (const [capabilityConfig, want] of cases) {
    const [choice] = m.modelChoices({ channels: [channel([imageProfile(capabilityConfig)])] });
    assert.deepEqual(m.parameterFields(choice), want, JSON.stringify(capabilityConfig));
  }
  const [text] = m.modelChoices({ channels: [channel([{ model: "t", capability: "text", capabilityConfig: { image: { maxOutputs: 4 } } }])] });
  assert.deepEqual(m.parameterFields(text), {});
});

test("the price line is the catalogue's own wording, or none", () => {
  const cases = [
    ["0.1 元 / 张", "0.1 元 / 张"],
    [{ displayLines: ["标准 0.2 元", "高清 0.4 元"] }, "标准 0.2 元；高清 0.4 元"],
    [{ display: "按次计费" }, "按次计费"],
    [{ price: 0.3, currency: "CNY", unit: "张" }, "0.3 元 / 张"],
    [{ price: 0.3, currency: "usd", unit: "张" }, "0.3 USD / 张"],
    [{ amount: "2" }, "2"],
    [{ rates: { "720p": 1 } }, null],
    ["  ", null],
    [undefined, null],
    [null, null],
  ];
  for (const [pricing, want] of cases) assert.equal(m.priceLine(pricing), want, JSON.stringify(pricing));
});

test("a partner sync is done only when it read the partner list fresh", () => {
  const cases = [
    [true, 0, "同步完成", "zx-settings-ok"],
    [true, 2, "同步完成，2 个插件未能安装", "zx-error"],
    [false, 0, "暂时读不到最新的合作伙伴列表，只按本机保存的列表同步", "zx-settings-warning"],
    [false, 1, "暂时读不到最新的合作伙伴列表，只按本机保存的列表同步，1 个插件未能安装", "zx-settings-warning"],
  ];
  for (const [complete, failed, text, className] of cases) assert.deepEqual(m.syncOutcome(complete, failed), { text, className }, JSON.stringify([complete, failed]));
});

test("money is said in yuan as every price line says it, another currency by its code", () => {
  const cases = [
    ["0.60", "CNY", "0.60 元"],
    ["1.20", " cny ", "1.20 元"],
    ["1.80", "", "1.80 元"],
    ["1.80", undefined, "1.80 元"],
    ["5.00", "USD", "5.00 USD"],
  ];
  for (const [amount, currency, want] of cases) assert.equal(m.moneyText(amount, currency), want, JSON.stringify([amount, currency]));
});

test("a price table of one price per request says the price and what the count costs", () => {
  const each = { mode: "per_request", per_request_cny: 0.2 };
  const cases = [
    [each, "image", 1, "0.2 元 / 张"],
    [each, "image", 3, "0.2 元 / 张，3 张共 0.6 元"],
    [each, "text", 1, "0.2 元 / 次"],
    [{ mode: "per_request", per_request_cny: 0 }, "image", 2, "0 元 / 张，2 张共 0 元"],
    // Not a per-request price the line can say.
    [{ mode: "per_request" }, "image", 1, null],
    [{ mode: "video_tokens", per_request_cny: 1 }, "image", 1, null],
    [{ mode: "per_request", per_request_cny: -1 }, "image", 1, null],
  ];
  for (const [pricing, kind, count, want] of cases) assert.equal(m.priceLine(pricing, kind, count), want, JSON.stringify([pricing, kind, count]));
});

test("a model's price field reads and writes a per-request table, and refuses what is no price", () => {
  assert.equal(m.priceFieldOf({ mode: "per_request", per_request_cny: 0.25 }), "0.25");
  for (const kept of ["1 元", { displayLines: ["x"] }, { mode: "video_tokens" }, undefined]) assert.equal(m.priceFieldOf(kept), "", JSON.stringify(kept));
  assert.deepEqual(m.parsePrice(" 0.5 "), { pricing: { mode: "per_request", per_request_cny: 0.5 } });
  assert.deepEqual(m.parsePrice(""), { pricing: null });
  for (const bad of ["-1", "一毛", "1e3", "0.1.2"]) assert.deepEqual(m.parsePrice(bad), { error: "价格须是不小于 0 的数字（元）" }, bad);
  assert.deepEqual(m.parseDocument('{"version":1}'), { doc: { version: 1 } });
  assert.deepEqual(m.parseDocument("{"), { error: "能力配置不是有效的 JSON" });
  assert.deepEqual(m.parseDocument("[1]"), { error: "能力配置必须是 JSON 对象" });
});

test("the node's model list says why each model of a channel is not offered", () => {
  const config = {
    channels: [
      {
        id: "c1",
        name: "甲",
        models: ["img", "txt", "bare", "vid"],
        modelProfiles: [
          { model: "img", capability: "image" },
          { model: "txt", displayName: "文字", capability: "text" },
          { model: "vid", capability: "video" },
        ],
      },
      { id: "c2", name: "乙", enabled: false, modelProfiles: [{ model: "off", capability: "image" }] },
    ],
  };
  assert.deepEqual(m.leftOutModels(config, "image"), [
    { label: "文字 · 甲", reason: "文本模型，不用于图片节点" },
    { label: "bare · 甲", reason: "未指定类型，请在设置的渠道中为它选择类型" },
    { label: "vid · 甲", reason: "视频模型，不用于图片节点" },
    { label: "off · 乙", reason: "所在渠道已停用" },
  ]);
  assert.deepEqual(
    m.leftOutModels(config, "text").map((x) => x.label),
    ["img · 甲", "bare · 甲", "vid · 甲", "off · 乙"],
  );
  assert.deepEqual(m.leftOutModels(undefined, "image"), []);
});

test("a new node takes a free place in view, and a full view grows to show it with the rest", () => {
  const view = { x: 0, y: 0, width: 600, height: 400 };
  const size = { width: 200, height: 100 };
  const apart = (a, b) => a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
  const inside = (a, v) => a.x >= v.x && a.y >= v.y && a.x + a.width <= v.x + v.width && a.y + a.height <= v.y + v.height;
  // An empty view: its top left, inside the gap, and the view stays.
  assert.deepEqual(m.placeNode(view, size, []), { position: { x: 24, y: 24 }, view });
  // Each case: the boxes taken, where the user dropped (if anywhere), and
  // the place wanted (null: any free place in the view).
  const taken = [{ x: 0, y: 0, width: 260, height: 150 }];
  for (const [name, boxes, near, want] of [
    ["a node at the top left: the next free place on the row", taken, undefined, null],
    ["nodes outside the view do not count", [{ x: 1000, y: 1000, width: 600, height: 400 }], undefined, { x: 24, y: 24 }],
    ["a drop on a free place lands there", taken, { x: 300, y: 200 }, { x: 300, y: 200 }],
    ["a drop on a node lands beside it, near the drop", taken, { x: 100, y: 60 }, null],
    ["a drop past the edge lands inside the view", [], { x: 590, y: 390 }, { x: 376, y: 276 }],
  ]) {
    const got = m.placeNode(view, size, boxes, near);
    assert.deepEqual(got.view, view, name);
    const box = { ...got.position, ...size };
    assert.ok(inside(box, view), `${name}: ${JSON.stringify(box)}`);
    assert.ok(boxes.every((b) => apart(box, b)), `${name}: ${JSON.stringify(box)}`);
    if (want) assert.deepEqual(got.position, want, name);
  }
  const nearDrop = m.placeNode(view, size, taken, { x: 100, y: 60 }).position;
  assert.ok(Math.hypot(nearDrop.x - 100, nearDrop.y - 60) < 250, JSON.stringify(nearDrop));
  // A full view never stacks the node on another: it goes just past the
  // view, and the view that shows it still holds the old one.
  const full = m.placeNode(view, size, [{ x: -10, y: -10, width: 700, height: 500 }]);
  assert.ok(apart({ ...full.position, ...size }, { x: -10, y: -10, width: 700, height: 500 }), JSON.stringify(full));
  assert.ok(inside(view, full.view) && inside({ ...full.position, ...size }, full.view), JSON.stringify(full));
  assert.ok(Math.abs(full.view.width / full.view.height - 1.5) < 1e-9, JSON.stringify(full.view));
  // Placed one after the other in the view each answer shows, twenty
  // nodes never overlap and all stay in the last view.
  const placed = [];
  let shown = view;
  for (let i = 0; i < 20; i++) {
    const got = m.placeNode(shown, size, placed);
    assert.ok(inside(shown, got.view), JSON.stringify([shown, got.view]));
    shown = got.view;
    placed.push({ ...got.position, ...size });
  }
  for (const a of placed) {
    assert.ok(inside(a, shown), JSON.stringify([a, shown]));
    for (const b of placed) if (a !== b) assert.ok(apart(a, b), JSON.stringify([a, b]));
  }
});

test("an upload goes in chunks past one chunk or the single request limit, and a resumed session sends only what is missing", () => {
  const MiB = 1024 * 1024;
  for (const [size, limit, chunked] of [
    [1, 50 * MiB, false],
    [8 * MiB, 2048 * MiB, false],
    [8 * MiB + 1, 2048 * MiB, true],
    [5 * MiB, 5 * MiB, true],
    [300 * MiB, 2048 * MiB, true],
  ]) assert.equal(m.needsChunks(size, limit), chunked, `${size} under ${limit}`);
  const session = { uploadId: "u", chunkSize: 8 * MiB, chunkCount: 3, received: [1] };
  assert.deepEqual(m.chunkPlan(20 * MiB, session), [
    { index: 0, start: 0, end: 8 * MiB },
    { index: 2, start: 16 * MiB, end: 20 * MiB },
  ]);
  assert.deepEqual(m.chunkPlan(20 * MiB, { ...session, received: [0, 1, 2] }), []);
  for (const [name, type, kind] of [
    ["a.mp4", "video/mp4", "video"],
    ["a.MOV", "", "video"],
    ["a.wav", "audio/wav", "audio"],
    ["a.m4a", "", "audio"],
    ["a.png", "image/png", "image"],
    ["a.txt", "text/plain", "file"],
  ]) assert.equal(m.fileKind({ name, type }), kind, name);
});

test("a task request carries the node, the canvas, the operation, the channel's id and only offered parameters", () => {
  const capability = { image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"] }, maxOutputs: 2 } };
  const [image] = m.modelChoices({
    channels: [channel([imageProfile(capability)], { headers: [{ name: "X-A", value: "1" }], interfaceType: "openai-image" })],
  });
  const body = m.taskRequest({
    canvasId: "c1",
    nodeId: "n1",
    operationId: "op-1234567890",
    choice: image,
    prompt: "狐狸",
    values: { ratio: "1:1", size: "999x999", count: 9 },
  });
  assert.deepEqual(body, {
    projectId: "c1",
    type: "zadavu_image",
    prompt: "狐狸",
    model: "img",
    input: {
      mode: "image",
      prompt: "狐狸",
      config: {
        model: "img",
        channelId: "ch",
        apiFormat: "openai",
        interfaceType: "openai-image",
        size: "1:1",
        count: "2",
      },
      metadata: { clientOperationId: "op-1234567890", nodeId: "n1", source: "zadavu" },
    },
  });
  const [text] = m.modelChoices({ channels: [channel([{ model: "chat", capability: "text" }])] }, [
    { id: "lm", capability: "text", code: "chat-x" },
  ]);
  const t = m.taskRequest({ canvasId: "c1", nodeId: "t1", operationId: "op-abcdefgh", choice: text, prompt: "p", values: { count: 3 } });
  assert.equal(t.type, "zadavu_text");
  // The channel is named, never its address, key or headers: admission
  // takes those from the sealed configuration.
  assert.deepEqual(Object.keys(t.input.config).sort(), ["apiFormat", "channelId", "model"]);
  const logical = m.modelChoices(undefined, [{ id: "lm", capability: "text", code: "chat-x" }])[0];
  const l = m.taskRequest({ canvasId: "c1", nodeId: "t1", operationId: "op-abcdefgh", choice: logical, prompt: "p", values: {} });
  assert.equal(l.logicalModelId, "lm");
  assert.deepEqual(l.input.config, { model: "chat-x" });
  // The configuration's own logical models are offered by name; a disabled
  // one is not.
  const configured = m.modelChoices({
    logicalModels: [
      { id: "own", name: "镜头图", capability: "image", routes: [] },
      { id: "off", name: "停用", capability: "image", enabled: false, routes: [] },
    ],
  });
  assert.deepEqual(
    configured.map((c) => [c.label, c.logicalModelId, c.kind, c.model]),
    [["镜头图", "own", "image", "own"]],
  );
  // Its form is that of the route serving first: the blocked route of the
  // highest priority does not count.
  const ratios = (values) => ({ version: 1, image: { size: { parameter: "aspect_ratio", values, default: values[0] } } });
  const [routed] = m.modelChoices({
    channels: [
      channel([{ model: "i", capability: "image", capabilityConfig: ratios(["1:1"]) }], { id: "a" }),
      channel([{ model: "i", capability: "image", capabilityConfig: ratios(["16:9", "9:16"]) }], { id: "b" }),
    ],
    logicalModels: [
      {
        id: "lm2",
        name: "两线",
        capability: "image",
        routes: [
          { channelId: "a", model: "i", priority: 5, enabled: false },
          { channelId: "b", model: "i", priority: 1 },
        ],
      },
    ],
  }).filter((c) => c.logicalModelId);
  assert.deepEqual(m.parameterFields(routed).ratio?.values, ["16:9", "9:16"]);
  // Operation ids are new each time and within what admission accepts.
  const a = m.newOperationId();
  assert.match(a, /^[A-Za-z0-9:_-]{8,128}$/);
  assert.notEqual(a, m.newOperationId());
});

test("a task has reached its last state only once its result is no longer being fetched", () => {
  const cases = [
    [{ status: "queued" }, false],
    [{ status: "running" }, false],
    [{ status: "succeeded", outcome: { phase: "fetching" } }, false],
    [{ status: "succeeded", outcome: { phase: "ready" } }, true],
    [{ status: "succeeded" }, true],
    [{ status: "failed", outcome: { phase: "failed" } }, true],
    [{ status: "cancelled" }, true],
  ];
  for (const [t, want] of cases) assert.equal(m.taskEnded(t), want, JSON.stringify(t));
});

test("server-sent events are split at blank lines and the unfinished rest is kept", () => {
  const text =
    ": connected\n\nevent: progress\ndata: {\"p\":1}\n\nid: 7\r\nevent: delta\r\ndata: a\r\ndata:b\r\n\r\n" +
    "event: empty\n\nid: 8\nevent: delta\ndata: par";
  const { events, rest } = m.takeEvents(text);
  assert.deepEqual(events, [
    { id: "", event: "progress", data: '{"p":1}' },
    { id: "7", event: "delta", data: "a\nb" },
  ]);
  assert.equal(rest, "id: 8\nevent: delta\ndata: par");
  assert.deepEqual(m.takeEvents(rest + "t\n\n").events, [{ id: "8", event: "delta", data: "part" }]);
});

// The store's reads run on the page's query client, whose answers reach
// their observers on a zero-delay timer: a settle moves the fake clock by
// nothing and lets the reads answer, a few times over.
async function settleTimers() {
  for (let i = 0; i < 20; i++) {
    mock.timers.tick(0);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test("a followed task is read again every second while it can still change, and no more once it cannot", () => {
  const again = (data) => m.taskOptions("x").refetchInterval({ state: { data } });
  const cases = [
    ["not read yet", undefined, 1000],
    ["queued", { status: "queued" }, 1000],
    ["running", { status: "running" }, 1000],
    ["succeeded, its result still fetched", { status: "succeeded", outcome: { phase: "fetching" } }, 1000],
    ["succeeded", { status: "succeeded", outcome: { phase: "ready" } }, false],
    ["failed", { status: "failed" }, false],
    ["failed, a result may yet arrive", { status: "failed", outcome: { regenerate: "blocked" } }, 1000],
    ["failed, a new generation asks for the user's word", { status: "failed", outcome: { regenerate: "confirm" } }, false],
    ["cancelled", { status: "cancelled" }, false],
  ];
  for (const [name, data, want] of cases) assert.equal(again(data), want, name);
});

test("a task the board follows is read every second while it runs, with no list read, and a node shows its newest task", async () => {
  const calls = [];
  const base = { projectId: "c1", type: "zadavu_image", stage: "s", progress: 1 };
  const views = {
    "f-old": { ...base, id: "f-old", status: "succeeded", createdAt: "2026-01-01T00:00:00Z", inputJson: '{"metadata":{"nodeId":"n1"}}' },
    "f-new": { ...base, id: "f-new", status: "running", createdAt: "2026-01-02T00:00:00Z", inputJson: '{"metadata":{"nodeId":"n1"}}' },
    "f-other": { ...base, id: "f-other", projectId: "c2", status: "running" },
  };
  let ended = false;
  const answer = (data) => ({ ok: true, status: 200, text: async () => JSON.stringify({ code: 0, data }) });
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url) => {
    calls.push(String(url));
    const id = String(url).slice("/api/tasks/".length);
    const v = views[id];
    return answer(id === "f-new" && ended ? { ...v, status: "failed", stage: "任务失败", error: "已分类的失败" } : v);
  };
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const store = new m.TaskStore("c1");
    // A stored node names its task before the page has read it.
    store.follow("f-new", "n1");
    store.follow("f-old", "n1");
    store.follow("f-other", "n9");
    await settleTimers();
    assert.deepEqual(calls.sort(), ["/api/tasks/f-new", "/api/tasks/f-old", "/api/tasks/f-other"]);
    assert.equal(store.forNode("n1").id, "f-new");
    // Another canvas's task is not this board's.
    assert.equal(store.forNode("n9"), undefined);
    assert.deepEqual(store.tasks().map((t) => t.id), ["f-new", "f-old"]);
    calls.length = 0;
    mock.timers.tick(1000);
    await settleTimers();
    // Only the running one is read again, and no list.
    assert.deepEqual(calls, ["/api/tasks/f-new"]);
    ended = true;
    mock.timers.tick(1000);
    await settleTimers();
    assert.equal(store.forNode("n1").error, "已分类的失败");
    store.stop();
  } finally {
    mock.timers.reset();
    globalThis.fetch = realFetch;
  }
});

test("a listed task read before its failure does not take the failure back off the queue", async () => {
  const view = { id: "t7", projectId: "c1", type: "zadavu_image", status: "failed", stage: "任务失败", error: "模型服务鉴权失败", progress: 0, inputJson: '{"metadata":{"nodeId":"n7"}}' };
  const answer = (data) => ({ ok: true, status: 200, text: async () => JSON.stringify({ code: 0, data }) });
  const realFetch = globalThis.fetch;
  const listed = { ...view, id: "t8", status: "running", stage: "生成中", error: "", inputJson: '{"metadata":{"nodeId":"n8"}}' };
  globalThis.fetch = async (url) => answer(String(url).endsWith("/t8") ? listed : view);
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const store = new m.TaskStore("c1");
    store.add(view);
    await settleTimers();
    // The queue's list of active tasks, read while the task still ran, lands after.
    store.found({ ...view, status: "running", stage: "生成中", error: "" });
    await settleTimers();
    assert.equal(store.forNode("n7").status, "failed");
    assert.equal(store.tasks().length, 1);
    // A task the page did not know yet is shown as listed and followed.
    store.found(listed);
    await settleTimers();
    assert.deepEqual(store.tasks().map((t) => t.id).sort(), ["t7", "t8"]);
    store.stop();
  } finally {
    mock.timers.reset();
    globalThis.fetch = realFetch;
    m.queryClient.clear();
  }
});

test("a failed task whose outcome holds a new generation back is read until the outcome allows one", async () => {
  const calls = [];
  const failed = { id: "t5", projectId: "c1", type: "zadavu_image", status: "failed", stage: "任务失败", error: "服务商暂时不可用", progress: 0, inputJson: '{"metadata":{"nodeId":"n5"}}' };
  let outcome = { phase: "failed", regenerate: "blocked", reason: "provider_result_pending" };
  const answer = (data) => ({ ok: true, status: 200, text: async () => JSON.stringify({ code: 0, data }) });
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url) => {
    calls.push(String(url));
    return answer({ ...failed, outcome });
  };
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const store = new m.TaskStore("c1");
    store.add({ ...failed, outcome });
    await settleTimers();
    assert.equal(m.regenerateGate(store.forNode("n5")), "blocked");
    mock.timers.tick(1000);
    await settleTimers();
    assert.ok(calls.includes("/api/tasks/t5"), JSON.stringify(calls));
    // The backend now knows the request made no job: the same reason, a new word.
    outcome = { phase: "failed", regenerate: "confirm", reason: "provider_result_pending" };
    mock.timers.tick(1000);
    await settleTimers();
    assert.equal(m.regenerateGate(store.forNode("n5")), "confirm");
    store.stop();
  } finally {
    mock.timers.reset();
    globalThis.fetch = realFetch;
  }
});

test("undo and redo walk the steps back and forth, and the board is clean only where it was stored", () => {
  // Each row: an action, then the board expected and whether it is unsaved.
  const h = new m.EditHistory();
  let board = "stored";
  const change = (to, key) => {
    h.record(board, key);
    board = to;
  };
  const undo = () => {
    const b = h.undo(board);
    if (b !== null) board = b;
  };
  const redo = () => {
    const b = h.redo(board);
    if (b !== null) board = b;
  };
  const steps = [
    [() => undo(), "stored", false], // nothing to undo
    [() => change("a"), "a", true],
    [() => change("ab", "edit:n1"), "ab", true],
    [() => change("abc", "edit:n1"), "abc", true], // one run of typing
    [() => undo(), "a", true],
    [() => undo(), "stored", false],
    [() => redo(), "a", true],
    [() => h.markClean(), "a", false], // saved here
    [() => redo(), "abc", true],
    [() => undo(), "a", false],
    [() => undo(), "stored", true], // before the save: unsaved again
    [() => change("x"), "x", true], // the saved board is no longer reachable
    [() => redo(), "x", true],
    [() => undo(), "stored", true],
    [() => change("y", "edit:n1"), "y", true],
    [() => h.endRun(), "y", true],
    [() => change("yz", "edit:n1"), "yz", true], // a new run after an end
    [() => undo(), "y", true],
  ];
  steps.forEach(([act, want, dirty], i) => {
    act();
    assert.equal(board, want, `step ${i}`);
    assert.equal(h.dirty(), dirty, `step ${i} unsaved`);
  });
  h.reset();
  assert.equal(h.dirty(), false);
  assert.equal(h.canUndo() || h.canRedo(), false);
});

test("a failure shows the system's own text, and the page's words for any other", () => {
  const cases = [
    [404, "not_found", "record not found", "内容不存在或已被删除"],
    [404, "", "Not Found", "内容不存在或已被删除"],
    [400, "invalid_argument", "分类名称不能超过 40 个字符", "分类名称不能超过 40 个字符"],
    [409, "conflict", "云端画布已有更新，已停止覆盖", "云端画布已有更新，已停止覆盖"],
    [409, "conflict", "revision mismatch", "内容已被更新，请加载最新版本后重试"],
    [429, "", "too many requests", "操作过于频繁，请稍后重试"],
    [500, "internal", "sqlite: disk I/O error", "服务暂时不可用，请稍后重试"],
    [503, "not_available", "HTTP 503", "服务暂时不可用，请稍后重试"],
    [418, "teapot", "I'm a teapot", "请求内容有误"],
  ];
  for (const [status, reason, said, shown] of cases) assert.equal(m.pageMessage(status, reason, said), shown, said);
});

test("an asset card names the library's kind, and a plain file by its type", () => {
  const cases = [
    [{ kind: "image", title: "a.png", data: {} }, "图片"],
    [{ kind: "video", title: "a.mp4", data: {} }, "视频"],
    [{ kind: "model", title: "notes.txt", data: { fileName: "notes.txt", mimeType: "text/plain" } }, "TXT 文件"],
    [{ kind: "model", title: "剧本", data: { fileName: "", mimeType: "text/plain" } }, "文本文件"],
    [{ kind: "model", title: "weights", data: { mimeType: "application/octet-stream" } }, "文件"],
    [{ kind: "model", title: "archive.backup-file", data: {} }, "文件"],
  ];
  for (const [asset, label] of cases) assert.equal(m.kindLabel(asset), label, asset.title);
});

// The routes the stores read, over a map of stored canvases: a save at a
// revision other than the stored one is refused as the route refuses it.
// A read whose signal is aborted before its answer fails as fetch fails.
function fakeRoutes(canvases, extra = () => null) {
  const gate = { held: null };
  const answer = (status, body) => ({ ok: status === 200, status, text: async () => JSON.stringify(body) });
  const fetch = async (url, init = {}) => {
    const path = String(url);
    if (gate.held) await gate.held;
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    const other = extra(path, init);
    if (other) return other;
    const id = decodeURIComponent(path.slice("/api/zadavu-projects/".length));
    const stored = canvases.get(id);
    if (!stored) return answer(404, { code: 404, msg: "record not found", reason: "not_found" });
    if ((init.method ?? "GET") === "GET") return answer(200, { code: 0, data: { project: structuredClone(stored) } });
    const doc = JSON.parse(init.body).project;
    if (doc.revision !== stored.revision) {
      return answer(409, { code: 409, msg: "画布已被其他窗口更新", reason: "conflict" });
    }
    canvases.set(id, { ...doc, revision: stored.revision + 1 });
    return answer(200, { code: 0, data: { project: { id, revision: stored.revision + 1, updatedAt: "t" } } });
  };
  return { fetch, gate };
}

async function settled(until) {
  for (let i = 0; i < 200 && !until(); i++) await new Promise((resolve) => setImmediate(resolve));
  assert.ok(until(), "the store did not settle");
}

test("a press from far lands on the box under it, the topmost first, or on one a few pixels off", () => {
  const node = (id, x, y, more = {}) => ({ ...m.toFlow([{ id, type: "text", position: { x, y } }], [], m.boardKinds).nodes[0], ...more });
  // A text node's usual box is 238 x 138.
  const a = node("a", 0, 0);
  const b = node("b", 100, 50);
  const small = node("s", 1000, 0, { measured: { width: 50, height: 20 } });
  const cases = [
    // [nodes, point, zoom, expected]
    [[a, b], { x: 10, y: 10 }, 1, "a"],
    [[a, b], { x: 150, y: 100 }, 1, "b"], // in both: the later one covers
    [[{ ...a, selected: true }, b], { x: 150, y: 100 }, 1, "a"], // a selected one covers the rest
    [[a], { x: 238 + 30, y: 10 }, 0.1, "a"], // 3 px off on the screen
    [[a], { x: 238 + 60, y: 10 }, 0.1, null], // 6 px off
    [[a], { x: 238 + 3, y: 10 }, 1, "a"],
    [[a], { x: 238 + 6, y: 10 }, 1, null],
    [[small], { x: 1100, y: 10 }, 1, null], // its measured box, not the usual one
    [[small], { x: 1040, y: 10 }, 1, "s"],
    [[], { x: 0, y: 0 }, 1, null],
  ];
  for (const [nodes, at, zoom, want] of cases) assert.equal(m.farHit(nodes, at, zoom, m.boardKinds)?.id ?? null, want, JSON.stringify({ at, zoom }));
});

test("the renderer is handed the nodes about the view, what is selected, and each join across the view with both its nodes", () => {
  const at = (id, x, y, more = {}) => ({ ...m.toFlow([{ id, type: "text", position: { x, y } }], [], m.boardKinds).nodes[0], ...more });
  const join = (id, source, target, more = {}) => ({ id, source, target, data: { raw: {} }, ...more });
  const region = { x: 0, y: 0, width: 1000, height: 1000 };
  const nodes = [
    at("in", 100, 100),
    at("edge-of", 990, 990), // its box reaches in
    at("left", -5000, 500),
    at("right", 6000, 500),
    at("far", 9000, 9000),
    at("picked", 20000, 20000, { selected: true }),
    at("dragged", -9000, -9000, { dragging: true }),
    at("friend", 30000, 0),
    at("lonely", 40000, 0),
  ];
  const edges = [
    join("across", "left", "right"), // both ends outside, the join crosses the view
    join("out", "far", "lonely"), // nowhere near
    join("from-picked", "picked", "friend"), // the selected node's joins go with it
    join("dangling", "in", "gone"),
  ];
  const part = m.boardPart(nodes, edges, region);
  assert.deepEqual(part.nodes.map((n) => n.id), ["in", "edge-of", "left", "right", "picked", "dragged", "friend"]);
  assert.deepEqual(part.edges.map((e) => e.id), ["across", "from-picked"]);
  // A selected join is kept wherever it is, with its nodes.
  const chosen = m.boardPart(nodes, [{ ...edges[1], selected: true }], region);
  assert.deepEqual(chosen.nodes.map((n) => n.id), ["in", "edge-of", "far", "picked", "dragged", "lonely"]);
  assert.deepEqual(chosen.edges.map((e) => e.id), ["out"]);
  const quiet = m.boardPart(nodes.map((n) => ({ ...n, selected: false, dragging: false })), edges, region);
  assert.deepEqual(quiet.nodes.map((n) => n.id), ["in", "edge-of", "left", "right"]);
  assert.deepEqual(quiet.edges.map((e) => e.id), ["across"]);

  // The region is the view and half of it again around it; it serves
  // while the view stays inside it and it is under four views wide.
  const r = m.regionAround([0, 0, 1], 800, 600);
  assert.deepEqual(r, { x: -400, y: -300, width: 1600, height: 1200 });
  assert.equal(m.regionHolds(r, [0, 0, 1], 800, 600), true);
  assert.equal(m.regionHolds(r, [-390, 0, 1], 800, 600), true);
  assert.equal(m.regionHolds(r, [-410, 0, 1], 800, 600), false);
  assert.equal(m.regionHolds(r, [0, 0, 0.9], 800, 600), true);
  assert.equal(m.regionHolds(r, [0, 0, 0.6], 800, 600), false);
  assert.equal(m.regionHolds(r, [0, 0, 1.9], 800, 600), true);
  assert.equal(m.regionHolds(r, [0, 0, 2.1], 800, 600), false);

  // Cut again from the same board and region, or from a board whose part
  // holds the same nodes, the renderer gets the very same arrays.
  const cut = m.partCutter();
  const first = cut(nodes, edges, region);
  assert.equal(cut(nodes, edges, region), first);
  const more = [...nodes, at("elsewhere", 50000, 0)];
  const again = cut(more, edges, region);
  assert.equal(again.nodes, first.nodes);
  assert.equal(again.edges, first.edges);
  assert.deepEqual(cut(nodes, edges, null), { nodes: [], edges: [] });

  // A cutter that kept what it read of the board's shape cuts a changed
  // board as a cut from nothing does: boxes measured or moved with the
  // same ids and joins, the same ids in another order, other joins over
  // the same nodes, and a node taken away.
  const kept = m.partCutter();
  const expect = (ns, es) => {
    const want = m.boardPart(ns, es, region);
    const got = kept(ns, es, region);
    assert.deepEqual(got.nodes.map((n) => n.id), want.nodes.map((n) => n.id));
    assert.deepEqual(got.edges.map((e) => e.id), want.edges.map((e) => e.id));
  };
  expect(nodes, edges);
  const measured = nodes.map((n) => (n.id === "left" ? { ...n, measured: { width: 10, height: 10 } } : n));
  expect(measured, edges);
  const moved = measured.map((n) => (n.id === "far" ? { ...n, position: { x: 500, y: 500 } } : n));
  expect(moved, edges);
  expect([...moved].reverse(), edges);
  const rejoined = [join("far-in", "lonely", "in"), join("picked-far", "picked", "far"), ...edges];
  expect([...moved].reverse(), rejoined);
  expect(moved, rejoined);
  expect(moved.filter((n) => n.id !== "in"), rejoined);
  expect(moved.filter((n) => n.id !== "in"), edges);
});

test("a cutter kept over a long run of measures, moves, selections and drags cuts each board as a cut from nothing does", () => {
  // A fixed sequence from a small generator, so a failure is the same at
  // every run.
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const pick = (n) => Math.floor(rand() * n);
  const region = { x: 0, y: 0, width: 1000, height: 1000 };
  const spot = () => ({ x: pick(4000) - 1500, y: pick(4000) - 1500 });
  let nodes = [];
  for (let i = 0; i < 120; i++) nodes.push({ ...m.toFlow([{ id: `n${i}`, type: "text", position: spot() }], [], m.boardKinds).nodes[0] });
  const joins = [];
  for (let k = 0; k < 160; k++) joins.push({ id: `e${k}`, source: `n${pick(120)}`, target: `n${pick(120)}`, data: { raw: {} } });
  // A join from a node to itself, one to a node that is not there, and one
  // that is selected.
  joins.push({ id: "self", source: "n3", target: "n3", data: { raw: {} } });
  joins.push({ id: "dangling", source: "n4", target: "gone", data: { raw: {} } });
  joins.push({ id: "chosen", source: "n5", target: "n6", data: { raw: {} }, selected: true });
  let edges = joins;
  const changes = [
    (n) => ({ ...n, measured: { width: 50 + pick(400), height: 50 + pick(300) } }),
    (n) => ({ ...n, position: spot() }),
    (n) => ({ ...n, selected: !n.selected }),
    (n) => ({ ...n, dragging: !n.dragging }),
    (n) => ({ ...n, position: { x: -2000 - pick(500), y: 100 } }), // far outside
    (n) => ({ ...n, position: { x: 10, y: 10 } }), // inside
  ];
  const cut = m.partCutter();
  const ids = (xs) => xs.map((x) => x.id);
  for (let step = 0; step < 600; step++) {
    const next = [...nodes];
    const many = step % 50 === 49 ? 40 : 1 + pick(3);
    for (let j = 0; j < many; j++) {
      const i = pick(next.length);
      next[i] = changes[pick(changes.length)](next[i]);
    }
    nodes = next;
    if (step % 100 === 99) edges = edges.map((e, k) => (k === step % edges.length ? { ...e, selected: !e.selected } : e));
    const want = m.boardPart(nodes, edges, region);
    const got = cut(nodes, edges, region);
    assert.deepEqual(ids(got.nodes), ids(want.nodes), `step ${step}`);
    assert.deepEqual(ids(got.edges), ids(want.edges), `step ${step}`);
  }
});

test("a script takes text and Markdown joins for its own rows, and no other type gains a join", async () => {
  const n = (id, type) => ({ id, type, title: id, metadata: {} });
  const canvases = new Map([
    ["c1", { id: "c1", revision: 1, title: "T", nodes: [n("t", "text"), n("md", "markdown"), n("i", "image"), n("f", "frame"), n("s", "script"), n("u", "upscale")], connections: [] }],
  ]);
  const realFetch = globalThis.fetch;
  globalThis.fetch = fakeRoutes(canvases).fetch;
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const s = () => store.getState();
    const end = s().open();
    await settled(() => s().doc !== null);
    s().setNodeTypes(m.nodeTypeTable(kServedTypes));
    const cases = [
      ["t", "s", true],
      ["md", "s", true],
      ["i", "s", false],
      ["s", "t", false],
      ["t", "f", false],
      ["t", "u", false],
      ["i", "u", true],
    ];
    for (const [source, target, want] of cases) assert.equal(s().isValidConnection({ source, target }), want, `${source} -> ${target}`);
    end();
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("a checked storyboard plan is read into the rows the row writes take, and the plan is told only of the canvas's own pictures", () => {
  const shot = (over) => ({
    title: "镜头1",
    description: "雨夜，林夏站在门口",
    durationSeconds: 5,
    dialogue: "你来了。",
    characterIds: ["a1"],
    narrativeIntent: "交代人物",
    viewerPOV: "跟随",
    performanceBlocking: "走近",
    shotSize: "全景",
    emotion: "克制",
    lightingAndAtmosphere: "冷光",
    audioEffects: "雨声",
    visualPrompt: "首帧：门口",
    videoPrompt: "缓慢推近",
    camera: "推",
    motion: "转身",
    timeBeats: "0-2秒 走近；2-5秒 停下",
    mustHave: ["红伞"],
    optionalDetails: ["雨滴"],
    continuityOut: "面向镜头",
    negativePrompt: "不要水印",
    assetRefs: [{ nodeId: "pic", role: "character", priority: 80 }],
    ...over,
  });
  const cast = [
    { assetId: "a1", name: "林夏", versionId: "v1", definition: {} },
    { assetId: "a2", name: "陈默", versionId: "v2", definition: {} },
  ];
  const rows = m.planRows(
    { title: "", logline: "", styleGuide: "", characters: [], locations: [], shots: [shot({}), shot({ durationSeconds: 10, dialogue: "", mustHave: [], characterIds: [" 陈默", "a2", "路人", "", "路人"], assetRefs: [] })] },
    cast,
  );
  // The plan's keys under the row's names, with the shot's characters
  // and the pictures it references; the title is not kept.
  assert.deepEqual(rows[0], {
    durationSeconds: 5,
    plotDescription: "雨夜，林夏站在门口",
    dialogue: "你来了。",
    narrativeIntent: "交代人物",
    viewerPOV: "跟随",
    performanceBlocking: "走近",
    shotSize: "全景",
    emotion: "克制",
    lightingAndAtmosphere: "冷光",
    audioEffects: "雨声",
    camera: "推",
    motion: "转身",
    timeBeats: "0-2秒 走近；2-5秒 停下",
    imageGenerationPrompt: "首帧：门口",
    videoMotionPrompt: "缓慢推近",
    continuityOut: "面向镜头",
    negativePrompt: "不要水印",
    mustHave: ["红伞"],
    optionalDetails: ["雨滴"],
    characters: [{ characterAssetId: "a1", name: "林夏", versionId: "v1" }],
    assetBindings: [{ nodeId: "pic", role: "character", priority: 80 }],
  });
  assert.deepEqual([rows[1].durationSeconds, rows[1].dialogue, rows[1].mustHave, rows[1].assetBindings], [10, "", [], []]);
  // A character named by its name is that character, once; a name the
  // project does not have stays, unmatched.
  assert.deepEqual(rows[1].characters, [
    { characterAssetId: "a2", name: "陈默", versionId: "v2" },
    { characterAssetId: "", name: "路人" },
  ]);
  // Without the project's characters every name stays unmatched.
  assert.deepEqual(m.rowCharacters(["a1"], []), [{ characterAssetId: "", name: "a1" }]);

  const node = (id, type, title, metadata = {}) => ({ id, type, title, metadata });
  assert.deepEqual(
    m.canvasAssetsOf([
      node("pic", "image", "林夏定妆"),
      node("card", "image", "陈默", { workflowKind: "character", characterAssetId: "a2" }),
      node("ff", "image", "第1镜 首帧", { workflowKind: "shot" }),
      node("t", "text", "故事"),
      node("v", "video", "片段"),
      node("blank", "image", ""),
    ]),
    [
      { nodeId: "pic", title: "林夏定妆", kind: "image" },
      { nodeId: "card", title: "陈默", kind: "character" },
      { nodeId: "blank", title: "图片", kind: "image" },
    ],
  );
});

test("a click from far selects as one on the board: alone, or added and taken away with the multi-select key", async () => {
  const text = (id) => ({ id, type: "text", title: id, metadata: { content: "" } });
  const canvases = new Map([
    ["c1", { id: "c1", revision: 1, title: "T", nodes: [text("a"), text("b"), text("c")], connections: [{ id: "j", fromNodeId: "a", toNodeId: "b" }] }],
  ]);
  const realFetch = globalThis.fetch;
  globalThis.fetch = fakeRoutes(canvases).fetch;
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const s = () => store.getState();
    const end = s().open();
    await settled(() => s().doc !== null);
    const picked = () => s().nodes.filter((n) => n.selected).map((n) => n.id);
    s().onEdgesChange([{ type: "select", id: "j", selected: true }]);
    s().pick("a", false);
    assert.deepEqual(picked(), ["a"]);
    // Selecting a node alone lets go of a selected join, as on the board.
    assert.equal(s().edges[0].selected, false);
    s().pick("b", true);
    assert.deepEqual(picked(), ["a", "b"]);
    s().pick("a", false); // already selected: the selection stays
    assert.deepEqual(picked(), ["a", "b"]);
    s().pick("a", true);
    assert.deepEqual(picked(), ["b"]);
    s().pick("c", false);
    assert.deepEqual(picked(), ["c"]);
    s().pick("gone", false);
    assert.deepEqual(picked(), ["c"]);
    s().unpickAll();
    assert.deepEqual(picked(), []);
    // Selecting is no edit.
    assert.deepEqual([s().dirty, s().canUndo], [false, false]);
    end();
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("the board's edits, undo, the unsaved mark and a refused save read one state", async () => {
  const text = (id) => ({ type: "text", title: id, metadata: { content: "" } });
  const canvases = new Map([["c1", { id: "c1", revision: 1, title: "T", nodes: [{ id: "a", ...text("a") }], connections: [] }]]);
  const routes = fakeRoutes(canvases);
  const realFetch = globalThis.fetch;
  globalThis.fetch = routes.fetch;
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const s = () => store.getState();
    const end = s().open();
    await settled(() => s().doc !== null);
    const ids = () => s().nodes.map((n) => n.id);
    assert.deepEqual(ids(), ["a"]);
    assert.deepEqual([s().dirty, s().canUndo, s().canRedo], [false, false, false]);

    // A new node is placed by the store, in the view and clear of "a".
    const view = { x: 0, y: 0, width: 800, height: 600 };
    assert.equal(s().addNode(text("b"), { view, size: { width: 240, height: 150 } }), view);
    const added = ids()[1];
    const [boxA, boxB] = s().nodes.map(m.nodeBox);
    assert.ok(boxB.x >= 0 && boxB.y >= 0 && boxB.x + 240 <= 800 && boxB.y + 150 <= 600, JSON.stringify(boxB));
    assert.ok(boxA.x + boxA.width <= boxB.x || boxB.x + 240 <= boxA.x || boxA.y + boxA.height <= boxB.y || boxB.y + 150 <= boxA.y, JSON.stringify([boxA, boxB]));
    assert.deepEqual([s().dirty, s().canUndo], [true, true]);
    // Keystrokes in one node are one step.
    s().editNode("a", { content: "x" });
    s().editNode("a", { content: "xy" });
    s().step(true);
    assert.equal(s().nodes[0].data.raw.metadata.content, "");
    assert.deepEqual(ids(), ["a", added]);
    s().step(true);
    assert.deepEqual(ids(), ["a"]);
    assert.deepEqual([s().dirty, s().canRedo], [false, true]);
    s().step(false);
    assert.deepEqual([ids(), s().dirty], [["a", added], true]);

    await s().save();
    assert.deepEqual([s().doc.revision, s().dirty, s().conflict], [2, false, ""]);
    assert.deepEqual(canvases.get("c1").nodes.map((n) => n.id), ["a", added]);

    // Another window stores revision 3; the draft's save meets it and is
    // made again over it: what the other window changed comes in, the
    // draft stays on top, and the two are stored together.
    canvases.set("c1", { ...canvases.get("c1"), revision: 3, title: "newer", nodes: [{ id: "a", ...text("a") }, { id: "z", ...text("z") }] });
    s().deleteSelection(); // nothing selected: no step
    s().addNode(text("c"), { view, size: { width: 240, height: 150 } });
    const made = ids()[2];
    await s().save();
    assert.deepEqual([ids(), s().dirty, s().conflict, s().doc.revision, s().doc.title], [["a", made, "z"], false, "", 4, "newer"]);
    assert.deepEqual(canvases.get("c1").nodes.map((n) => n.id), ["a", made, "z"]);
    // The steps back hold the other window's node too: undoing the draft's
    // node leaves it.
    s().step(true);
    assert.deepEqual(ids(), ["a", "z"]);
    s().step(false);

    // Another window changes the words the draft changes too: the save is
    // refused in the page's words, and the draft stays on the board.
    canvases.set("c1", { ...canvases.get("c1"), revision: 5, nodes: canvases.get("c1").nodes.map((n) => (n.id === "a" ? { ...n, metadata: { content: "别处" } } : n)) });
    s().editNode("a", { content: "这里" });
    const draft = ids();
    await s().save();
    assert.equal(s().conflict, "画布已有新版本，改动了你也修改过的内容；你的修改仍在画布上");
    assert.deepEqual([ids(), s().dirty, s().doc.revision, s().nodes[0].data.raw.metadata.content], [draft, true, 4, "这里"]);

    // The newer version replaces the board; the draft is kept beside it
    // until the user brings it back, at the newer revision.
    await s().loadLatest();
    assert.deepEqual([s().dirty, s().conflict, s().doc.revision, s().nodes[0].data.raw.metadata.content], [false, "", 5, "别处"]);
    assert.deepEqual(s().keptDraft.nodes.map((n) => n.id), draft);
    s().restoreDraft();
    assert.deepEqual([ids(), s().dirty, s().keptDraft], [draft, true, null]);
    await s().save();
    assert.deepEqual([s().doc.revision, s().dirty], [6, false]);
    assert.deepEqual(canvases.get("c1").nodes.map((n) => [n.id, n.metadata.content]), [["a", "这里"], [made, ""], ["z", ""]]);
    end();
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("the board's edits are stored after a pause, under the rules of the user's own save", async () => {
  const text = (id) => ({ id, type: "text", title: id, metadata: { content: "" } });
  const canvases = new Map([["c1", { id: "c1", revision: 1, title: "T", nodes: [text("a")], connections: [] }]]);
  const routes = fakeRoutes(canvases);
  const puts = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = (url, init = {}) => {
    if (init.method === "PUT") puts.push(JSON.parse(init.body).project.revision);
    return routes.fetch(url, init);
  };
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds, idleSaveMs: 1000 });
    const s = () => store.getState();
    const end = s().open();
    await settled(() => s().doc !== null);
    const content = () => canvases.get("c1").nodes[0].metadata.content;

    // Keystrokes in a row wait for the last one's pause.
    s().editNode("a", { content: "雨" });
    mock.timers.tick(600);
    s().editNode("a", { content: "雨夜" });
    mock.timers.tick(600);
    assert.deepEqual(puts, []);
    mock.timers.tick(400);
    await settled(() => s().doc.revision === 2 && !s().saving);
    assert.deepEqual([puts, content(), s().dirty], [[1], "雨夜", false]);
    // With nothing unsaved, "保存" sends nothing.
    await s().save();
    assert.deepEqual(puts, [1]);

    // A newer version stored elsewhere is merged in under the edit, which
    // is then stored by itself after the pause, over it.
    s().editNode("a", { content: "雨停" });
    canvases.set("c1", { ...canvases.get("c1"), revision: 3, title: "newer" });
    s().noteRevision(3);
    await settled(() => s().doc.revision === 3);
    mock.timers.tick(1000);
    await settled(() => s().doc.revision === 4 && !s().saving);
    assert.deepEqual([puts, content(), canvases.get("c1").title, s().dirty], [[1, 3], "雨停", "newer", false]);

    // One that changed the same words waits for the user: nothing is sent
    // by itself; their own "保存" meets it and is refused in the page's words.
    s().editNode("a", { content: "雨停了" });
    canvases.set("c1", { ...canvases.get("c1"), revision: 5, nodes: [{ ...text("a"), metadata: { content: "别处" } }] });
    s().noteRevision(5);
    await settled(() => s().clashed);
    mock.timers.tick(5000);
    await settled(() => true);
    assert.deepEqual([puts, s().dirty], [[1, 3], true]);
    await s().save();
    assert.deepEqual([puts, s().conflict], [[1, 3, 4], "画布已有新版本，改动了你也修改过的内容；你的修改仍在画布上"]);
    // Refused, nothing more is sent by itself.
    s().editNode("a", { content: "雨停了。" });
    mock.timers.tick(5000);
    await settled(() => true);
    assert.deepEqual(puts, [1, 3, 4]);

    // The newer version loaded, the draft brought back onto it is stored
    // after a pause, as the user chose.
    await s().loadLatest();
    s().restoreDraft();
    mock.timers.tick(1000);
    await settled(() => s().doc.revision === 6 && !s().saving);
    assert.deepEqual([puts, content()], [[1, 3, 4, 5], "雨停了。"]);

    // While a server write is on its way the pause is taken again after
    // it: a save beside it would be refused.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const writing = s().serverWrite(() => held);
    await settled(() => true);
    s().editNode("a", { content: "天亮" });
    mock.timers.tick(1000);
    await settled(() => true);
    assert.deepEqual(puts, [1, 3, 4, 5]);
    release();
    await writing;
    mock.timers.tick(1000);
    await settled(() => s().doc.revision === 7 && !s().saving);
    assert.deepEqual([puts, content(), s().dirty], [[1, 3, 4, 5, 6], "天亮", false]);

    // The editor gone, an edit left unsaved is never stored by itself.
    s().editNode("a", { content: "夜" });
    end();
    mock.timers.tick(5000);
    await settled(() => true);
    assert.deepEqual(puts, [1, 3, 4, 5, 6]);
  } finally {
    mock.timers.reset();
    globalThis.fetch = realFetch;
  }
});

test("a save asked for while one is on its way stores what came after it once that one is answered", async () => {
  const text = (id) => ({ id, type: "text", title: id, metadata: { content: "" } });
  const canvases = new Map([["c1", { id: "c1", revision: 1, title: "T", nodes: [text("a")], connections: [] }]]);
  const routes = fakeRoutes(canvases);
  const realFetch = globalThis.fetch;
  globalThis.fetch = routes.fetch;
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const s = () => store.getState();
    const end = s().open();
    await settled(() => s().doc !== null);
    let release;
    routes.gate.held = new Promise((resolve) => (release = resolve));
    s().editNode("a", { content: "一" });
    const first = s().save();
    await settled(() => s().saving);
    s().editNode("a", { content: "一二" });
    // The server write waits for both saves: the board is stored first.
    const wrote = [];
    const write = s().serverWrite(async (revision) => wrote.push(revision));
    routes.gate.held = null;
    release();
    await first;
    await write;
    assert.deepEqual([canvases.get("c1").revision, canvases.get("c1").nodes[0].metadata.content, wrote, s().dirty], [3, "一二", [3], false]);
    end();
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("the palette offers every type there is: the modules' by their groups, then the plug-ins'", () => {
  const types = m.nodeTypeTable([...kServedTypes, served("critic-note", "剧评卡", "text", true, true)]);
  const entries = m.paletteOf(types);
  assert.deepEqual(
    entries.map((e) => [e.type, e.label, e.group]),
    [
      ["text", "文本", "story"],
      ["markdown", "Markdown", "story"],
      ["image", "图片", "media"],
      ["video", "视频", "media"],
      ["audio", "音频", "media"],
      ["script", "分镜脚本", "story"],
      ["frame", "背板", "arranging"],
      ["batch-table", "批量创作表", "processing"],
      ["upscale", "AI超分", "processing"],
      ["critic-note", "剧评卡", "plugin"],
    ],
  );
  // Before the registry answers, the modules' own labels; no plug-in yet.
  assert.deepEqual(m.paletteOf(m.nodeTypeTable([])).map((e) => e.label), ["文本", "Markdown", "图片", "视频", "音频", "分镜脚本", "背板", "批量创作表", "AI超分"]);
  // A plug-in's node is made as the registry describes it.
  const withPlugin = m.nodeTypeTable([{ ...served("critic-note", "剧评卡", "text", true, true), defaultWidth: 300, defaultHeight: 180, newNodeMetadata: { content: "", status: "idle" } }]);
  assert.deepEqual(m.newNodeOf("critic-note", withPlugin).raw, { type: "critic-note", title: "剧评卡", width: 300, height: 180, metadata: { content: "", status: "idle" } });
});

test("a node kept in view moves by the least shift that brings it inside the pane", () => {
  const cases = [
    // [box on the screen, pane width, height, shift]
    [{ x: 100, y: 100, width: 200, height: 100 }, 800, 600, { dx: 0, dy: 0 }],
    [{ x: 700, y: 100, width: 200, height: 100 }, 800, 600, { dx: -124, dy: 0 }], // past the right edge
    [{ x: -50, y: 550, width: 200, height: 100 }, 800, 600, { dx: 74, dy: -74 }], // left and bottom
    [{ x: 700, y: 10, width: 900, height: 100 }, 800, 600, { dx: -676, dy: 14 }], // wider than the pane: its left edge
  ];
  for (const [box, w, h, want] of cases) assert.deepEqual(m.shiftIntoView(box, w, h), want, JSON.stringify(box));
});

test("a board left before its canvas arrives shows nothing of it", async () => {
  const canvases = new Map([["c1", { id: "c1", revision: 1, title: "T", nodes: [], connections: [] }]]);
  const routes = fakeRoutes(canvases);
  let release;
  routes.gate.held = new Promise((resolve) => (release = resolve));
  const realFetch = globalThis.fetch;
  globalThis.fetch = routes.fetch;
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const end = store.getState().open();
    end();
    release();
    for (let i = 0; i < 50; i++) await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual([store.getState().doc, store.getState().loadError], [null, ""]);
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("a stopped task store gives up its reads: no answer of a left canvas lands", async () => {
  const running = { id: "s1", projectId: "c1", type: "zadavu_image", status: "running", stage: "s", progress: 1, clientContext: { nodeId: "n1" } };
  const calls = [];
  const routes = fakeRoutes(new Map(), (path) => {
    calls.push(path);
    return { ok: true, status: 200, text: async () => JSON.stringify({ code: 0, data: running }) };
  });
  let release;
  routes.gate.held = new Promise((resolve) => (release = resolve));
  const realFetch = globalThis.fetch;
  globalThis.fetch = routes.fetch;
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  try {
    const store = new m.TaskStore("c1");
    let notified = 0;
    store.subscribe(() => notified++);
    store.follow("s1", "n1");
    store.stop();
    release();
    await settleTimers();
    mock.timers.tick(10000);
    await settleTimers();
    assert.deepEqual([store.forNode("n1"), notified, calls.length], [undefined, 0, 0]);
    // Started again, it reads afresh at once.
    store.start();
    await settleTimers();
    assert.equal(store.forNode("n1")?.id, "s1");
    assert.equal(calls.length, 1);
    store.stop();
  } finally {
    mock.timers.reset();
    globalThis.fetch = realFetch;
  }
});

test("the chat stream folds into one turn: words, operations with their revisions, the ledger's facts", () => {
  // Lines arrive cut anywhere; the piece after the last line feed waits.
  const stream = [
    '{"type":"turn_start","turnId":"t1","sessionId":"durable:s"}\n{"type":"delta","te',
    'xt":"正在"}\n{"type":"text_delta","delta":"移动。"}\nnot json\n',
    'data: {"type":"tool_call","callId":"c1","name":"zadavu.node.move"}\n',
    '{"type":"tool_result","callId":"c1","result":"{\\"zadavuId\\":\\"z\\",\\"revision\\":7}"}\n',
    '{"type":"tool_call","name":"zadavu.node.delete","revision":8}\n',
    '{"type":"turn_end","turnId":"other","outputs":[]}\n',
    '{"type":"turn_end","turnId":"t1","outputs":[{"taskId":"k1","kind":"video","sourceRevision":8,"resourceId":"r1","fileName":"a.mp4"}],',
    '"proposalsInvalidated":false,"scriptProposals":[{"proposalId":"sp-1","turnId":"t1","skillName":"剪辑","scriptPath":"scripts/cut.sh","args":[],"status":"pending"}]}',
  ];
  const turn = m.newTurn("", "挪一下 A", "zadavu");
  let buffer = "";
  const sessions = [];
  const feed = (line) => {
    const ev = m.parseLine(line);
    if (ev) sessions.push(m.applyEvent(turn, ev));
  };
  for (const piece of stream) {
    const { lines, rest } = m.takeLines(buffer + piece);
    buffer = rest;
    lines.forEach(feed);
    if (piece.startsWith('{"type":"tool_call","name":"zadavu.node.delete"')) assert.equal(turn.state, "running");
  }
  feed(buffer);
  assert.equal(sessions[0], "durable:s");
  assert.equal(turn.turnId, "t1");
  assert.equal(turn.text, "正在移动。");
  assert.deepEqual(
    turn.operations.map((op) => [op.name, op.revision, op.state]),
    [["zadavu.node.move", 7, "done"], ["zadavu.node.delete", 8, "done"]],
  );
  assert.equal(turn.state, "done");
  // Another turn's end changed nothing; this turn's brought the ledger's facts.
  assert.deepEqual(turn.outputs, [{ taskId: "k1", kind: "video", sourceRevision: 8, resourceId: "r1", fileName: "a.mp4" }]);
  assert.deepEqual(turn.scriptProposals.map((p) => [p.proposalId, p.status, p.scriptPath]), [["sp-1", "pending", "scripts/cut.sh"]]);
});

test("a failed turn keeps the host's message; an operation refusal marks only that operation", () => {
  const cases = [
    [{ type: "error", msg: "模型服务返回 500" }, { type: "turn_end", turnId: "t" }],
    [{ type: "turn_end", turnId: "t", error: { message: "模型服务返回 500" } }],
    [{ type: "turn_end", turnId: "t", ok: false, msg: "模型服务返回 500" }],
  ];
  for (const events of cases) {
    const turn = m.newTurn("t", "你好", "zadavu");
    for (const ev of events) m.applyEvent(turn, ev);
    assert.equal(turn.state, "failed", JSON.stringify(events));
    assert.equal(turn.error, "模型服务返回 500", JSON.stringify(events));
  }
  const turn = m.newTurn("t", "删掉 B", "zadavu");
  m.applyEvent(turn, { type: "tool_call", callId: "c", name: "zadavu.node.delete" });
  m.applyEvent(turn, { type: "tool_result", callId: "c", ok: false, error: { message: "节点不存在" } });
  m.applyEvent(turn, { type: "turn_end", turnId: "t" });
  assert.equal(turn.state, "done");
  assert.deepEqual(turn.operations.map((op) => [op.state, op.error]), [["failed", "节点不存在"]]);
});

test("an undo pressed while the history was on its way stays on the turn shown", () => {
  const shown = m.turnsFromHistory({ turns: [{ turnId: "t1", userText: "挪 A", text: "好了" }] });
  // The history answered before the undo went through: it does not know it yet.
  const stale = m.turnsFromHistory({ turns: [{ turnId: "t1", userText: "挪 A", text: "好了" }, { turnId: "t2", userText: "谢谢" }] });
  const pressedOn = shown[0];
  const listed = m.mergedTurns(stale, shown);
  // The undo's answer marks the list shown now, not only the copy it began from.
  pressedOn.undone = true;
  m.markUndone(listed, "t1");
  assert.deepEqual(listed.map((t) => [t.turnId, t.undone]), [["t1", true], ["t2", false]]);
  // And a history that is still behind does not take the mark away.
  const again = m.mergedTurns(stale, listed);
  assert.deepEqual(again.map((t) => [t.turnId, t.undone]), [["t1", true], ["t2", false]]);
});

test("history turns carry the ledger's change, undo mark and proposals; the active turn runs", () => {
  const turns = m.turnsFromHistory({
    turns: [
      {
        turnId: "t1",
        userText: "挪 A",
        text: "好了",
        operations: [{ name: "zadavu.node.move", result: { zadavuId: "z", revision: 3 } }],
        undone: true,
        permissionMode: "full-access",
        change: { revisionBefore: 2, revisionAfter: 3, createdNodeIds: ["n"], updatedNodeIds: ["n", "a"], createdEdgeIds: null, deletedNodeIds: ["b"] },
        proposalsInvalidated: true,
        skills: [{ skillId: "s1", skillName: "分镜", version: "1.2.0" }],
      },
      "not a turn",
      { turnId: "t2", userText: "继续" },
    ],
    active: { turnId: "t2" },
  });
  assert.deepEqual(turns.map((t) => [t.turnId, t.state, t.undone]), [["t1", "done", true], ["t2", "running", false]]);
  const [first] = turns;
  assert.deepEqual(first.operations.map((op) => [op.name, op.revision]), [["zadavu.node.move", 3]]);
  assert.equal(first.permissionMode, "full-access");
  assert.equal(first.proposalsInvalidated, true);
  assert.deepEqual(first.skills, ["分镜 1.2.0"]);
  // A node created and then changed counts as created.
  assert.equal(m.changeSummary(first.change), "版本 2 → 3，新建节点 1 个，修改节点 1 个，删除节点 1 个");
});

test("a proposal operation's result becomes a card: a generation to confirm or a script waiting", () => {
  const turn = m.newTurn("t", "生成两张图", "zadavu");
  m.applyEvent(turn, {
    type: "tool_result",
    name: "zadavu.generation.propose",
    result: {
      proposalId: "p-1",
      kind: "image",
      nodeIds: ["a", "b"],
      model: "画图模型",
      targets: [{ nodeId: "a", title: "镜头一" }, { nodeId: "b" }],
      estimate: { text: "约 0.2 元" },
      production: { targets: [] },
    },
  });
  m.applyEvent(turn, {
    type: "tool_result",
    name: "skill.script.run",
    result: { status: "requires_confirmation", proposal: { proposalId: "sp-2", scriptPath: "scripts/a.py", skillId: "s", status: "pending", hasStdin: true, stdinPreview: "abc" } },
  });
  assert.deepEqual(turn.productions, [
    { proposalId: "p-1", kind: "image", nodeIds: ["a", "b"], model: "画图模型", note: "", targets: ["镜头一", "b"], estimate: "约 0.2 元", plan: true },
  ]);
  assert.deepEqual(turn.scriptProposals.map((p) => [p.proposalId, p.skillName, p.hasStdin, p.stdinPreview]), [["sp-2", "s", true, "abc"]]);
});

test("the assistant calls carry a UI session, replace one refused as unauthenticated once, and show the route's refusal", async () => {
  const realFetch = globalThis.fetch;
  const seen = [];
  let issued = 0;
  let refuseNext = "";
  globalThis.fetch = async (url, init = {}) => {
    const headers = init.headers ?? {};
    seen.push([init.method ?? "GET", url, headers["X-Zolvex-Ui-Session"] ?? ""]);
    const json = (status, body) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
    if (url === "/api/assistant/ui-session") {
      issued++;
      return json(200, { code: 0, msg: "ok", data: { token: `tok${issued}`, expiresAt: new Date(Date.now() + 1800000).toISOString() } });
    }
    if (refuseNext) {
      const reason = refuseNext;
      refuseNext = reason === "unauthenticated" ? "" : reason;
      const msg = reason === "unauthenticated" ? "缺少内置 UI 会话凭据或已登记客户端凭据" : "只读客户端不能通过内置助手发起写操作";
      return json(403, { code: 403, reason, msg });
    }
    if (url.startsWith("/api/assistant/turns/")) return json(409, { code: 409, reason: "zadavu_changed_since_turn", msg: "画布在这一轮之后又被改过，已停止撤销" });
    return json(200, { code: 0, msg: "ok", data: { skillScriptAutoRun: true } });
  };
  try {
    assert.deepEqual(await m.assistantApi.settings(), { skillScriptAutoRun: true });
    assert.deepEqual(await m.assistantApi.settings(), { skillScriptAutoRun: true });
    // One token serves both calls.
    assert.equal(issued, 1);
    assert.deepEqual(seen.filter((c) => c[1] === "/api/assistant/settings").map((c) => c[2]), ["tok1", "tok1"]);

    // A token the server no longer knows (a restart) is replaced and the call repeated.
    refuseNext = "unauthenticated";
    assert.deepEqual(await m.assistantApi.setAutoRun(false), { skillScriptAutoRun: true });
    assert.equal(issued, 2);
    assert.deepEqual(seen.slice(-3).map((c) => c[2]), ["tok1", "", "tok2"]);

    // Any other refusal is the route's, shown as it came, and not repeated.
    refuseNext = "read_only_client";
    const calls = seen.length;
    await assert.rejects(m.assistantApi.setAutoRun(true), (e) => e.message === "只读客户端不能通过内置助手发起写操作" && e.reason === "read_only_client");
    assert.equal(seen.length, calls + 1);
    refuseNext = "";
    await assert.rejects(m.assistantApi.undo("z", "t1"), (e) => e.message === "画布在这一轮之后又被改过，已停止撤销" && e.status === 409);
  } finally {
    globalThis.fetch = realFetch;
  }
});

// What an ended task offers follows its outcome: the same task again only
// where a new generation is allowed outright, words and a confirmed new
// generation where it asks for one, nothing while a result may come.
test("a task's actions and words come from its outcome", () => {
  const t = (status, regenerate, reason, stage = "生成失败") => ({
    id: "t", type: "zadavu_text", status, stage, progress: 0, outcome: { phase: "failed", regenerate, reason },
  });
  const cases = [
    [t("failed", "allowed", "task_failed"), "allowed", true, ""],
    [t("cancelled", "allowed", "task_failed"), "allowed", true, ""],
    [t("failed", "confirm", "task_failed", "submission_unknown"), "confirm", false, "请求可能已经发给服务商，但没有收到完整答复，结果和费用都无法确认。"],
    // A job the provider ended or lost: no word of a result it did not find.
    [t("failed", "confirm", "no_result"), "confirm", false, "服务商不会再返回这次请求的结果。"],
    [t("failed", "confirm", "task_failed"), "confirm", false, "请求已经发给服务商，是否生成了结果、是否计费都无法确认。"],
    [t("failed", "confirm", "charged_result_unrecoverable"), "confirm", false, "这次生成已经计费，但结果已无法取回。"],
    [t("failed", "confirm", "result_unrecoverable"), "confirm", false, "结果已无法取回。"],
    // A request that left and brought no job id back: the provider may be
    // making and charging for it, and nothing here can ask about it.
    [
      t("failed", "confirm", "result_unrecoverable", "submission_unknown"),
      "confirm",
      false,
      "请求已发给服务商，服务商可能已收到并正在生成，也可能已经计费；但没有收到任务编号，这里无法查询或取回结果。请到该模型服务商的控制台查看这次请求。",
    ],
    [t("failed", "blocked", "image_recovery_pending"), "blocked", false, "图片请求已发给服务商，结果尚未确认，可能仍会返回；请稍后再看，暂不能重新生成。"],
    [t("failed", "blocked", "evidence_unavailable"), "blocked", false, "暂时无法读取这次请求的发送记录；请稍后再看，暂不能重新生成。"],
    // Running or done, or no outcome at all: nothing to offer.
    [t("running", "blocked", "task_running"), "none", false, ""],
    [t("succeeded", "allowed", "result_ready"), "none", false, ""],
    [{ id: "t", type: "zadavu_text", status: "failed", stage: "", progress: 0 }, "none", false, ""],
  ];
  for (const [task, gate, retry, words] of cases) {
    const name = `${task.status}/${task.outcome?.regenerate}/${task.outcome?.reason}/${task.stage}`;
    assert.equal(m.regenerateGate(task), gate, name);
    assert.equal(m.mayRetry(task), retry, name);
    assert.equal(m.outcomeWords(task), words, name);
    assert.doesNotMatch(m.outcomeWords(task), /[a-z]_[a-z]/, name);
  }
  assert.equal(m.shownStage({ stage: "submission_unknown" }), "已发给服务商，结果未确认");
  assert.equal(m.shownStage({ stage: "生成中" }), "生成中");

  // A create the service never answered: the words the backend stores for
  // it, the same for every reader, and no new generation.
  const kept = "超分请求已发给服务商，尚未收到答复，已停止自动重发。可在任务中确认后用原编号重新发送原请求；服务商若没有收到，会新建任务并计费。";
  const unanswered = { ...t("failed", "blocked", "provider_result_pending", "submission_unknown"), error: kept, provider: "zolvex" };
  unanswered.outcome.resendUntil = "2027-01-01T22:57:30Z";
  assert.equal(m.regenerateGate(unanswered), "blocked");
  assert.equal(m.outcomeWords(unanswered), "请求已发给服务商，但没有收到答复；服务商的这个接口不能按编号查询，结果不会自动返回。可以确认后用原编号重新发送原请求。暂不能重新生成。");
  assert.equal(m.shownError(unanswered), kept);
  assert.equal(m.resentRunning(unanswered), false);
  delete unanswered.outcome.resendUntil;
  assert.equal(m.outcomeWords(unanswered), "请求已发给服务商，结果尚未返回，可能仍会返回；请稍后再看，暂不能重新生成。");
  assert.equal(m.shownError(unanswered), unanswered.error);

  // Sent again on the user's word and answered with its job: it runs, and
  // nothing of it has failed.
  const resent = { ...t("failed", "blocked", "provider_result_pending", "create_resent"), error: "已用原编号重新发送原请求，服务商已接收并在处理，完成后会自动取回结果" };
  resent.outcome.phase = "retrievable";
  assert.equal(m.resentRunning(resent), true);
  assert.equal(m.outcomeWords(resent), "已用原编号重新发送原请求，服务商正在处理；完成后会自动取回结果。");
  assert.equal(m.shownStage(resent), "已用原编号重新发送，服务商处理中");
  resent.outcome = { phase: "failed", regenerate: "confirm", reason: "no_result" };
  assert.equal(m.resentRunning(resent), false);

  // Concluded with no job id: a managed account's user has no provider
  // console, only the account's wallet to look in.
  const lost = { ...t("failed", "confirm", "result_unrecoverable", "submission_unknown"), provider: "zolvex" };
  assert.equal(
    m.outcomeWords(lost),
    "请求已发给服务商，服务商可能已收到并正在生成，也可能已经计费；但没有收到任务编号，这里无法查询或取回结果。是否扣费请在“设置 → Zolvex 账户”中打开钱包核对。",
  );
  assert.doesNotMatch(m.outcomeWords(lost), /控制台/);
});

test("no stage or reason code reaches the page as it is stored", () => {
  const codes = ["result_ready", "task_failed", "input_rejected", "image_recovery_pending", "cancelled_result_unconfirmed", "submission_unknown"];
  for (const code of codes) {
    for (const status of ["succeeded", "failed", "cancelled", "running"]) {
      const shown = m.shownStage({ stage: code, status });
      assert.ok(shown, code);
      assert.doesNotMatch(shown, /[a-z]_[a-z]/, code);
    }
    assert.doesNotMatch(m.codeWords(code), /[a-z]_[a-z]/, code);
  }
  // A code the page has no word for is said by the task's status.
  assert.equal(m.shownStage({ stage: "some_new_stage", status: "cancelled" }), "任务已取消");
  assert.equal(m.shownStage({ stage: "some_new_stage", status: "failed" }), "生成失败");
  // The backend's own words stay as they are.
  assert.equal(m.shownStage({ stage: "等待队列调度", status: "queued" }), "等待队列调度");
  assert.equal(m.codeWords("模型服务鉴权失败", "x"), "模型服务鉴权失败");
  assert.equal(m.codeWords("HTTP 500", "x"), "HTTP 500");
});

// A node whose task ended (or that shows a task) asks for a new generation
// under a new operation; only a request that may never have arrived is sent
// again under the node's stored one. A node the backend marked as failed
// reads its task on open, so its outcome is shown.
test("a new generation from an ended node takes a new operation", async () => {
  const text = (id, metadata) => ({ id, type: "text", title: id, metadata: { content: "", ...metadata } });
  const canvases = new Map([
    [
      "c1",
      {
        id: "c1",
        revision: 1,
        title: "T",
        nodes: [
          text("ended", { status: "error", taskId: "old", clientOperationId: "op-ended-000" }),
          text("lost", { status: "generating", clientOperationId: "op-lost-0000" }),
        ],
        connections: [],
      },
    ],
  ]);
  const sent = [];
  const read = [];
  const answer = (body) => ({ ok: true, status: 200, text: async () => JSON.stringify({ code: 0, data: body }) });
  const routes = fakeRoutes(canvases, (path, init) => {
    if (path === "/api/tasks" && init.method === "POST") {
      const op = JSON.parse(init.body).input.metadata.clientOperationId;
      sent.push(op);
      return answer({ id: `task-${op}`, projectId: "c1", type: "zadavu_text", status: "queued", stage: "", progress: 0 });
    }
    if (path.startsWith("/api/tasks/by-operation/")) return { ok: false, status: 404, text: async () => JSON.stringify({ code: 404, msg: "尚未找到这次提交的任务", reason: "not_found" }) };
    if (path.startsWith("/api/tasks/")) {
      read.push(path);
      return answer({ id: "old", projectId: "c1", type: "zadavu_text", status: "failed", stage: "submission_unknown", progress: 0, outcome: { regenerate: "confirm" } });
    }
    return null;
  });
  const realFetch = globalThis.fetch;
  globalThis.fetch = routes.fetch;
  try {
    const tasks = new m.TaskStore("c1");
    const store = m.createBoardStore("c1", tasks, { kinds: m.boardKinds });
    const s = () => store.getState();
    const end = s().open();
    // The stored nodes' tasks are read once the board has been shown.
    await settled(() => s().doc !== null);
    assert.deepEqual(read, []);
    s().shown();
    await settled(() => tasks.forNode("ended")?.id === "old");
    assert.deepEqual(read, ["/api/tasks/old"]);
    const choice = { key: "k", label: "k", kind: "text", model: "m", channel: null, logicalModelId: "", capability: {}, pricing: undefined };
    const parts = { taskType: "zadavu_text", mode: "text", config: {} };
    await s().generate({ nodeId: "ended", choice, prompt: "再来", parts, draft: {} });
    await s().generate({ nodeId: "lost", choice, prompt: "补发", parts, draft: {} });
    assert.equal(sent.length, 2, JSON.stringify(sent));
    assert.notEqual(sent[0], "op-ended-000");
    assert.equal(sent[1], "op-lost-0000");
    end();
    tasks.stop();
  } finally {
    globalThis.fetch = realFetch;
  }
});

// The timeline's gestures: a clip never leaves the timeline's start, its
// medium or the shortest length, and the source moves with a trimmed start.
test("timeline gestures keep a clip inside its medium and the timeline", () => {
  const clip = (over = {}) => ({
    id: "c", kind: "video", trackId: "v", startMs: 2000, durationMs: 3000, sourceStartMs: 500, sourceDurationMs: 4000,
    volume: 1, fadeInMs: 0, fadeOutMs: 0, text: "", ...over,
  });
  const cases = [
    ["move right", clip(), "move", 1000, { startMs: 3000, durationMs: 3000, sourceStartMs: 500 }],
    ["move before zero", clip(), "move", -5000, { startMs: 0 }],
    ["trim the start in", clip(), "start", 1000, { startMs: 3000, durationMs: 2000, sourceStartMs: 1500 }],
    ["trim the start past the medium's start", clip(), "start", -1500, { startMs: 1500, durationMs: 3500, sourceStartMs: 0 }],
    ["trim the start past the end", clip(), "start", 9000, { startMs: 4900, durationMs: 100, sourceStartMs: 3400 }],
    ["a picture's start is not bound by a medium", clip({ kind: "image", sourceStartMs: 0, sourceDurationMs: 0 }), "start", -1500, { startMs: 500, durationMs: 4500, sourceStartMs: 0 }],
    ["trim the end past the medium", clip(), "end", 5000, { durationMs: 3500 }],
    ["trim the end to nothing", clip(), "end", -5000, { durationMs: 100 }],
    ["a subtitle's end is free", clip({ kind: "subtitle", sourceDurationMs: 0 }), "end", 5000, { durationMs: 8000 }],
  ];
  for (const [name, c, gesture, delta, want] of cases) {
    const got = m.dragged(c, gesture, delta);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${name}: ${k}`);
  }
  // The nearest edge within reach snaps; out of reach nothing moves.
  assert.equal(m.snapDelta([2000, 5000], 950, [0, 3000, 6000], 200), 1000);
  assert.equal(m.snapDelta([2000, 5000], 700, [0, 3000, 6000], 200), 700);
});

test("a split cuts the medium where the playhead is and a stored timeline keeps what it does not know", () => {
  const tl = m.timelineOf({
    version: 2, durationMs: 6000, extra: { kept: true },
    tracks: [{ id: "v", kind: "video", color: "red" }],
    clips: [{ id: "a", kind: "video", trackId: "v", startMs: 1000, durationMs: 4000, sourceStartMs: 300, fadeInMs: 200, fadeOutMs: 400, note: "x" }],
  });
  assert.deepEqual(tl.extra, { kept: true });
  assert.equal(tl.tracks[0].color, "red");
  assert.equal(tl.clips[0].volume, 1);
  const cut = m.splitClip(tl, "a", 2500);
  const [first, second] = cut.clips;
  assert.deepEqual([first.startMs, first.durationMs, first.sourceStartMs, first.fadeInMs, first.fadeOutMs], [1000, 1500, 300, 200, 0]);
  assert.deepEqual([second.startMs, second.durationMs, second.sourceStartMs, second.fadeInMs, second.fadeOutMs], [2500, 2500, 1800, 0, 400]);
  assert.equal(second.note, "x");
  assert.notEqual(second.id, "a");
  assert.equal(m.splitClip(tl, "a", 1050), null);
  assert.equal(m.timelineOf({ version: 1, clips: [] }), null);
  // A refusal names its clip by id or by node.
  assert.equal(m.clipOfRefusal({ clips: [{ id: "c1", nodeId: "n1" }] }, "找不到素材：n1"), "c1");
  assert.equal(m.clipOfRefusal({ clips: [{ id: "c1" }] }, "时间线没有可渲染的媒体片段"), "");
});

// Tracks: video layers go on top (the main row stays where new clips go),
// audio and subtitle tracks below their kind; the last of a kind stays; a
// clip changes track only to one of its kind.
test("tracks are added, removed and take only clips of their kind", () => {
  let tl = m.emptyTimeline();
  const v2 = m.addTrack(tl, "video");
  tl = v2.timeline;
  const a2 = m.addTrack(tl, "audio");
  tl = a2.timeline;
  tl = m.addTrack(tl, "audio").timeline;
  assert.deepEqual(tl.tracks.map((t) => [t.id, m.trackName(t)]), [
    ["video-2", "视频 2"], ["video-1", "视频"], ["audio-1", "音频"], ["audio-2", "音频 2"], ["audio-3", "音频 3"], ["subtitle-1", "字幕"],
  ]);
  assert.equal(m.trackFor(tl, "video").id, "video-1");
  assert.equal(m.trackFor(tl, "image").id, "video-1");
  assert.equal(m.trackFor(tl, "audio").id, "audio-1");
  const clip = (id, kind, trackId, startMs, durationMs) => ({
    id, kind, trackId, startMs, durationMs, sourceStartMs: 0, sourceDurationMs: durationMs, volume: 1, fadeInMs: 0, fadeOutMs: 0, text: kind === "subtitle" ? "字" : "",
  });
  tl = { ...tl, clips: [clip("v", "video", "video-1", 0, 3000), clip("music", "audio", "audio-1", 0, 8000), clip("s", "subtitle", "subtitle-1", 0, 1000)], durationMs: 8000 };
  const moved = m.moveClip(tl, "music", "audio-3", 1234.4);
  assert.deepEqual([moved.clips[1].trackId, moved.clips[1].startMs], ["audio-3", 1234]);
  for (const [id, track] of [["music", "video-1"], ["v", "audio-2"], ["s", "audio-2"], ["v", "nowhere"]]) {
    assert.equal(m.moveClip(tl, id, track, 0), tl, `${id} onto ${track}`);
  }
  assert.equal(m.moveClip(tl, "v", "video-2", 500).clips[0].trackId, "video-2");
  // Removing a track takes its clips; the last of a kind is kept.
  const gone = m.removeTrack(moved, "audio-3");
  assert.deepEqual(gone.clips.map((c) => c.id), ["v", "s"]);
  assert.equal(gone.durationMs, 3000);
  assert.equal(m.removeTrack(tl, "subtitle-1"), null);
  assert.equal(m.removeTrack(m.removeTrack(tl, "video-2"), "video-1"), null);
});

// A trim with ripple keeps the clip's start and moves what follows on its
// track by what its end moved; other tracks stay.
test("a rippled trim closes its own gap on its track only", () => {
  const clip = (id, trackId, startMs, durationMs, sourceStartMs = 0) => ({
    id, kind: trackId.startsWith("a") ? "audio" : "video", trackId, startMs, durationMs, sourceStartMs, sourceDurationMs: 10000, volume: 1, fadeInMs: 0, fadeOutMs: 0, text: "",
  });
  const tl = m.timelineOf({
    version: 2, durationMs: 9000, tracks: [{ id: "v", kind: "video" }, { id: "a", kind: "audio" }],
    clips: [clip("s1", "v", 0, 3000), clip("s2", "v", 3000, 3000), clip("s3", "v", 6000, 3000), clip("voice", "a", 6000, 2000)],
  });
  const s2 = tl.clips[1];
  const starts = (t) => Object.fromEntries(t.clips.map((c) => [c.id, [c.startMs, c.durationMs, c.sourceStartMs]]));
  const cases = [
    ["start in", m.dragged(s2, "start", 1000), { s1: [0, 3000, 0], s2: [3000, 2000, 1000], s3: [5000, 3000, 0], voice: [6000, 2000, 0] }],
    ["end in", m.dragged(s2, "end", -500), { s2: [3000, 2500, 0], s3: [5500, 3000, 0] }],
    ["end out", m.dragged(s2, "end", 700), { s2: [3000, 3700, 0], s3: [6700, 3000, 0] }],
  ];
  for (const [name, after, want] of cases) {
    const got = starts(m.rippleTrim(tl, s2, after));
    for (const [id, v] of Object.entries(want)) assert.deepEqual(got[id], v, `${name}: ${id}`);
  }
  assert.equal(m.rippleTrim(tl, s2, m.dragged(s2, "start", 1000)).durationMs, 8000);
});

// A rippled trim of a shot moves the voices and line cues of the shots it
// moves by the same amount: a voice by the shot it was placed under (kept
// on the clip), or by the board's join for one placed without it, and of a
// split shot the part it starts in; the trimmed shot's own voice, a sound
// of no shot and a trim of a voice move no picture.
test("a rippled trim of a shot takes the voices and cues of the shots after it along", () => {
  const clip = (id, kind, trackId, startMs, durationMs, more = {}) => ({
    id, kind, trackId, startMs, durationMs, sourceStartMs: 0, sourceDurationMs: kind === "subtitle" ? 0 : 10000, volume: 1, fadeInMs: 0, fadeOutMs: 0, text: kind === "subtitle" ? id : "", ...more,
  });
  const tl = m.timelineOf({
    version: 2, durationMs: 12000,
    tracks: [{ id: "v", kind: "video" }, { id: "a", kind: "audio" }, { id: "a2", kind: "audio" }, { id: "t", kind: "subtitle" }],
    clips: [
      clip("s1", "video", "v", 0, 3000, { nodeId: "n1" }),
      clip("s2", "video", "v", 3000, 3000, { nodeId: "n2" }),
      // Shot 3 split in two; shot 4 a picture.
      clip("s3a", "video", "v", 6000, 1000, { nodeId: "n3" }),
      clip("s3b", "video", "v", 7000, 2000, { nodeId: "n3" }),
      clip("s4", "image", "v", 9000, 3000, { nodeId: "n4" }),
      clip("v1", "audio", "a", 0, 2000, { nodeId: "w1", shotNodeId: "n1" }),
      clip("v2", "audio", "a", 3000, 3500, { nodeId: "w2", shotNodeId: "n2" }),
      clip("v3", "audio", "a2", 7500, 1000, { nodeId: "w3", shotNodeId: "n3" }),
      // Placed before voices kept their shot: the board's join names it.
      clip("v4", "audio", "a", 9000, 2000, { nodeId: "w4" }),
      clip("loose", "audio", "a", 10000, 1000, { nodeId: "music" }),
      clip("c2", "subtitle", "t", 3000, 3000, { shotNodeId: "n2" }),
      clip("c3", "subtitle", "t", 7500, 1000, { shotNodeId: "n3" }),
      clip("c4", "subtitle", "t", 9500, 1000, { shotNodeId: "n4" }),
      clip("typed", "subtitle", "t", 11000, 500),
    ],
  });
  const joined = new Map([["w4", "n4"]]);
  const by = (id) => tl.clips.find((c) => c.id === id);
  const starts = (t) => Object.fromEntries(t.clips.map((c) => [c.id, c.startMs]));
  const was = starts(tl);
  const cases = [
    // [name, trimmed, gesture, change, clips that move]
    ["shot 2's start in", "s2", "start", 1000, ["s3a", "s3b", "s4", "v3", "v4", "c3", "c4"]],
    ["shot 2's end out", "s2", "end", 700, ["s3a", "s3b", "s4", "v3", "v4", "c3", "c4"]],
    ["shot 3's first part's end in", "s3a", "end", -400, ["s3b", "s4", "v3", "v4", "c3", "c4"]],
    ["the last shot", "s4", "start", 500, []],
    ["a voice's end", "v2", "end", -1500, ["v4", "loose"]],
  ];
  for (const [name, id, gesture, change, moving] of cases) {
    const before = by(id);
    const after = m.dragged(before, gesture, change);
    const delta = after.durationMs - before.durationMs;
    const got = starts(m.rippleTrim(tl, before, after, joined));
    const want = Object.fromEntries(Object.entries(was).map(([c, at]) => [c, moving.includes(c) ? at + delta : at]));
    assert.deepEqual(got, want, name);
    // The row of pictures stays whole: each starts where the one before ends.
    if (before.kind === "video") {
      const shots = m.rippleTrim(tl, before, after, joined).clips.filter((c) => c.trackId === "v").sort((a, b) => a.startMs - b.startMs);
      for (let i = 1; i < shots.length; i++) assert.equal(shots[i].startMs, shots[i - 1].startMs + shots[i - 1].durationMs, `${name}: no black before ${shots[i].id}`);
    }
  }
  // Without the board's join, the voice placed without its shot stays.
  const alone = starts(m.rippleTrim(tl, by("s2"), m.dragged(by("s2"), "end", 700)));
  assert.deepEqual([alone.v3, alone.v4], [8200, 9000]);
});

// A row's lines become cues, one a line, across its voice's time (each
// line's share as long as what it says), else its shot's; a cue keeps its
// shot; only the clips just added are timed to.
test("a storyboard's lines become one cue a line within the voice, else the shot", () => {
  let tl = m.appendMedia(m.emptyTimeline(), [
    { kind: "video", resourceId: "r1", nodeId: "shot1", title: "", durationMs: 5000 },
    { kind: "video", resourceId: "r2", nodeId: "shot2", title: "", durationMs: 4000 },
    { kind: "video", resourceId: "r3", nodeId: "shot3", title: "", durationMs: 3000 },
    { kind: "audio", resourceId: "r4", nodeId: "voice1", underNodeId: "shot1", title: "", durationMs: 3000 },
  ]);
  assert.equal(tl.clips.find((c) => c.nodeId === "voice1").shotNodeId, "shot1");
  const added = new Set(tl.clips.map((c) => c.id));
  tl = m.addLines(tl, [
    // Two lines: 3 and 6 spoken characters share the voice's 3 s.
    { shotNodeId: "shot1", voiceNodeIds: ["voice1"], text: "林夏：好。\n\n 周野：走吧走吧 " },
    { shotNodeId: "shot2", voiceNodeIds: [], text: "雨停了。" },
    // Its voice is not on the timeline: the shot's time.
    { shotNodeId: "shot3", voiceNodeIds: ["voice3"], text: "一\n二" },
    { shotNodeId: "gone", voiceNodeIds: [], text: "没有镜头" },
  ], added);
  const cues = tl.clips.filter((c) => c.kind === "subtitle").map((c) => [c.text, c.startMs, c.durationMs, c.shotNodeId, c.trackId]);
  assert.deepEqual(cues, [
    ["林夏：好。", 0, 1000, "shot1", "subtitle-1"],
    ["周野：走吧走吧", 1000, 2000, "shot1", "subtitle-1"],
    ["雨停了。", 5000, 4000, "shot2", "subtitle-1"],
    ["一", 9000, 1500, "shot3", "subtitle-1"],
    ["二", 10500, 1500, "shot3", "subtitle-1"],
  ]);
  // The lines come with the script node chosen or with its rows' outputs,
  // a row's voice joined from its port; a row whose shot is not brought,
  // or of no line, gives none.
  const node = (id, type, more = {}) => ({ id, type: "x", position: { x: 0, y: 0 }, data: { raw: { id, type, title: id, metadata: { storageKey: `resource:r-${id}`, ...more } } } });
  const script = node("s", "script", { storyboard: { rows: [
    { id: "r1", shotNumber: 1, videoNodeId: "c1", dialogue: "林夏：好。\n周野：走吧。" },
    { id: "r2", shotNumber: 2, videoNodeId: "c2", dialogue: "  " },
    { id: "r3", shotNumber: 3, videoNodeId: "c3", dialogue: "雨停了。" },
  ] } });
  const all = [script, node("c1", "video"), node("c2", "video"), node("c3", "video"), node("w1", "audio")];
  const edges = [{ id: "e", source: "s", target: "w1", sourceHandle: "row:r1", data: { raw: {} } }];
  const of = (chosen) => m.linesOf(m.picksOf(chosen, all, edges), all, edges).map((l) => [l.shotNodeId, l.voiceNodeIds.join(), l.text]);
  assert.deepEqual(of([script]), [["c1", "w1", "林夏：好。\n周野：走吧。"], ["c3", "", "雨停了。"]]);
  assert.deepEqual(of([all[1], all[4]]), [["c1", "w1", "林夏：好。\n周野：走吧。"]]);
  assert.deepEqual(of([all[4]]), []);
  // Lines of clips that were there before are not timed again.
  assert.equal(m.addLines(tl, [{ shotNodeId: "shot2", voiceNodeIds: [], text: "再一次" }], new Set()).clips.length, tl.clips.length);
});

// Voices start with their shot: the row's own or the clip they are joined
// to, on the first audio track free there; a voice of no shot follows the
// audio track's last clip.
test("voices join the timeline under the shot they belong to", () => {
  const node = (id, type, x, more = {}) => ({
    id, type: "x", position: { x, y: 0 }, selected: true,
    data: { raw: { id, type, title: id, metadata: { storageKey: `resource:r-${id}`, ...more } } },
  });
  const shots = [1, 2, 3].map((i) => node(`clip${i}`, "video", i * 100));
  const voices = [1, 2, 3].map((i) => node(`voice${i}`, "audio", 1000 + i * 100));
  const loose = node("loose", "audio", 2000);
  const script = {
    id: "script", type: "x", position: { x: 0, y: 500 }, selected: true,
    data: { raw: { id: "script", type: "script", metadata: { storyboard: { rows: [
      { id: "r3", shotNumber: 3, videoNodeId: "clip3", audioNodeId: "voice3" },
      { id: "r1", shotNumber: 1, videoNodeId: "clip1" },
      { id: "r2", shotNumber: 2, videoNodeId: "clip2" },
    ] } } } },
  };
  const edge = (id, source, target, raw = {}) => ({ id, source, target, data: { raw } });
  const edges = [edge("e1", "script", "voice1", { storyboardRowId: "r1" }), edge("e2", "voice2", "clip2")];
  const all = [...shots, ...voices, loose, script];
  const picks = m.picksOf([script, loose], all, edges);
  assert.deepEqual(picks.map((p) => [p.nodeId, p.underNodeId ?? ""]), [
    ["clip1", ""], ["clip2", ""], ["clip3", ""], ["voice1", "clip1"], ["voice2", "clip2"], ["voice3", "clip3"], ["loose", ""],
  ]);
  // The voice joined to its clip, chosen by itself, finds its shot too.
  assert.deepEqual(m.picksOf([voices[1]], all, edges).map((p) => p.underNodeId), ["clip2"]);
  const lengths = { clip1: 3000, clip2: 4000, clip3: 2000, voice1: 3500, voice2: 1500, voice3: 1000, loose: 2000 };
  const measured = m.picksOf([...shots, ...voices, loose], all, edges).map((p) => ({ ...p, durationMs: lengths[p.nodeId] }));
  const tl = m.appendMedia(m.emptyTimeline(), measured);
  const at = Object.fromEntries(tl.clips.map((c) => [c.nodeId, [c.trackId, c.startMs]]));
  assert.deepEqual(at, {
    clip1: ["video-1", 0], clip2: ["video-1", 3000], clip3: ["video-1", 7000],
    // voice1 runs past shot 2's start, so voice2 takes a second track.
    voice1: ["audio-1", 0], voice2: ["audio-2", 3000], voice3: ["audio-1", 7000],
    loose: ["audio-1", 8000],
  });
});

// One join rule for a storyboard row's nodes: a voice joined from the
// row's port alone, or carrying only the row's id, is the row's; a shot
// that brings nothing is named with why, and its voice stays off with it.
test("a row's voice is found by its port or its id, and a shot left out says why", () => {
  const node = (id, type, more = {}) => ({ id, type: "x", position: { x: 0, y: 0 }, data: { raw: { id, type, title: id, metadata: more } } });
  const media = (id, type) => node(id, type, { storageKey: `resource:r-${id}` });
  const nodes = [
    media("clip1", "video"), media("voice1", "audio"),
    media("frame2", "image"), node("clip2", "video", { status: "generating" }), media("voice2", "audio"),
    node("frame3", "image", { status: "error" }), media("voice3", "audio"),
    media("clip4", "video"), media("voice4", "audio"),
  ];
  const script = { id: "s", type: "x", position: { x: 0, y: 0 }, data: { raw: { id: "s", type: "script", metadata: { storyboard: { rows: [
    { id: "r1", shotNumber: 1, videoNodeId: "clip1" },
    { id: "r2", shotNumber: 2, imageNodeId: "frame2", videoNodeId: "clip2" },
    { id: "r3", shotNumber: 3, imageNodeId: "frame3" },
    { id: "r4", shotNumber: 4, videoNodeId: "clip4" },
    { id: "r5", shotNumber: 5 },
  ] } } } } };
  const edge = (id, target, sourceHandle, raw = {}) => ({ id, source: "s", target, sourceHandle, data: { raw } });
  const edges = [
    // As "生成全部" joins its voices: the port and the row's id.
    edge("e1", "voice1", "row:r1", { relation: "storyboard-output", storyboardRowId: "r1" }),
    // A wire the user drew from the row's port.
    edge("e2", "voice2", "row:r2"),
    edge("e3", "voice3", "row:r3"),
    // A join that names its row only.
    edge("e4", "voice4", null, { storyboardRowId: "r4" }),
  ];
  const all = [...nodes, script];
  assert.deepEqual(m.picksOf([script], all, edges).map((p) => [p.nodeId, p.underNodeId ?? ""]), [
    ["clip1", ""], ["frame2", ""], ["clip4", ""], ["voice1", "clip1"], ["voice2", "frame2"], ["voice4", "clip4"],
  ]);
  assert.equal(
    m.shotsLeftOut([script], all, edges),
    "未加入时间线：镜头 3（首帧生成失败，台词配音一并未加入）；镜头 5（还没有准备首帧与视频）。以首帧图片加入：镜头 2（视频仍在生成）",
  );
  assert.equal(m.shotsLeftOut([nodes[0]], all, edges), "");
});

// The preview's gain is the render's: volume under linear fades, above 1
// when asked; only audible tracks' clips near the playhead are held.
test("the preview mixes audible clips at their volumes and fades", () => {
  const c = { id: "a", kind: "audio", trackId: "a1", startMs: 1000, durationMs: 4000, sourceStartMs: 0, sourceDurationMs: 4000, volume: 2, fadeInMs: 1000, fadeOutMs: 2000, text: "", directMedia: { id: "r", kind: "audio", storageKey: "resource:r" } };
  assert.equal(m.clipGain(c, 1500), 1);
  assert.equal(m.clipGain(c, 2500), 2);
  assert.equal(m.clipGain(c, 4000), 1);
  assert.equal(m.clipGain({ ...c, fadeInMs: 0, fadeOutMs: 0, volume: 0.5 }, 3000), 0.5);
  const tl = {
    version: 2, durationMs: 9000,
    tracks: [{ id: "a1", kind: "audio" }, { id: "a2", kind: "audio", muted: true }, { id: "a3", kind: "audio", visible: false }, { id: "a4", kind: "audio" }],
    clips: [c, { ...c, id: "muted", trackId: "a2" }, { ...c, id: "hidden", trackId: "a3" }, { ...c, id: "later", trackId: "a4", startMs: 6000 }, { ...c, id: "soon", trackId: "a4", startMs: 3200 }],
  };
  assert.deepEqual(m.voicesNear(tl, 2000, 1500).map((x) => x.id), ["a", "soon"]);
  assert.deepEqual(m.voicesNear(tl, 5500, 1500).map((x) => x.id), ["later", "soon"]);
});

// The timeline goes with the board's saves and steps: undoing the first
// gesture takes the timeline out of the stored document again, while a
// stored timeline the page cannot read rides along untouched.
test("the board's timeline is stored, stepped back and kept when unreadable", async () => {
  const canvases = new Map([
    ["c1", { id: "c1", revision: 1, title: "T", nodes: [], connections: [] }],
    ["c2", { id: "c2", revision: 1, title: "T", nodes: [{ id: "t", type: "text", metadata: { content: "" } }], connections: [], timeline: { version: 9, future: true } }],
  ]);
  const realFetch = globalThis.fetch;
  globalThis.fetch = fakeRoutes(canvases).fetch;
  try {
    const store = m.createBoardStore("c1", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const s = () => store.getState();
    const end = s().open();
    await settled(() => s().doc !== null);
    assert.equal(s().timeline, null);
    const made = m.addSubtitle(m.emptyTimeline(), 1000, "你好").timeline;
    s().editTimeline(made);
    await settled(() => canvases.get("c1").revision === 2 && !s().saving);
    assert.deepEqual(canvases.get("c1").timeline.clips.map((c) => c.text), ["你好"]);
    assert.equal(s().dirty, false);
    s().step(true);
    assert.equal(s().timeline, null);
    await s().save();
    assert.equal(canvases.get("c1").revision, 3);
    assert.equal("timeline" in canvases.get("c1"), false);
    s().step(false);
    await s().save();
    assert.deepEqual(canvases.get("c1").timeline.clips.map((c) => c.text), ["你好"]);
    end();

    const other = m.createBoardStore("c2", { add() {}, follow() {}, readAgain() {}, subscribe: () => () => {}, tasks: () => [] }, { kinds: m.boardKinds });
    const o = () => other.getState();
    const end2 = o().open();
    await settled(() => o().doc !== null);
    assert.equal(o().timeline, null);
    o().editNode("t", { content: "改" });
    await o().save();
    assert.deepEqual(canvases.get("c2").timeline, { version: 9, future: true });
    end2();
  } finally {
    globalThis.fetch = realFetch;
  }
});

// A video model as the form reads it: the mode follows the joined
// references, each reference gets its role, and what the capability
// refuses is said in the task check's words before anything is sent.
const kFramesModel = {
  video: {
    operations: ["text_to_video", "image_to_video"],
    defaultOperation: "text_to_video",
    references: { minImages: 0, maxImages: 2, maxVideos: 0, maxAudios: 0 },
    duration: { selection: "enum", values: [5, 10], default: 5 },
    ratios: ["16:9", "9:16"],
    defaultRatio: "16:9",
    generateAudio: { supported: true, default: false },
    watermark: { supported: false, default: false },
  },
};
const kOneFrameModel = { video: { ...kFramesModel.video, references: { minImages: 0, maxImages: 1, maxVideos: 0, maxAudios: 0 } } };
const kReferenceModel = {
  video: {
    ...kFramesModel.video,
    operations: ["text_to_video", "image_to_video", "reference_to_video"],
    references: { minImages: 0, maxImages: 9, maxVideos: 3, maxAudios: 0 },
    duration: { selection: "range", min: 4, max: 15, step: 1, default: 5 },
  },
};

const ref = (nodeId, type) => ({ nodeId, type, title: nodeId, storageKey: `resource:${nodeId}`, text: "" });

test("a video form's mode, roles and refusals follow the joined references and the model's capability", () => {
  const cases = [
    // capability, references, values, operation, roles, refusals
    [kFramesModel, [], { seconds: "5", size: "16:9" }, "text_to_video", [], {}],
    [kFramesModel, [ref("a", "image")], { seconds: "5" }, "image_to_video", ["首帧"], {}],
    [kFramesModel, [ref("a", "image"), ref("b", "image")], { seconds: "10" }, "image_to_video", ["首帧", "尾帧"], {}],
    [kOneFrameModel, [ref("a", "image"), ref("b", "image")], { seconds: "5" }, "image_to_video", ["首帧", "尾帧"], { references: "当前生成模式最多支持 1 张参考图" }],
    [kReferenceModel, [ref("a", "image"), ref("b", "image"), ref("c", "image")], { seconds: "6" }, "reference_to_video", ["参考图 1", "参考图 2", "参考图 3"], {}],
    [kReferenceModel, [ref("a", "image"), ref("v", "video")], { seconds: "5" }, "reference_to_video", ["参考图 1", "参考视频 1"], {}],
    [kFramesModel, [ref("s", "audio")], { seconds: "5" }, "audio_to_video", ["参考音频 1"], { references: "当前生成模式最多支持 0 段参考音频", videoEditOperation: "当前视频模型不支持该生成模式" }],
    [kFramesModel, [], { seconds: "7" }, "text_to_video", [], { seconds: "输出时长为 7 秒，当前模型只支持 5、10 秒；请改成 5、10 秒 后再提交" }],
    [kReferenceModel, [], { seconds: "3" }, "text_to_video", [], { seconds: "输出时长为 3 秒，当前模型只支持 4–15 秒；请改成 4–15 秒 后再提交" }],
    [kFramesModel, [], { seconds: "5", size: "1:1" }, "text_to_video", [], { size: "画面比例不在当前模型支持范围内" }],
  ];
  for (const [capability, references, values, operation, roles, refusals] of cases) {
    const label = JSON.stringify([capability.video.references, references.map((r) => r.type), values]);
    assert.equal(m.operationOf(capability.video, values, references), operation, label);
    assert.deepEqual(m.referenceRoles(operation, references), roles, label);
    const choice = { key: "k", kind: "video", model: "v", capability, channel: null, logicalModelId: "", label: "v" };
    assert.deepEqual(m.videoRefusals({ choice, values, references }), refusals, label);
  }
});

test("a video model offers the fields its capability allows, in the draft's keys", () => {
  const keys = (c) => m.videoFields(c).map((f) => [f.key, f.control, f.defaultValue]);
  assert.deepEqual(keys(kFramesModel), [
    ["size", "select", "16:9"],
    ["seconds", "select", "5"],
    ["generateAudio", "toggle", false],
    ["videoEditOperation", "select", ""],
  ]);
  assert.deepEqual(keys({ video: { ...kReferenceModel.video, durationSupported: false, resolutions: ["720p", "1080p"], defaultResolution: "1080p", operations: ["text_to_video"] } }), [
    ["size", "select", "16:9"],
    ["vquality", "select", "1080p"],
    ["generateAudio", "toggle", false],
  ]);
  assert.deepEqual(m.videoFields({}), []);
});

test("a module's task parts go into the request beside the channel's keys", () => {
  const [video] = m.modelChoices({ channels: [channel([{ model: "vid", capability: "video" }], { interfaceType: "openai-video" })] });
  const body = m.taskRequest({
    canvasId: "c1",
    nodeId: "n1",
    operationId: "op-1234567890",
    choice: video,
    prompt: "海边",
    values: {},
    parts: {
      taskType: "zadavu_video",
      mode: "video",
      config: { videoSeconds: "5", size: "16:9" },
      input: { referenceImages: [{ storageKey: "resource:a" }] },
      metadata: { videoStartFrameNodeId: "a", nodeId: "not-this" },
    },
  });
  assert.equal(body.type, "zadavu_video");
  assert.deepEqual(body.input.config, { model: "vid", channelId: "ch", apiFormat: "openai", interfaceType: "openai-video", videoSeconds: "5", size: "16:9" });
  assert.deepEqual(body.input.referenceImages, [{ storageKey: "resource:a" }]);
  // A module's prompt (the form's words with the joined text) is the one sent.
  const joined = m.joinedPrompt("镜头推近", [ref("a", "image"), { nodeId: "t", type: "text", title: "t", storageKey: "", text: " 雨夜，霓虹 " }]);
  assert.equal(joined, "镜头推近\n\n雨夜，霓虹");
  const withText = m.taskRequest({ canvasId: "c1", nodeId: "n1", operationId: "op-1234567890", choice: video, prompt: "镜头推近", values: {}, parts: { taskType: "zadavu_video", mode: "video", config: {}, prompt: joined } });
  assert.deepEqual([withText.prompt, withText.input.prompt], [joined, joined]);
  // The page's own keys of the operation win over a module's.
  assert.deepEqual(body.input.metadata, { videoStartFrameNodeId: "a", nodeId: "n1", clientOperationId: "op-1234567890", source: "zadavu" });
});

test("a moved frame carries the nodes whose middle lies in its open area, once each", () => {
  const node = (id, type, x, y, width, height, metadata = {}) => ({ id, type, position: { x, y }, measured: { width, height }, data: { raw: { id, type, metadata } } });
  const frame = (collapsed) => node("f", "frame", 0, 0, 240, 40, { frame: { collapsed, expandedWidth: 400, expandedHeight: 300 } });
  const nodes = [
    frame(true),
    node("in", "text", 20, 60, 100, 80),
    // Its corner is inside, its middle is not: not a member.
    node("edge", "text", 350, 250, 200, 200),
    node("inner", "frame", 50, 50, 100, 100, { frame: { expandedWidth: 100, expandedHeight: 100 } }),
    node("picked", "text", 200, 100, 100, 80),
  ];
  // A collapsed frame holds its open area, not the label bar it is drawn as.
  assert.deepEqual(m.frameMembers(nodes[0], nodes).map((n) => n.id), ["in", "picked"]);
  const moves = m.withFrameMoves(
    [
      { type: "position", id: "f", position: { x: 30, y: -10 }, dragging: true },
      // Selected with the frame and dragged with it: not moved twice.
      { type: "position", id: "picked", position: { x: 230, y: 90 }, dragging: true },
    ],
    nodes,
  );
  assert.deepEqual(
    moves.map((c) => [c.id, c.position.x, c.position.y]),
    [["f", 30, -10], ["picked", 230, 90], ["in", 50, 50]],
  );
  const drawn = m.withFramesDrawn(nodes);
  assert.deepEqual(drawn.filter((n) => n.hidden).map((n) => n.id), ["in", "picked"]);
  assert.deepEqual(drawn.filter((n) => n.zIndex === -1).map((n) => n.id), ["f", "inner"]);
  // Open again, nothing is hidden; a board without frames is kept as it is.
  assert.deepEqual(m.withFramesDrawn([frame(false), ...nodes.slice(1)]).filter((n) => n.hidden).map((n) => n.id), []);
  const plain = nodes.slice(1, 3);
  assert.equal(m.withFramesDrawn(plain), plain);
});

// A batch table's rows as sent: the global prompt before (or over) each
// row's own, the pictures of the filled columns in column order, and each
// "@参考图N" renumbered to its picture's place among those sent.
test("a batch row's request renumbers its references past an empty column and refuses what cannot be sent", () => {
  const raw = {
    type: "batch-table",
    metadata: {
      status: "idle",
      batchTable: {
        operation: "try_on",
        concurrency: 99,
        keptKey: 1,
        referenceColumns: [
          { id: "reference-1", label: "参考图 1" },
          { id: "reference-2", label: "参考图 2" },
          { id: "reference-3", label: "参考图 3" },
        ],
        rows: [
          { id: "r1", prompt: "@参考图1 穿 @参考图3", references: { "reference-1": "a", "reference-3": "c" }, extra: "kept" },
          { id: "r2", prompt: "@参考图2 的外套", references: { "reference-1": "a" } },
          { id: "r3", prompt: "", references: {} },
          { id: "r4", prompt: "x", references: { "reference-1": "gone" } },
        ],
        globalPrompt: "白底",
      },
    },
  };
  const t = m.batchTableOf(raw);
  assert.equal(t.concurrency, m.kMaxConcurrency);
  assert.equal(m.clampConcurrency("0"), 1);
  assert.equal(m.clampConcurrency("abc"), 10);
  const pictures = { a: "resource:1", c: "resource:3" };
  const pictureOf = (id) => pictures[id] ?? "";
  assert.deepEqual(m.rowRequest(t, t.rows[0], pictureOf), {
    prompt: "白底\n@参考图1 穿 @参考图2",
    storageKeys: ["resource:1", "resource:3"],
    nodeIds: ["a", "c"],
  });
  assert.equal(m.rowPrompt({ ...t, overridePrompts: true }, t.rows[0]), "白底");
  assert.equal(m.rowRefusal(t, t.rows[0], 0, pictureOf), "");
  assert.equal(m.rowRefusal(t, t.rows[1], 1, pictureOf), "第 2 行的提示词引用了参考图2，但这一格还没有图片");
  assert.equal(m.rowRefusal({ ...t, globalPrompt: "" }, t.rows[2], 2, pictureOf), "第 3 行还没有提示词");
  assert.equal(m.rowRefusal(t, t.rows[3], 3, pictureOf), "第 4 行的参考图 1不是画布上已有图片的图片节点");
  assert.equal(m.rowRefusal({ ...t, globalPrompt: "@参考图7" }, t.rows[0], 0, pictureOf), "第 1 行的提示词引用了参考图7，但表中没有这一列");

  // Column 2 removed: what the rows held there goes, later references
  // move down with their columns, and unknown keys stay.
  const fewer = m.withoutColumn(t, "reference-2");
  assert.deepEqual(fewer.columns, [
    { id: "reference-1", label: "参考图 1" },
    { id: "reference-3", label: "参考图 2" },
  ]);
  assert.equal(fewer.rows[0].prompt, "@参考图1 穿 @参考图2");
  const stored = m.withBatchTable(raw, () => fewer).batchTable;
  assert.equal(stored.keptKey, 1);
  assert.equal(stored.rows[0].extra, "kept");
  assert.deepEqual(stored.rows[0].references, { "reference-1": "a", "reference-3": "c" });
  // Six columns at most; a new one takes the first free id.
  let wide = fewer;
  for (let i = 0; i < 6; i++) wide = m.withNewColumn(wide);
  assert.equal(wide.columns.length, m.kMaxReferenceColumns);
  assert.deepEqual(wide.columns.map((c) => c.id), ["reference-1", "reference-3", "reference-4", "reference-5", "reference-6", "reference-7"]);
});

test("the library's address names its page, search, kind, filters and folder, and the route is asked only what is set", () => {
  const view = m.viewOfAddress("?folder=f1&q=%E9%9B%A8%E5%A4%9C&kind=image&favorite=1&recent=TRUE&generated=0&project=%E5%B7%B2%E5%85%B3%E8%81%94%E9%A1%B9%E7%9B%AE&page=3");
  assert.deepEqual(view, { page: 3, q: "雨夜", kind: "image", favorite: true, recent: true, generated: false, project: "已关联项目", folder: "f1" });
  // Written back in a fixed order, read again as the same view.
  assert.equal(m.viewOfAddress(m.addressOfView(view)).page, 3);
  assert.deepEqual(m.viewOfAddress(m.addressOfView(view)), view);
  assert.equal(m.addressOfView(m.kFirstView), "");
  // What no view can be is the first view's.
  for (const page of ["0", "-2", "2.5", "abc", ""]) assert.equal(m.viewOfAddress(`?page=${page}`).page, 1, page);
  assert.deepEqual(m.routeQueryOf(view), { page: 3, pageSize: 40, folderId: "f1", q: "雨夜", kind: "image", favorite: "1", recent: "1", project: "已关联项目" });
  // A blank search asks for no search; a filter changed goes back to page 1.
  assert.deepEqual(m.routeQueryOf({ ...m.kFirstView, q: "   " }, 24), { page: 1, pageSize: 24 });
  assert.equal(m.withFilter(view, { kind: "video" }).page, 1);
  assert.deepEqual([m.pageCount(0, 40), m.pageCount(120, 40), m.pageCount(121, 40)], [1, 3, 4]);
});

test("a stored version laid over the board's edits: what only the server changed comes in, the board's edits stay, and a value both changed is a clash", () => {
  const n = (id, metadata, more = {}) => ({ id, type: "text", position: { x: 0, y: 0 }, metadata, ...more });
  const base = { nodes: [n("a", { content: "原", status: "idle" }), n("b", { status: "generating", taskId: "t" }), n("gone", {})], connections: [{ id: "j", fromNodeId: "a", toNodeId: "b" }], timeline: undefined };
  const cases = [
    {
      name: "a result bound into another node beside a draft",
      mine: { ...base, nodes: [n("a", { content: "草稿", status: "idle" }), base.nodes[1], base.nodes[2]] },
      theirs: { ...base, nodes: [base.nodes[0], n("b", { status: "success", taskId: "t", storageKey: "resource:x" }), base.nodes[2]] },
      nodes: [n("a", { content: "草稿", status: "idle" }), n("b", { status: "success", taskId: "t", storageKey: "resource:x" }), base.nodes[2]],
      clashes: [],
    },
    {
      name: "keys of one node changed on both sides, each its own",
      mine: { ...base, nodes: [n("a", { content: "草稿", status: "idle" }, { title: "标题" }), base.nodes[1], base.nodes[2]] },
      theirs: { ...base, nodes: [n("a", { content: "原", status: "idle", storageKey: "resource:y" }), base.nodes[1], base.nodes[2]] },
      nodes: [n("a", { content: "草稿", status: "idle", storageKey: "resource:y" }, { title: "标题" }), base.nodes[1], base.nodes[2]],
      clashes: [],
    },
    {
      name: "one value both changed: the board's stands, a clash",
      mine: { ...base, nodes: [n("a", { content: "我的", status: "idle" }), base.nodes[1], base.nodes[2]] },
      theirs: { ...base, nodes: [n("a", { content: "别人的", status: "idle" }), base.nodes[1], base.nodes[2]] },
      nodes: [n("a", { content: "我的", status: "idle" }), base.nodes[1], base.nodes[2]],
      clashes: ["a"],
    },
    {
      name: "made and removed on the server; removed by the board stays removed, made by the board stays",
      mine: { ...base, nodes: [base.nodes[0], base.nodes[2], n("new", {})] },
      theirs: { ...base, nodes: [base.nodes[0], n("b", { status: "success", taskId: "t" }), n("placed", {})] },
      nodes: [base.nodes[0], n("new", {}), n("placed", {})],
      clashes: [],
    },
    {
      name: "a node the server removed that the board changed stays as the draft",
      mine: { ...base, nodes: [base.nodes[0], base.nodes[1], n("gone", { content: "还要" })] },
      theirs: { ...base, nodes: [base.nodes[0], base.nodes[1]] },
      nodes: [base.nodes[0], base.nodes[1], n("gone", { content: "还要" })],
      clashes: [],
    },
  ];
  for (const c of cases) {
    const got = m.mergeBoards(base, c.mine, c.theirs);
    assert.deepEqual(got.nodes, c.nodes, c.name);
    assert.deepEqual(got.clashes, c.clashes, c.name);
    assert.deepEqual(got.connections, base.connections, c.name);
  }
  // A node the board kept as it was is the board's own object.
  const mine = { ...base, nodes: [...base.nodes] };
  assert.equal(m.mergeBoards(base, mine, { ...base, nodes: [base.nodes[0], n("b", { status: "success" }), base.nodes[2]] }).nodes[0], base.nodes[0]);
});

test("a node that grows moves what it newly covers out of its way, down from below and right from beside, with the nodes past those", () => {
  const box = (x, y, width = 100, height = 50) => ({ x, y, width, height });
  const boxes = new Map([
    ["grown", box(0, 0)],
    ["below", box(0, 70)],
    ["further", box(0, 140)],
    ["beside", box(120, 0)],
    ["far", box(600, 600)],
    ["over", box(10, 10, 20, 20)],
  ]);
  const moved = m.makeRoom([{ id: "grown", was: box(0, 0), now: box(0, 0, 200, 200) }], boxes);
  // 24 px under it, as new nodes are placed; the node under that one
  // moves as far, keeping the gap the two had.
  assert.deepEqual(moved.get("below"), { x: 0, y: 224 });
  assert.deepEqual(moved.get("further"), { x: 0, y: 294 });
  assert.deepEqual(moved.get("beside"), { x: 224, y: 0 });
  // What it covered already, and what it does not reach, stay.
  assert.equal(moved.has("over"), false);
  assert.equal(moved.has("far"), false);
  assert.equal(m.makeRoom([{ id: "grown", was: box(0, 0), now: box(0, 0, 100, 50) }], boxes).size, 0);
});

test("a node's form starts on the model it stores, on that model's channel, and a stored value the model lacks is replaced by the nearest offered with a note", () => {
  const choice = (channel, model) => ({ key: `${channel}/${model}`, label: model, kind: "video", model, channel: channel ? { id: channel } : null, logicalModelId: channel ? "" : `lm-${model}`, capability: {}, pricing: undefined });
  const list = [choice("first", "sora-2"), choice("first", "film-video"), choice("film-ch", "film-video"), choice("", "shot")];
  const cases = [
    ["film-ch::film-video", "film-ch/film-video"],
    [" film-ch :: film-video ", "film-ch/film-video"],
    ["film-video", "first/film-video"],
    ["lm-shot", "/shot"],
    ["shot", "/shot"],
    ["gone::film-video", undefined],
    ["", undefined],
  ];
  for (const [stored, want] of cases) assert.equal(m.choiceOfStored(list, stored)?.key, want, stored);
  assert.equal(m.storedModelKey(list[2]), "film-ch::film-video");
  assert.equal(m.storedModelKey(list[3]), "shot");

  const seconds = (values) => ({ key: "seconds", label: "时长（秒）", control: "select", options: values.map((v) => ({ value: String(v), label: `${v} 秒` })), defaultValue: String(values[0]) });
  const starts = [
    [seconds([5, 10]), "8", true, "10", "分镜行的时长为 8 秒，当前模型不提供这个时长，将按 10 秒生成"],
    [seconds([5, 10]), "7", false, "5", "草稿的时长为 7 秒，当前模型不提供这个时长，将按 5 秒生成"],
    // Of two as near, the longer: a shot is rather held than cut.
    [seconds([4, 8]), "6", true, "8", "分镜行的时长为 6 秒，当前模型不提供这个时长，将按 8 秒生成"],
    [seconds([5, 10]), "10", true, "10", ""],
    [seconds([5, 10]), undefined, true, "5", ""],
    [{ key: "size", label: "画面比例", control: "select", options: [{ value: "16:9", label: "16:9" }], defaultValue: "16:9" }, "9:16", true, "16:9", "草稿的画面比例「9:16」当前模型不提供，将使用「16:9」"],
    [{ key: "generateAudio", label: "生成音频", control: "toggle", defaultValue: false }, "true", true, true, ""],
  ];
  for (const [field, stored, shot, value, note] of starts) assert.deepEqual(m.startValue(field, stored, shot), { value, note }, JSON.stringify([field.key, stored]));
});

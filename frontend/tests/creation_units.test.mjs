// The rules of a conversation turn and of an assisted-creation run,
// bundled from the TypeScript sources with the build's own esbuild: the
// prompt that carries the earlier turns and the task that names its
// message; the plan read from a model's loose answer, the proposal made of
// it, the nodes it adds as the server builds them, the picture requests
// held to what was approved, the results written into their nodes, and
// the step a run stands at.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/canvas/creationPlan"; export * from "./src/canvas/conversationTurns"; export { modelChoices } from "./src/canvas/generation";`,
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

const kConfig = {
  channels: [
    {
      id: "mine",
      name: "我的渠道",
      apiFormat: "openai",
      models: ["t", "pic"],
      modelProfiles: [
        { model: "t", capability: "text" },
        { model: "pic", capability: "image", capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9", "1:1"], default: "16:9" } } } },
      ],
    },
  ],
  logicalModels: [{ id: "lm-pic", name: "镜头图", capability: "image", routes: [{ channelId: "mine", model: "pic" }] }],
};
const choice = (key) => m.modelChoices(kConfig, undefined).find((c) => c.key === key);

const kShapes = {
  text: { width: 340, height: 240, metadata: { content: "", status: "idle", fontSize: 14 } },
  image: { width: 720, height: 405, metadata: { content: "", prompt: "", composerContent: "", status: "idle" } },
};

const plan4 = () => ({
  title: "雨夜",
  summary: "",
  nodes: [
    { key: "story", type: "text", title: "故事", content: "雨夜", prompt: "" },
    { key: "shot-1", type: "image", title: "镜头一", content: "", prompt: "街角" },
    { key: "shot-2", type: "image", title: "镜头二", content: "", prompt: "书店" },
  ],
  connections: [{ from: "story", to: "shot-1" }],
});

test("a plan is read from a model's loose answer, or its lack is said", () => {
  const fenced = '好的：\n```json\n{"note":1}\n```\n再给方案：{"title":"T","nodes":[{"key":"Story!","type":"TEXT","title":"故事","content":"雨夜"},{"key":"a","type":"image","prompt":"街角"},{"key":"a","type":"image","prompt":"书店"}],"connections":[{"from":"story!","to":"a"},{"from":"a","to":"a"},{"from":"x","to":"a"},{"from":"Story!","to":"a"}]}';
  const { plan, problem } = m.planOf(fenced);
  assert.equal(problem, "");
  assert.equal(plan.title, "T");
  // A key the page cannot use, or one used twice, is replaced; the model's
  // own key still names the link's end (the first node it named).
  assert.deepEqual(plan.nodes.map((n) => [n.key, n.type, n.title]), [
    ["node-1", "text", "故事"],
    ["a", "image", "画面 2"],
    ["node-3", "image", "画面 3"],
  ]);
  assert.deepEqual(plan.connections, [{ from: "node-1", to: "node-3" }]);

  const refusals = [
    ["抱歉，我没能整理出方案。", "模型没有返回可用的方案，请调整要求后重新规划"],
    // Unmatched openers end the walk instead of a scan from each of them.
    ["{".repeat(200000), "模型没有返回可用的方案，请调整要求后重新规划"],
    ['{"s":"}{\\"}"} 之后没有方案', "方案缺少 nodes 列表"],
    ['{"title":"T"}', "方案缺少 nodes 列表"],
    ['{"nodes":[]}', "方案没有任何节点"],
    ['{"nodes":[{"key":"v","type":"video","prompt":"x"}]}', "方案第 1 个节点的类型只能是文本或图片"],
    ['{"nodes":[{"key":"t","type":"text"},{"key":"p","type":"image","prompt":"  "}]}', "方案第 2 个图片节点缺少画面提示词"],
    [JSON.stringify({ nodes: Array.from({ length: 13 }, (_, i) => ({ key: `n${i}`, type: "text" })) }), "方案最多 12 个节点"],
  ];
  for (const [answer, words] of refusals) assert.deepEqual(m.planOf(answer), { plan: null, problem: words }, answer);
});

test("the proposal adds each planned node as the server builds it, beside the canvas, once", () => {
  const image = choice("mine/pic");
  const ops = m.proposalOps(plan4(), { prefix: "ai-run-v1", origin: { x: 500, y: 20 }, shapes: kShapes, image });
  assert.deepEqual(ops.map((o) => [o.type, o.id]), [
    ["add_node", "ai-run-v1-story"],
    ["add_node", "ai-run-v1-shot-1"],
    ["add_node", "ai-run-v1-shot-2"],
    ["connect_nodes", "ai-run-v1-link-1"],
  ]);
  // Texts in one column, pictures in the next, each below the last.
  assert.deepEqual(ops.slice(0, 3).map((o) => o.position), [
    { x: 500, y: 20 },
    { x: 900, y: 20 },
    { x: 900, y: 485 },
  ]);
  assert.deepEqual(ops[1].metadata, { content: "", prompt: "街角", composerContent: "", status: "idle", model: "pic", size: "16:9" });
  assert.deepEqual(ops[0].metadata, { content: "雨夜", status: "idle", fontSize: 14 });
  assert.deepEqual(m.originBeside({ nodes: [{ position: { x: 10, y: 40 }, width: 200 }, { position: { x: -50, y: -5 } }] }), { x: 410, y: -5 });

  const doc = { id: "c", title: "画布", viewport: { x: 0, y: 0, k: 1 }, nodes: [{ id: "mine", type: "text" }], connections: [] };
  const once = m.applyProposal(doc, ops);
  assert.equal(once.changed, true);
  assert.deepEqual(once.doc.viewport, doc.viewport);
  assert.deepEqual(once.doc.nodes[1], { id: "ai-run-v1-story", type: "text", title: "故事", position: { x: 500, y: 20 }, width: 340, height: 240, metadata: ops[0].metadata });
  assert.deepEqual(once.doc.connections, [{ id: "ai-run-v1-link-1", fromNodeId: "ai-run-v1-story", toNodeId: "ai-run-v1-shot-1" }]);
  const twice = m.applyProposal(once.doc, ops);
  assert.equal(twice.changed, false);
  assert.equal(twice.doc, once.doc);
  // An operation that leaves fields out makes the node the server's way.
  assert.deepEqual(m.addedNode({ type: "add_node", id: "n", nodeType: "text" }), {
    id: "n", type: "text", title: "Note", position: { x: 0, y: 0 }, width: 340, height: 240, metadata: { content: "", status: "idle" },
  });
});

test("each approved picture is requested as it was approved, on its own channel or logical model", () => {
  for (const [key, logical, channelId] of [
    ["mine/pic", undefined, "mine"],
    ["logical/lm-pic", "lm-pic", undefined],
  ]) {
    const image = choice(key);
    const ops = m.proposalOps(plan4(), { prefix: "p", origin: { x: 0, y: 0 }, shapes: kShapes, image });
    const items = m.mediaItems(ops, 2, "canvas-1", image);
    assert.deepEqual(items.map((i) => [i.itemKey, i.nodeId]), [
      ["image-v2-p-shot-1", "p-shot-1"],
      ["image-v2-p-shot-2", "p-shot-2"],
    ]);
    for (const [i, it] of items.entries()) {
      const approved = ops[i + 1].metadata;
      const r = it.request;
      assert.equal(r.type, "zadavu_image");
      assert.equal(r.projectId, "canvas-1");
      assert.equal(r.prompt, approved.prompt);
      assert.equal(r.input.prompt, approved.prompt);
      assert.equal(r.model, approved.model);
      assert.equal(r.logicalModelId, logical);
      assert.equal(r.input.config.channelId, channelId);
      assert.equal(r.input.config.size, approved.size);
      assert.equal(r.input.nodeId, it.nodeId);
      // No node in the metadata: the run, not delivery, writes the result.
      assert.equal(r.input.metadata, undefined);
    }
  }
});

test("a result is written into its node once, with its resource's facts", () => {
  const doc = { nodes: [{ id: "a", type: "image", metadata: { prompt: "街角", status: "idle", content: "" } }, { id: "b", metadata: { prompt: "x" } }] };
  const r = { nodeId: "a", taskId: "t1", resourceId: "r1", width: 64, height: 48, mimeType: "image/png", bytes: 99 };
  const once = m.applyResults(doc, [r]);
  assert.deepEqual(once.doc.nodes[0].metadata, {
    prompt: "街角", status: "success", content: "/api/resources/r1/file", taskId: "t1", storageKey: "resource:r1", naturalWidth: 64, naturalHeight: 48, mimeType: "image/png", bytes: 99,
  });
  assert.equal(once.doc.nodes[1], doc.nodes[1]);
  assert.equal(m.applyResults(once.doc, [r]).changed, false);
  assert.equal(m.applyResults(doc, [{ ...r, nodeId: "gone" }]).changed, false);
});

test("a run's step follows what the server holds and what the page wrote", () => {
  const run = (more = {}) => ({ id: "r", revision: 1, executionEpoch: 1, executionOwner: "o", status: "running", updatedAt: "", ...more });
  const state = (more = {}) => m.runStateOf({ planItem: "plan-1", ...more });
  const sub = (itemKey, more = {}) => ({ id: itemKey, runId: "r", itemKey, ...more });
  const planned = { plan: plan4(), proposalVersion: 1 };
  const approved = { approvedProposalVersion: 1, approvedProposalHash: "h" };
  const cases = [
    ["nothing yet", run(), [], state({ planItem: "" }), "plan"],
    ["planning", run(), [sub("plan-1")], state(), "planning"],
    ["a plan the page could not read", run(), [sub("plan-1")], state({ planProblem: "方案缺少 nodes 列表" }), "plan"],
    ["a revoked planning round", run(), [sub("plan-1", { revokedAt: "t" })], state(), "plan"],
    ["a proposal to approve", run(), [], state(planned), "proposal"],
    ["an older version approved", run({ approvedProposalVersion: 1, approvedProposalHash: "h" }), [], state({ ...planned, proposalVersion: 2 }), "proposal"],
    ["an approval withdrawn", run({ approvedProposalVersion: 1 }), [], state(planned), "proposal"],
    ["approved, not on the canvas", run(approved), [], state(planned), "canvas"],
    ["on the canvas", run(approved), [], state({ ...planned, canvasVersion: 1 }), "media"],
    ["results written", run(approved), [], state({ ...planned, canvasVersion: 1, resultsVersion: 1 }), "finish"],
    ["completed", run({ ...approved, status: "completed" }), [], state(planned), "completed"],
  ];
  for (const [name, r, subs, s, phase] of cases) assert.equal(m.runPhase(r, subs, s), phase, name);

  const items = [{ itemKey: "i1" }, { itemKey: "i2" }];
  const views = { t1: { id: "t1", status: "succeeded", outputs: [{ resourceId: "r1" }] }, t2: { id: "t2", status: "running" } };
  const steps = [
    [[sub("i1")], "prepare"],
    [[sub("i1"), sub("i2", { revokedAt: "x" })], "prepare"],
    [[sub("i1", { approvedAt: "a" }), sub("i2")], "approve"],
    [[sub("i1", { approvedAt: "a", taskId: "t1" }), sub("i2", { approvedAt: "a" })], "execute"],
    [[sub("i1", { approvedAt: "a", taskId: "t1" }), sub("i2", { approvedAt: "a", taskId: "t2" })], "running"],
    [[sub("i1", { approvedAt: "a", taskId: "t1" }), sub("i2", { approvedAt: "a", taskId: "t1" })], "results"],
  ];
  for (const [subs, step] of steps) assert.equal(m.mediaStep(items, subs, (id) => views[id]), step, JSON.stringify(subs));
  assert.equal(m.mediaStep(items, [sub("i1", { approvedAt: "a", taskId: "t1" }), sub("i2", { approvedAt: "a", taskId: "t3" })], (id) => (id === "t3" ? { status: "failed" } : views[id])), "failed");
  assert.equal(m.nextPlanItem([sub("plan-1"), sub("image-v1-x")]), "plan-2");
});

test("a turn's prompt carries the earlier turns that have words, and its task names its message", () => {
  const messages = [
    { id: "u1", role: "user", content: "写一个雨夜开场" },
    { id: "a1", role: "assistant", status: "done", content: "雨夜，街灯亮起。" },
    { id: "u2", role: "user", content: "画出来" },
    { id: "a2", role: "assistant", status: "error", failure: "模型不可用", content: "" },
    { id: "u3", role: "user", content: "再画一次" },
    { id: "a3", role: "assistant", status: "done", content: "图片已生成" },
    { id: "u4", role: "user", content: "给那张图写旁白" },
    { id: "a4", role: "assistant", status: "pending" },
  ];
  assert.equal(m.turnPrompt(messages, 0, "text"), "写一个雨夜开场");
  assert.equal(
    m.turnPrompt(messages, 6, "text"),
    "以下是这段创作对话的前文：\n用户：写一个雨夜开场\n助手：雨夜，街灯亮起。\n用户：画出来\n用户：再画一次\n助手：图片已生成\n\n用户的最新消息：\n给那张图写旁白",
  );
  assert.ok(m.turnPrompt(messages, 6, "image").startsWith("给那张图写旁白\n\n（参考这段创作对话的前文：\n用户：写一个雨夜开场"));
  const long = Array.from({ length: 30 }, (_, i) => ({ id: `u${i}`, role: "user", content: `第${i}句` }));
  const lines = m.transcriptBefore(long, 30);
  assert.equal(lines.length, 12);
  assert.equal(lines[0], "用户：第18句");

  const body = m.turnTaskRequest({ conversationId: "c1", zadavuId: "z1", assistantId: "a4", mode: "image", choice: choice("logical/lm-pic"), prompt: "旁白" });
  assert.equal(body.type, "zadavu_image");
  assert.equal(body.projectId, "z1");
  assert.equal(body.logicalModelId, "lm-pic");
  assert.deepEqual(body.input.metadata, { source: "create-page", conversationId: "c1", messageId: "a4", batchIndex: 0, batchCount: 1, clientOperationId: "op-a4" });
  assert.equal(m.turnTaskRequest({ conversationId: "c1", zadavuId: "z1", assistantId: "a4", mode: "text", choice: choice("mine/t"), prompt: "x" }).input.config.channelId, "mine");

  const doc = { id: "c1", title: "t", messages };
  const named = m.withTask(doc, "a4", "t9");
  assert.deepEqual(named.messages[7].taskIds, ["t9"]);
  assert.deepEqual(m.withTask(named, "a4", "t9").messages[7].taskIds, ["t9"]);
  assert.equal(m.withTask(doc, "gone", "t9"), null);
  const [shown] = m.messagesOf({ messages: [{ id: "a", role: "assistant", status: "done", taskIds: ["t"], generationEffectKeys: ["attach-message:t:a:0"] }] });
  assert.equal(m.awaitsResult(shown, "t"), false);
  assert.equal(m.awaitsResult({ ...shown, status: "pending", effectKeys: [] }, "t"), true);
});

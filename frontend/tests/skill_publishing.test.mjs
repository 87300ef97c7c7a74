// The publish flow's plan card in each of its states, rendered from the
// TypeScript sources with the build's own esbuild and React's server
// renderer: which step each status offers, what stays disabled until the
// user confirms, and market text kept as text.
import assert from "node:assert/strict";
import { before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

let m;
before(async () => {
  const out = await build({
    stdin: {
      contents: `export * from "./src/skills/MarketPublishing"; export { ServerDataProvider } from "./src/serverData"; export { renderToStaticMarkup } from "react-dom/server.browser"; export { createElement } from "react";`,
      resolveDir: fileURLToPath(new URL("..", import.meta.url)),
      loader: "tsx",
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

const kFiles = [
  { path: "SKILL.md", sha256: "a".repeat(64), size: 120, mimeType: "text/markdown" },
  { path: "notes/guide.md", sha256: "b".repeat(64), size: 30, mimeType: "text/markdown" },
];

function plan(status, extra = {}) {
  return {
    publicationTarget: "new",
    instruction: "",
    planId: "p1",
    skillId: "s1",
    versionId: "v1",
    contentHash: "c".repeat(64),
    archiveSha256: "d".repeat(64),
    metadata: { name: "<i>分镜</i>助手", description: "", license: "MIT", sourceUrl: "", versionLabel: "1.0.0", requirements: [] },
    files: kFiles,
    status,
    createdAt: "2026-12-17T00:00:00Z",
    ...extra,
  };
}

function render(p) {
  // A card's steps are writes of the page's data layer, which it is mounted in.
  return m.renderToStaticMarkup(m.createElement(m.ServerDataProvider, null, m.createElement(m.PublishPlanCard, { plan: p })));
}

// The buttons of the markup by their text, each with whether it is disabled.
function buttons(html) {
  const out = {};
  for (const [, attrs, text] of html.matchAll(/<button([^>]*)>([^<]*)<\/button>/g)) out[text] = /disabled=""/.test(attrs);
  return out;
}

test("each plan status offers only its own step, confirmations first", () => {
  const preview = {
    author: "作者<b>甲</b>",
    submissionId: "sub-1",
    revision: 3,
    previewDigest: "pd-3",
    files: [kFiles[0]],
    metadata: plan("").metadata,
    warnings: ["<script>x</script>提示"],
  };
  const cases = [
    ["awaiting_upload_confirmation", {}, { 上传: true }],
    ["uploading", { submissionId: "sub-1" }, { 上传: true, 刷新预览与状态: false }],
    ["needs_preview", { submissionId: "sub-1" }, { 刷新预览与状态: false }],
    ["awaiting_submit_confirmation", { submissionId: "sub-1", preview }, { 刷新预览与状态: false, 提交审核: true }],
    ["submitted", { submissionId: "sub-1", preview }, { 刷新预览与状态: false }],
  ];
  for (const [status, extra, want] of cases) {
    const html = render(plan(status, extra));
    assert.deepEqual(buttons(html), want, status);
    assert.match(html, new RegExp(`data-status="${status}"`));
    assert.match(html, /<code data-testid="archive-digest">d{64}<\/code>/, status);
  }
});

test("the plan shows the archive's files, or the preview's once verified, as text", () => {
  const before = render(plan("awaiting_upload_confirmation"));
  assert.match(before, /notes\/guide\.md/);
  assert.match(before, /&lt;i&gt;分镜&lt;\/i&gt;助手/);
  assert.match(before, /待确认上传/);
  const verified = render(
    plan("awaiting_submit_confirmation", {
      submissionId: "sub-1",
      preview: { author: "作者<b>甲</b>", submissionId: "sub-1", revision: 3, previewDigest: "pd-3", files: [kFiles[0]], metadata: plan("").metadata, warnings: ["<script>x</script>提示"] },
    }),
  );
  assert.doesNotMatch(verified, /notes\/guide\.md/);
  assert.match(verified, /第 3 版/);
  assert.match(verified, /作者&lt;b&gt;甲&lt;\/b&gt;/);
  assert.match(verified, /&lt;script&gt;x&lt;\/script&gt;提示/);
  assert.doesNotMatch(verified, /<script>/);
});

test("review reasons and market statuses read as words", () => {
  const rejected = render(plan("rejected", { submissionId: "sub-1", reviewReason: "缺少示例" }));
  assert.match(rejected, /未通过/);
  assert.match(rejected, /审核意见：缺少示例/);
  assert.equal(m.statusText("something_new"), "something_new");
  assert.equal(m.statusText("in_review"), "审核中");
});

// The creation runs of a canvas in the page: one tab takes a run's lease,
// a second tab is refused, says when the lease ends and takes the run by
// itself once the first releases it; a
// prepared submission is approved and executed from the page, becomes the
// run's task and shows the image the task made, on a stored channel, on
// the user's own channel and on the user's logical model.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createCipheriv, randomBytes } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { boardPictures, canvasWith, kPlanAnswer, mediaStepIs, openRunsPanel, saveLogicalModels, startPlannedRun, stepButton } from "./creation_road.mjs";
import { kDramaImageProfile, kDramaTextProfile, startFakeDramaModel } from "./fake_drama_model.mjs";
import { startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const r = await harness.api("PUT", "/zadavu-projects/runs", {
    project: { id: "runs", revision: 0, title: "创作画布", nodes: [], connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
});

const openPanel = (page) => openRunsPanel(page, shared.harness, "runs");

async function openRun(panel, id) {
  await panel.locator(`li[data-run-id="${id}"]`).getByRole("button").click();
  await panel.getByTestId("creation-run").waitFor();
}

test("a run's lease is held by one tab at a time and passes on after a release", async () => {
  const created = await shared.harness.api("POST", "/creation-runs", { clientKey: "page-run", zadavuId: "runs" });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const id = created.body.data.run.id;

  // A write without a body is refused before the run service sees it.
  const bare = await shared.harness.api("POST", `/creation-runs/${id}/claim`);
  assert.equal(bare.status, 400, JSON.stringify(bare.body));

  const a = await newPage(shared.browser, shared.harness);
  const first = await openPanel(a);
  await openRun(first, id);
  await first.getByTestId("lease").getByText("执行权：无人持有").waitFor();
  await first.getByRole("button", { name: "接管" }).click();
  await first.getByTestId("lease").getByText("执行权：当前页面").waitFor();
  let run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
  assert.equal(run.executionEpoch, 1);
  assert.match(run.executionOwner, /^tab-/);
  const ownerA = run.executionOwner;

  const b = await newPage(shared.browser, shared.harness);
  const second = await openPanel(b);
  await openRun(second, id);
  await second.getByTestId("lease").getByText("执行权：其他会话").waitFor();
  await second.getByRole("button", { name: "接管" }).click();
  await second.getByRole("alert").getByText("当前执行权仍由其他会话持有，过期或释放后才能接管").waitFor();
  run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
  assert.equal(run.executionOwner, ownerA);
  const ends = await b.evaluate((at) => new Date(Date.parse(at)).toLocaleTimeString("zh-CN", { hour12: false }), run.leaseExpiresAt);
  await second
    .getByTestId("take-over")
    .getByText(`执行权仍由其他会话持有（程序重启前关闭的窗口也算在内），将于 ${ends} 到期；到期后本页面会自动接管`)
    .waitFor();

  // Released there and read again here, the run passes to the tab that
  // asked for it without another press.
  await first.getByRole("button", { name: "释放" }).click();
  await first.getByRole("button", { name: "接管" }).waitFor();
  await second.getByRole("button", { name: "刷新" }).click();
  await second.getByTestId("lease").getByText("执行权：当前页面").waitFor();
  assert.equal(await second.getByTestId("take-over").count(), 0);
  run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
  assert.equal(run.executionEpoch, 2);
  assert.notEqual(run.executionOwner, ownerA);

  // A reload keeps the tab's owner, so the lease is still this page's.
  await b.reload();
  await b.getByTestId("revision").waitFor();
  await b.getByRole("button", { name: "智能创作" }).click();
  const again = b.getByRole("region", { name: "智能创作" });
  await openRun(again, id);
  await again.getByTestId("lease").getByText("执行权：当前页面").waitFor();
  await again.getByRole("button", { name: "释放" }).click();
  await again.getByRole("button", { name: "接管" }).waitFor();
});

// A secret sealed as the workspace seals its settings: AES-256-GCM under
// the folder's settings key, "enc:v1:" and the nonce, text and tag in
// base64. The key is made as the program makes it when the folder has none.
function sealSetting(folder, secret) {
  const keyFile = join(folder, ".settings-key");
  if (!existsSync(keyFile)) writeFileSync(keyFile, randomBytes(32), { mode: 0o600, flag: "wx" });
  const nonce = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", readFileSync(keyFile), nonce);
  const text = Buffer.concat([cipher.update(secret, "utf8"), cipher.final()]);
  return "enc:v1:" + Buffer.concat([nonce, text, cipher.getAuthTag()]).toString("base64");
}

// A stored channel of the catalogue on the fake provider, written into the
// workspace file beside the running program: creation tasks run only on
// stored channels, which no route of the local program makes.
function dbOf(dataDir) {
  const db = execFileSync("find", [dataDir, "-name", "vexilane.db"], { encoding: "utf8" }).trim().split("\n")[0];
  assert.ok(db, "no workspace file");
  return db;
}

function storeChannel(dataDir, baseUrl) {
  const db = dbOf(dataDir);
  const key = sealSetting(dirname(db), "sk-creation");
  const now = "2026-12-16 00:00:00+00:00";
  const config = JSON.stringify({
    version: 1,
    image: { size: { parameter: "aspect_ratio", values: ["16:9"], default: "16:9" }, maxOutputs: 1 },
  });
  const sql = [
    `INSERT INTO model_channels (id, user_id, scope, enabled, name, base_url, api_key, secret_key, api_format, concurrency_limit, models_json, retired_models_json, headers_json, created_at, updated_at) VALUES ('ch1', '', 'system', 1, '创作渠道', '${baseUrl}', '${key}', '', 'openai', 0, '["fake-image"]', '', '', '${now}', '${now}');`,
    `INSERT INTO channel_models (id, channel_id, model_key, provider_model_key, display_name, icon, capability, protocol, enabled, capability_config_json, capability_version, created_at, updated_at) VALUES ('cm1', 'ch1', 'fake-image', 'fake-image', 'Fake Image', '', 'image', 'openai-image', 1, '${config}', 1, '${now}', '${now}');`,
  ].join("\n");
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, sql]);
}

test("a second tab approves and executes a prepared submission once the first releases the lease", async () => {
  const fake = await startFakeProvider(png(64, 64));
  try {
    storeChannel(shared.harness.dataDir, fake.url);
    const created = await shared.harness.api("POST", "/creation-runs", { clientKey: "exec-run", zadavuId: "runs" });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const id = created.body.data.run.id;
    const base = `/creation-runs/${id}`;
    const setup = { owner: "setup", executionEpoch: 1 };
    assert.equal((await shared.harness.api("POST", `${base}/claim`, { owner: "setup" })).status, 200);
    const approved = await shared.harness.api("POST", `${base}/proposal-approve`, {
      ...setup,
      revision: 2,
      proposalVersion: 1,
      ops: [{ type: "add_node", id: "n2", nodeType: "image", metadata: { prompt: "雨夜", model: "fake-image" } }],
    });
    assert.equal(approved.status, 200, JSON.stringify(approved.body));
    const prepared = await shared.harness.api("POST", `${base}/submissions/prepare`, {
      ...setup,
      itemKey: "shot-1",
      proposalVersion: 1,
      request: {
        projectId: "runs",
        type: "zadavu_image",
        prompt: "雨夜",
        model: "fake-image",
        input: { mode: "image", prompt: "雨夜", nodeId: "n2", config: { channelId: "ch1", model: "fake-image" } },
      },
    });
    assert.equal(prepared.status, 200, JSON.stringify(prepared.body));
    assert.equal((await shared.harness.api("POST", `${base}/release`, setup)).status, 200);

    // Tab 1 holds the lease; tab 2 is refused until tab 1 releases it.
    const first = await openPanel(await newPage(shared.browser, shared.harness));
    await openRun(first, id);
    await first.getByRole("button", { name: "接管" }).click();
    await first.getByTestId("lease").getByText("执行权：当前页面").waitFor();
    const page = await newPage(shared.browser, shared.harness);
    const panel = await openPanel(page);
    await openRun(panel, id);
    const item = panel.getByTestId("creation-submission");
    await item.getByTestId("submission-state").getByText("待批准").waitFor();
    await panel.getByRole("button", { name: "接管" }).click();
    await panel.getByRole("alert").getByText("当前执行权仍由其他会话持有，过期或释放后才能接管").waitFor();
    assert.ok(await item.getByRole("button", { name: "批准" }).isDisabled());
    await first.getByRole("button", { name: "释放" }).click();
    await first.getByRole("button", { name: "接管" }).waitFor();
    await panel.getByRole("button", { name: "刷新" }).click();
    await panel.getByTestId("lease").getByText("执行权：当前页面").waitFor();
    await item.getByRole("button", { name: "批准" }).click();
    await item.getByTestId("submission-state").getByText("已批准").waitFor();
    await item.getByRole("button", { name: "执行" }).click();
    await item.getByTestId("submission-state").getByText("已执行").waitFor();
    // The executed submission shows its task's status as the task road
    // reports it.
    await item.getByTestId("submission-task").waitFor();
    const detail = (await shared.harness.api("GET", base)).body.data;
    assert.equal(detail.submissions.length, 1);
    const task = (await shared.harness.api("GET", `/tasks/${detail.submissions[0].taskId}`)).body.data;
    assert.equal(task.creationSubmissionId, detail.submissions[0].id);
    assert.equal(task.type, "zadavu_image");
    assert.equal(task.projectId, "runs");
    // The task runs on the stored channel its submission was admitted on,
    // with the built-in OpenAI Images client, and ends done with the fake
    // provider's image, which the panel shows.
    await item.getByTestId("submission-task").and(page.locator(":not([data-status=queued]):not([data-status=running])")).waitFor();
    const ended = (await shared.harness.api("GET", `/tasks/${task.id}`)).body.data;
    assert.equal(ended.status, "succeeded", JSON.stringify(ended));
    await item.locator('[data-testid="submission-task"][data-status="succeeded"]').getByText("已完成").waitFor();
    const image = item.getByTestId("submission-image");
    await image.waitFor();
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await image.elementHandle());
    assert.deepEqual(await image.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [64, 64]);
    assert.equal(fake.count("/v1/images/generations"), 1);
    const sent = JSON.parse(fake.state.requests.find((r) => r.path === "/v1/images/generations").body);
    assert.equal(sent.model, "fake-image");
    assert.equal(sent.prompt, "雨夜");
  } finally {
    fake.close();
  }
});

// What a local user has: a channel of their own configuration, and a
// logical model whose route runs on another of their channels. Each item is
// planned and prepared through the API (the panel cannot yet start a run),
// then approved and executed in the page, where its image is shown; the
// provider sees each channel's own key once.
test("items on the user's own channel and logical model are approved, executed and shown in the page", async () => {
  const fake = await startFakeProvider(png(48, 32));
  try {
    const profile = {
      model: "fake-image",
      displayName: "Fake Image",
      capability: "image",
      capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9"], default: "16:9" }, maxOutputs: 1 } },
    };
    const channel = (id, key) => ({ id, name: id, baseUrl: fake.url, apiKey: key, apiFormat: "openai", models: ["fake-image"], modelProfiles: [profile] });
    const read = await shared.harness.api("GET", "/workspace/model-config");
    const saved = await shared.harness.api("PUT", "/workspace/model-config", {
      expectedRevision: read.body.data.revision,
      config: {
        channels: [channel("my-images", "sk-mine"), channel("routed-images", "sk-routed")],
        logicalModels: [
          { id: "lm-shot", name: "镜头图", capability: "image", routes: [{ channelId: "routed-images", model: "fake-image" }] },
        ],
      },
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));

    const items = [
      { key: "own-run", node: "own", model: "fake-image", config: { channelId: "my-images", model: "fake-image" }, bearer: "Bearer sk-mine" },
      { key: "logical-run", node: "logical", model: "lm-shot", logicalModelId: "lm-shot", config: { model: "lm-shot" }, bearer: "Bearer sk-routed" },
    ];
    const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    for (const [i, it] of items.entries()) {
      const created = await shared.harness.api("POST", "/creation-runs", { clientKey: it.key, zadavuId: "runs" });
      assert.equal(created.status, 200, JSON.stringify(created.body));
      const id = created.body.data.run.id;
      const base = `/creation-runs/${id}`;
      const setup = { owner: "setup", executionEpoch: 1 };
      assert.equal((await shared.harness.api("POST", `${base}/claim`, { owner: "setup" })).status, 200);
      const approved = await shared.harness.api("POST", `${base}/proposal-approve`, {
        ...setup,
        revision: 2,
        proposalVersion: 1,
        ops: [{ type: "add_node", id: it.node, nodeType: "image", metadata: { prompt: "晨雾码头", model: it.model } }],
      });
      assert.equal(approved.status, 200, JSON.stringify(approved.body));
      const prepared = await shared.harness.api("POST", `${base}/submissions/prepare`, {
        ...setup,
        itemKey: `shot-${it.node}`,
        proposalVersion: 1,
        request: {
          projectId: "runs",
          type: "zadavu_image",
          prompt: "晨雾码头",
          model: it.model,
          ...(it.logicalModelId ? { logicalModelId: it.logicalModelId } : {}),
          input: { mode: "image", prompt: "晨雾码头", nodeId: it.node, config: it.config },
        },
      });
      assert.equal(prepared.status, 200, JSON.stringify(prepared.body));
      assert.equal((await shared.harness.api("POST", `${base}/release`, setup)).status, 200);

      const panel = await openPanel(page);
      await openRun(panel, id);
      await panel.getByRole("button", { name: "接管" }).click();
      await panel.getByTestId("lease").getByText("执行权：当前页面").waitFor();
      const item = panel.getByTestId("creation-submission");
      await item.getByTestId("submission-state").getByText("待批准").waitFor();
      await item.getByRole("button", { name: "批准" }).click();
      await item.getByTestId("submission-state").getByText("已批准").waitFor();
      await item.getByRole("button", { name: "执行" }).click();
      await item.getByTestId("submission-state").getByText("已执行").waitFor();
      await item.locator('[data-testid="submission-task"][data-status="succeeded"]').getByText("已完成").waitFor();
      const image = item.getByTestId("submission-image");
      await image.waitFor();
      await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await image.elementHandle());
      assert.deepEqual(await image.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [48, 32]);
      assert.equal(await panel.getByRole("alert").count(), 0);
      await page.screenshot({ path: join(tmpdir(), `zx-creation-${it.node}.png`) });

      const detail = (await shared.harness.api("GET", base)).body.data;
      const task = (await shared.harness.api("GET", `/tasks/${detail.submissions[0].taskId}`)).body.data;
      assert.equal(task.status, "succeeded", JSON.stringify(task));
      assert.equal(task.creationSubmissionId, detail.submissions[0].id);
      const posts = fake.state.requests.filter((r) => r.path === "/v1/images/generations");
      assert.equal(posts.length, i + 1);
      assert.equal(posts[i].headers.authorization, it.bearer);
      assert.equal(JSON.parse(posts[i].body).prompt, "晨雾码头");
      await panel.getByRole("button", { name: "释放" }).click();
      await panel.getByRole("button", { name: "接管" }).waitFor();
      await panel.getByRole("button", { name: "关闭" }).click();
    }
  } finally {
    fake.close();
  }
});

// ---- A run started, planned and carried out from the page

test("a run made in the page on logical models is planned, approved, written onto its canvas, its pictures made and written, and completed", async () => {
  const fake = await startFakeDramaModel();
  try {
    await saveLogicalModels(shared.harness, fake.url, kDramaTextProfile, kDramaImageProfile);
    await canvasWith(shared.harness, "studio", [
      { id: "mine", type: "text", title: "我的笔记", position: { x: 0, y: 0 }, width: 340, height: 240, metadata: { content: "原有内容", status: "idle" } },
    ]);
    const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    const panel = await openRunsPanel(page, shared.harness, "studio");
    const runBox = panel.getByTestId("creation-run");

    // Planned on the logical text model, the pictures to be made on the
    // logical image model.
    fake.answerOnce("text", () => kPlanAnswer);
    const id = await startPlannedRun(panel, "雨夜里旧书店的一场相遇，两张关键画面");
    const ops = panel.getByRole("list", { name: "方案操作" });
    assert.deepEqual(await ops.locator("li").allTextContents(), [
      "新增文本节点「故事梗概」：雨夜，林夏撑着红伞走进旧书店，遇见了陈默。",
      "新增文本节点「角色」：林夏：旧书店店主；陈默：落魄作家。",
      "新增图片节点「镜头一：雨夜街角」：雨夜街角，红伞，霓虹倒影",
      "新增图片节点「镜头二：旧书店」：暖黄台灯下的旧书店，高书架",
      "连接「故事梗概」→「镜头一：雨夜街角」",
      "连接「故事梗概」→「镜头二：旧书店」",
    ]);
    const [planned] = fake.requestsFor("text");
    assert.ok(planned.prompt.includes("【创作要求】\n雨夜里旧书店的一场相遇，两张关键画面"), planned.prompt);
    await page.screenshot({ path: join(tmpdir(), "zx-creation-proposal.png") });

    // A second tab may not take the run while this one holds it.
    const other = await newPage(shared.browser, shared.harness);
    const second = await openRunsPanel(other, shared.harness, "studio");
    await openRun(second, id);
    await second.getByTestId("lease").getByText("执行权：其他会话").waitFor();
    await second.getByRole("button", { name: "接管" }).click();
    await second.getByRole("alert").getByText("当前执行权仍由其他会话持有，过期或释放后才能接管").waitFor();
    await other.context().close();

    // A lease that lapsed (given back here from outside, as a lapse leaves
    // it) refuses the next step in the run's words; taken over again, the
    // step goes through.
    let run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
    assert.equal((await shared.harness.api("POST", `/creation-runs/${id}/release`, { owner: run.executionOwner, executionEpoch: run.executionEpoch })).status, 200);
    await stepButton(panel, "批准方案").click();
    await panel.getByRole("alert").getByText("执行控制权已过期，请在当前页面重新接管").waitFor();
    await panel.getByRole("button", { name: "接管" }).click();
    await runBox.getByTestId("lease").getByText("执行权：当前页面").waitFor();
    await stepButton(panel, "批准方案").click();
    await stepButton(panel, "写入画布").click();
    await mediaStepIs(panel, "prepare");

    // The four approved nodes and their two links are on the canvas,
    // beside what it held; the board follows the committed revision.
    let canvas = (await shared.harness.api("GET", "/zadavu-projects/studio")).body.data.project;
    assert.equal(canvas.nodes.length, 5);
    assert.equal(canvas.connections.length, 2);
    await page.getByTestId("revision").getByText(`版本 ${canvas.revision}`).waitFor();
    const added = canvas.nodes.filter((n) => n.id !== "mine");
    assert.deepEqual(added.map((n) => [n.type, n.title]), [
      ["text", "故事梗概"],
      ["text", "角色"],
      ["image", "镜头一：雨夜街角"],
      ["image", "镜头二：旧书店"],
    ]);
    assert.ok(added.every((n) => n.position.x > 340), JSON.stringify(added.map((n) => n.position)));
    assert.equal(canvas.nodes.find((n) => n.id === "mine").metadata.content, "原有内容");

    // The two pictures prepared, approved together, executed and made.
    await stepButton(panel, "准备生成图片").click();
    const pictures = panel.locator('[data-testid="creation-submission"][data-item-key^="image-"]');
    await pictures.nth(1).waitFor();
    assert.deepEqual(await pictures.getByTestId("submission-state").allTextContents(), ["待批准", "待批准"]);
    await stepButton(panel, "批准全部图片").click();
    await mediaStepIs(panel, "execute");
    assert.deepEqual(await pictures.getByTestId("submission-state").allTextContents(), ["已批准", "已批准"]);
    await stepButton(panel, "执行全部图片").click();
    await stepButton(panel, "写入结果").waitFor();
    assert.deepEqual(await pictures.getByTestId("submission-state").allTextContents(), ["已执行", "已执行"]);
    await page.screenshot({ path: join(tmpdir(), "zx-creation-made.png") });
    await stepButton(panel, "写入结果").click();
    await stepButton(panel, "完成创作").waitFor();

    canvas = (await shared.harness.api("GET", "/zadavu-projects/studio")).body.data.project;
    await page.getByTestId("revision").getByText(`版本 ${canvas.revision}`).waitFor();
    await boardPictures(page, canvas);
    const detail = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data;
    for (const n of canvas.nodes.filter((x) => x.type === "image")) {
      const sub = detail.submissions.find((s) => s.itemKey.endsWith(n.id));
      const task = (await shared.harness.api("GET", `/tasks/${sub.taskId}`)).body.data;
      assert.equal(task.status, "succeeded");
      assert.equal(task.creationSubmissionId, sub.id);
      assert.equal(n.metadata.taskId, task.id);
      assert.equal(n.metadata.status, "success");
      assert.equal(n.metadata.storageKey, `resource:${task.outputs[0].resourceId}`);
      assert.equal(n.metadata.content, `/api/resources/${task.outputs[0].resourceId}/file`);
      assert.deepEqual([n.metadata.naturalWidth, n.metadata.naturalHeight], [64, 64]);
    }
    const images = fake.requestsFor("image");
    assert.deepEqual(images.map((r) => r.prompt).sort(), ["暖黄台灯下的旧书店，高书架", "雨夜街角，红伞，霓虹倒影"]);

    await stepButton(panel, "完成创作").click();
    await panel.getByText("创作已完成").waitFor();
    await runBox.getByTestId("lease").getByText("执行权：无人持有").waitFor();
    run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
    assert.equal(run.status, "completed");
    assert.equal(run.leaseExpiresAt, undefined);
    assert.equal(detail.submissions.length, 3);
    assert.ok(detail.submissions.every((s) => s.taskId && s.approvedAt && !s.revokedAt));
    // Quoted on the logical models themselves.
    assert.deepEqual(detail.submissions.map((s) => [s.itemKey.split("-")[0], s.execution.model]), [
      ["plan", "lm-plan"],
      ["image", "lm-pic"],
      ["image", "lm-pic"],
    ]);
    assert.equal(await panel.getByRole("alert").count(), 0);
    await page.screenshot({ path: join(tmpdir(), "zx-creation-completed.png") });
    await page.context().close();
  } finally {
    await fake.close();
  }
});

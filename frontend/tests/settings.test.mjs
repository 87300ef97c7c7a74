// The settings area against the real program: a channel configured from an
// empty workspace with a fake OpenAI-style provider on loopback, its key
// never shown back to the page; two windows saving from one revision; a
// prompt template refused and reset; the environment check and the
// diagnostic bundle.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startFakeProvider } from "./fake_provider.mjs";
import { channelForm, channelRow, kMarker, newPage, png, recordTraffic, sharedHarness, until } from "./harness.mjs";

const kCanary = "sk-canary-7f3a";
const shots = process.env.ZOLVEX_SCREENSHOTS ?? mkdtempSync(join(tmpdir(), "zx-settings-"));

let fake;
const shared = sharedHarness({ before, after }, async () => {
  fake = await startFakeProvider(png(64, 64));
});
after(() => fake?.close());

async function storedChannel(id) {
  const r = await shared.harness.api("GET", "/workspace/model-config");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data.config.channels.find((c) => c.id === id || c.name === id);
}

test("a channel set up from an empty workspace serves a generation and its key never comes back", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const traffic = recordTraffic(page);
  await page.goto(`${shared.harness.url}/`);
  await page.getByRole("link", { name: "设置" }).click();
  await page.getByRole("table", { name: "渠道列表" }).waitFor();
  assert.equal(await channelRow(page, "Fake").count(), 0);

  await page.getByRole("button", { name: "添加渠道" }).click();
  await channelForm(page).getByLabel("名称").fill("Fake");
  await channelForm(page).getByLabel("接口地址").fill(fake.url);
  await channelForm(page).getByLabel("API Key").fill(kCanary);
  // The route says where the list will be read from.
  await channelForm(page).getByTestId("catalog-url").getByText(`${fake.url}/models`).waitFor();
  await channelForm(page).getByRole("button", { name: "获取模型列表" }).click();
  const catalog = channelForm(page).getByRole("list", { name: "模型列表" });
  await catalog.getByText("fake-text", { exact: true }).waitFor();
  await catalog.getByText("fake-image", { exact: true }).waitFor();
  const listed = fake.state.requests.filter((r) => r.method === "GET" && r.path === "/v1/models");
  assert.equal(listed.length, 1);
  assert.equal(listed[0].authorization, `Bearer ${kCanary}`);

  await catalog.getByRole("button", { name: "选用 fake-image" }).click();
  await channelForm(page).getByLabel("fake-image 的类型").selectOption("image");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });
  await channelRow(page, "Fake").getByText("fake-image").waitFor();

  await page.reload();
  const row = channelRow(page, "Fake");
  await row.waitFor();
  assert.equal(await row.getByTestId("key-state").textContent(), "已设置");
  await row.getByRole("button", { name: "编辑" }).click();
  assert.equal(await channelForm(page).getByLabel("API Key").inputValue(), kMarker);
  assert.equal(await channelForm(page).getByLabel("名称").inputValue(), "Fake");
  assert.equal(await channelForm(page).getByLabel("接口地址").inputValue(), fake.url);
  assert.equal(await channelForm(page).getByLabel("fake-image 的类型").inputValue(), "image");
  // The kept key lists the models again, from the channel's own address
  // only: pointed elsewhere the form sends none, the route adds none and
  // refuses to ask without one.
  await channelForm(page).getByRole("button", { name: "获取模型列表" }).click();
  await channelForm(page).getByRole("status").getByText("找到 2 个模型").waitFor();
  const again = fake.state.requests.filter((r) => r.method === "GET" && r.path === "/v1/models");
  assert.equal(again.length, 2);
  assert.equal(again[1].authorization, `Bearer ${kCanary}`);
  const elsewhere = await startFakeProvider(png(8, 8));
  try {
    await channelForm(page).getByLabel("接口地址").fill(elsewhere.url);
    await channelForm(page).getByRole("button", { name: "获取模型列表" }).click();
    await channelForm(page).getByRole("alert").getByText("请填写 API Key").waitFor();
    assert.equal(elsewhere.state.requests.length, 0);
  } finally {
    await elsewhere.close();
  }
  await channelForm(page).getByLabel("接口地址").fill(fake.url);

  // The key is stored (the plain read, too, shows only its marker), and
  // nothing the page holds or received has it.
  const stored = await storedChannel("Fake");
  assert.equal(stored.apiKey, kMarker);
  assert.deepEqual(stored.models, ["fake-image"]);
  assert.ok(!(await page.content()).includes(kCanary), "the key is in the DOM");
  const kept = await page.evaluate(() => JSON.stringify([{ ...localStorage }, { ...sessionStorage }]));
  assert.ok(!kept.includes(kCanary), `the key is in storage: ${kept}`);
  for (const { text: body } of await traffic.answers()) assert.ok(!body.includes(kCanary), `an answer carries the key: ${body.slice(0, 200)}`);

  // Saving again without touching the key keeps it.
  await channelForm(page).getByLabel("名称").fill("Fake");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });
  assert.equal((await storedChannel("Fake")).apiKey, kMarker);

  // A generation from a canvas node with the model chosen here.
  const id = "settings-gen";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: {} }], connections: [] },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  await page.goto(`${shared.harness.url}/canvas/${id}`);
  await page.locator('.react-flow__node[data-id="n1"] .zx-node-title').click();
  const panel = page.getByRole("region", { name: "生成面板" });
  await panel.getByLabel("模型").selectOption({ label: "fake-image · Fake" });
  await panel.getByLabel("提示词").fill("一只红狐狸");
  await panel.getByRole("button", { name: "生成" }).click();
  await page.locator('.react-flow__node[data-id="n1"] img').waitFor({ timeout: 60000 });
  const sent = fake.state.requests.find((r) => r.path === "/v1/images/generations");
  assert.equal(JSON.parse(sent.body).model, "fake-image");
  assert.equal(sent.authorization, `Bearer ${kCanary}`);

  // The header reaches the workspace's tasks, and a reload stays there.
  await page.getByRole("link", { name: "任务", exact: true }).click();
  const tasksPage = page.getByRole("region", { name: "任务" });
  const done = tasksPage.locator(".zx-task", { hasText: "一只红狐狸" });
  await done.getByTestId("task-status").getByText("已完成").waitFor({ timeout: 60000 });
  await page.reload();
  await done.getByTestId("task-status").getByText("已完成").waitFor();
  await done.getByRole("link", { name: "打开画布" }).click();
  await page.locator('.react-flow__node[data-id="n1"] img').waitFor();
});

test("of two windows saving from one revision the second is refused and keeps its change to show", async () => {
  const one = await newPage(shared.browser, shared.harness);
  const two = await newPage(shared.browser, shared.harness);
  for (const page of [one, two]) {
    await page.goto(`${shared.harness.url}/settings/providers`);
    await channelRow(page, "Fake").getByRole("button", { name: "编辑" }).click();
  }
  await channelForm(one).getByLabel("名称").fill("Fake 甲");
  await channelForm(one).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(one).waitFor({ state: "detached" });

  await channelForm(two).getByLabel("名称").fill("Fake 乙");
  await channelForm(two).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(two).getByRole("alert").getByText("本地模型配置已被其他写入更新").waitFor();
  // The first save is what is stored and what the list now shows; the
  // second is still in its form, not merged.
  await channelRow(two, "Fake 甲").waitFor();
  assert.equal(await channelForm(two).getByLabel("名称").inputValue(), "Fake 乙");
  const stored = await storedChannel("Fake 甲");
  assert.ok(stored, "the first save is lost");
  assert.equal(stored.apiKey, kMarker);

  // Saved again on purpose, over what is stored now.
  await channelForm(two).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(two).waitFor({ state: "detached" });
  await channelRow(two, "Fake 乙").waitFor();
  assert.equal((await storedChannel("Fake 乙")).apiKey, kMarker);
});

test("a channel is disabled and removed from the list", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  const row = channelRow(page, "Fake 乙");
  await row.getByRole("button", { name: "停用" }).click();
  await row.getByText("已停用").waitFor();
  assert.equal((await storedChannel("Fake 乙")).enabled, false);
  await row.getByRole("button", { name: "删除" }).click();
  await row.getByRole("button", { name: "确认删除" }).click();
  await row.waitFor({ state: "detached" });
  assert.equal(await storedChannel("Fake 乙"), undefined);
});

// A provider that lists bare ids, as the public OpenAI list does: a model
// the program knows takes its kind and its document when it is picked;
// only an unknown one is asked about.
test("known models picked from a bare list are not asked what they are", async () => {
  const listed = fake.state.models;
  fake.state.models = ["gpt-image-1", "sora-2", "gpt-4o-mini-tts", "house-model-7"];
  try {
    const page = await newPage(shared.browser, shared.harness);
    await page.goto(`${shared.harness.url}/settings/providers`);
    await page.getByRole("button", { name: "添加渠道" }).click();
    const form = channelForm(page);
    await form.getByLabel("名称").fill("Bare");
    await form.getByLabel("接口地址").fill(fake.url);
    await form.getByLabel("API Key").fill("sk-bare");
    await form.getByRole("button", { name: "获取模型列表" }).click();
    const catalog = form.getByRole("list", { name: "模型列表" });
    for (const id of fake.state.models) await catalog.getByRole("button", { name: `选用 ${id}` }).click();
    await form.getByRole("group", { name: "house-model-7 是什么模型" }).waitFor();
    for (const [id, kind] of [
      ["gpt-image-1", "image"],
      ["sora-2", "video"],
      ["gpt-4o-mini-tts", "audio"],
    ]) {
      assert.equal(await form.getByLabel(`${id} 的类型`).inputValue(), kind, id);
      assert.equal(await form.getByRole("group", { name: `${id} 是什么模型` }).count(), 0, id);
    }
    // The picked image model shows the sizes it will have.
    await form.getByRole("button", { name: "设置 gpt-image-1" }).click();
    const doc = form.getByLabel("gpt-image-1 的能力配置");
    await page.waitForFunction((el) => el.value.includes('"1024x1024"'), await doc.elementHandle());
    await form.getByRole("button", { name: "保存渠道" }).click();
    await form.waitFor({ state: "detached" });
    const stored = await storedChannel("Bare");
    const profile = (id) => stored.modelProfiles.find((p) => p.model === id);
    assert.equal(profile("gpt-image-1").capability, "image");
    assert.ok(profile("gpt-image-1").capabilityConfig.image.size.values.includes("1024x1024"));
    assert.equal(profile("sora-2").capability, "video");
    assert.ok(profile("sora-2").capabilityConfig.video, JSON.stringify(profile("sora-2")));
    assert.equal(profile("gpt-4o-mini-tts").capability, "audio");
    assert.equal(profile("house-model-7").capability, undefined);
    await page.close();
  } finally {
    fake.state.models = listed;
  }
});

// A typed document the program cannot use is refused at its field in the
// program's words, and nothing is saved; it is never stored as the
// family's defaults instead.
test("a capability document the program cannot use is refused at its field and nothing is saved", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  const before = await storedChannel("Bare");
  assert.ok(before, "the channel of the test before is missing");
  await channelRow(page, "Bare").getByRole("button", { name: "编辑" }).click();
  const form = channelForm(page);
  await form.getByRole("button", { name: "设置 gpt-image-1" }).click();
  const field = form.getByLabel("gpt-image-1 的能力配置");
  for (const [typed, refusal] of [
    ['{"version":1,"image":{"maxOutputs":0}}', "单次图片数量必须在 1-100 之间"],
    ['{"version":9,"image":{"maxOutputs":2}}', "能力配置版本仅支持 1"],
  ]) {
    await field.fill(typed);
    await form.getByRole("button", { name: "保存渠道" }).click();
    await form.getByTestId("config-error").getByText(refusal, { exact: true }).waitFor();
    await form.getByRole("alert").getByText("模型设置未通过校验，渠道未保存").waitFor();
    assert.equal(await field.inputValue(), typed, "the form keeps what was typed");
    assert.deepEqual(await storedChannel("Bare"), before, typed);
  }
  await page.close();
});

test("the channel form's buttons stay where they are while the model list's address is asked for", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  await page.getByRole("button", { name: "添加渠道" }).click();
  const form = channelForm(page);
  const places = async () =>
    Promise.all(["获取模型列表", "保存渠道"].map(async (name) => (await form.getByRole("button", { name }).boundingBox()).y));
  const before = await places();
  await form.getByLabel("接口地址").fill(fake.url);
  await form.getByTestId("catalog-url").getByText(`${fake.url}/models`).waitFor();
  assert.deepEqual(await places(), before);
  await form.getByLabel("接口地址").fill("");
  await form.getByTestId("catalog-url").getByText(`${fake.url}/models`).waitFor({ state: "detached" });
  assert.deepEqual(await places(), before);
  await page.close();
});

test("the managed channel's key and its mark survive saves of the page", async () => {
  const read = await shared.harness.api("GET", "/workspace/model-config");
  const planted = await shared.harness.api("PUT", "/workspace/model-config", {
    expectedRevision: read.body.data.revision,
    config: {
      channels: [
        { id: "zolvex", name: "Zolvex", apiKey: "managed-canary-9c1" },
        {
          id: "c9",
          name: "Own",
          baseUrl: fake.url,
          apiKey: "sk-own-c9",
          apiFormat: "openai",
          interfaceType: "chat",
          headers: [{ name: "X-Org", value: "org-secret-c9" }],
          models: ["m1"],
          modelProfiles: [{ model: "m1", capability: "image", capabilityConfig: { version: 1 }, pricing: "1 元" }],
        },
      ],
    },
  });
  assert.equal(planted.status, 200, JSON.stringify(planted.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  await channelRow(page, "Own").getByRole("button", { name: "停用" }).click();
  await channelRow(page, "Own").getByText("已停用").waitFor();
  const managed = channelRow(page, "Zolvex");
  assert.equal(await managed.getByTestId("key-state").textContent(), "已设置");
  await managed.getByRole("button", { name: "编辑" }).click();
  assert.equal(await channelForm(page).getByLabel("API Key").inputValue(), kMarker);
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });

  // An edit of the form keeps what the form does not show.
  await channelRow(page, "Own").getByRole("button", { name: "编辑" }).click();
  await channelForm(page).getByLabel("名称").fill("Own 2");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });

  const stored = (await shared.harness.api("GET", "/workspace/model-config")).body.data.config;
  const byId = Object.fromEntries(stored.channels.map((c) => [c.id, c]));
  assert.equal(byId.c9.name, "Own 2");
  assert.equal(byId.c9.enabled, false);
  // The plain read shows the key and the header's value as their markers.
  assert.equal(byId.c9.apiKey, kMarker);
  assert.equal(byId.c9.interfaceType, "chat");
  assert.deepEqual(byId.c9.headers, [{ name: "X-Org", value: kMarker }]);
  // The model's document was saved as the capability check completes the
  // partial one written, and kept as it is by the page's saves after.
  const completed = await shared.harness.api("POST", "/workspace/model-config/capability", {
    capability: "image",
    model: "m1",
    baseUrl: fake.url,
    channelId: "c9",
    capabilityConfig: { version: 1 },
  });
  assert.equal(completed.status, 200, JSON.stringify(completed.body));
  assert.ok(completed.body.data.capabilityConfig.image, JSON.stringify(completed.body));
  assert.deepEqual(byId.c9.modelProfiles, [
    { model: "m1", capability: "image", capabilityConfig: completed.body.data.capabilityConfig, pricing: "1 元" },
  ]);
  // The plain read hides the managed key too; it is still there when the
  // masked read says so.
  assert.equal(byId.zolvex.hasApiKey, true);
  const masked = (await shared.harness.api("GET", "/settings/model-config")).body.data.config;
  assert.equal(masked.channels.find((c) => c.id === "zolvex").hasApiKey, true);
  assert.ok(!(await page.content()).includes("managed-canary-9c1"));
  for (const secret of ["sk-own-c9", "org-secret-c9"]) assert.ok(!(await page.content()).includes(secret), secret);
});

test("a template with an unknown placeholder is refused at its field and the default comes back", async () => {
  const listed = await shared.harness.api("GET", "/settings/prompt-templates");
  const pref = listed.body.data.preferences.find((p) => p.template?.content);
  assert.ok(pref, JSON.stringify(listed.body).slice(0, 300));
  const op = pref.definition.operation;
  const builtin = pref.template.content;

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/prompts`);
  const editor = page.locator(`form[data-operation="${op}"]`);
  const field = editor.getByLabel("模板内容");
  assert.equal(await field.inputValue(), builtin);

  await field.fill("只写 {{nope}} 的要点");
  await editor.getByRole("button", { name: "保存" }).click();
  await editor.getByRole("alert").getByText("模板包含不支持的变量：{{nope}}").waitFor();
  assert.equal(await field.inputValue(), "只写 {{nope}} 的要点");

  await field.fill("只写要点");
  await editor.getByRole("button", { name: "保存" }).click();
  await editor.getByRole("status").getByText("已保存").waitFor();
  await page.reload();
  assert.equal(await page.locator(`form[data-operation="${op}"]`).getByLabel("模板内容").inputValue(), "只写要点");

  await page.locator(`form[data-operation="${op}"]`).getByRole("button", { name: "恢复默认" }).click();
  await page.locator(`form[data-operation="${op}"]`).getByRole("status").getByText("已恢复默认模板").waitFor();
  assert.equal(await page.locator(`form[data-operation="${op}"]`).getByLabel("模板内容").inputValue(), builtin);
  const after = await shared.harness.api("GET", "/settings/prompt-templates");
  assert.equal(after.body.data.preferences.find((p) => p.definition.operation === op).customization, undefined);
});

test("after a refused template, 恢复默认 puts the default back in the box", async () => {
  const listed = await shared.harness.api("GET", "/settings/prompt-templates");
  const pref = listed.body.data.preferences.find((p) => p.template?.content && !p.customization?.content);
  assert.ok(pref, JSON.stringify(listed.body).slice(0, 300));
  const op = pref.definition.operation;
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/prompts`);
  const editor = page.locator(`form[data-operation="${op}"]`);
  const field = editor.getByLabel("模板内容");
  await field.fill("坏的 {{nope}} 模板");
  await editor.getByRole("button", { name: "保存" }).click();
  await editor.getByRole("alert").getByText("模板包含不支持的变量：{{nope}}").waitFor();
  await editor.getByRole("button", { name: "恢复默认" }).click();
  await editor.getByRole("status").getByText("已恢复默认模板").waitFor();
  assert.equal(await field.inputValue(), pref.template.content);
  assert.equal(await editor.getByRole("combobox").inputValue(), "inherit");
  await page.screenshot({ path: join(shots, "settings-template-reset.png"), fullPage: false });
});

test("each prompt form shows the output contract the server holds the answer to", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/prompts`);
  // A JSON operation's contract opens with its schema's line; a text
  // operation's says it has none.
  const cases = [
    { op: "storyboard_plan", head: "服务端固定 JSON Schema storyboard-plan/v3（不可由运营模板或用户定制覆盖）：\n{" },
    { op: "skill_draft", head: "服务端固定 JSON Schema skill-draft/v1（不可由运营模板或用户定制覆盖）：\n{", tail: "只输出一个 JSON 对象，不要输出 markdown 代码块或其他文字。" },
    { op: "storyboard_first_frame", head: "当前操作输出普通文本提示词，没有 JSON Schema。" },
  ];
  for (const c of cases) {
    const shown = page.locator(`form[data-operation="${c.op}"]`).getByTestId("output-contract");
    await shown.waitFor();
    const words = await shown.textContent();
    assert.ok(words.startsWith(c.head), `${c.op}: ${words.slice(0, 120)}`);
    if (c.tail) assert.ok(words.trimEnd().endsWith(c.tail), `${c.op}: ${words.slice(-120)}`);
  }
  await page.locator('form[data-operation="storyboard_plan"]').getByTestId("output-contract").scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shots, "settings-template-contract.png"), fullPage: false });
});

test("a text model on an interface no text task can run on is refused at its field", async () => {
  const put = async (profile, channel = {}) => {
    const read = await shared.harness.api("GET", "/workspace/model-config");
    return shared.harness.api("PUT", "/workspace/model-config", {
      expectedRevision: read.body.data.revision,
      config: {
        ...read.body.data.config,
        channels: [
          { id: "text-check", name: "文本渠道", baseUrl: fake.url, apiKey: "sk-t", apiFormat: "openai", models: ["chat-x"], ...channel, modelProfiles: [{ model: "chat-x", capability: "text", ...profile }] },
        ],
      },
    });
  };
  // The shipped wire forms, under every name the system gives them, pass.
  for (const protocol of ["", "chat-completion", "openai-response", "responses", "claude-api", "anthropic-messages", "gemini-generate-content"]) {
    const r = await put(protocol ? { protocol } : {});
    assert.equal(r.status, 200, `${protocol}: ${JSON.stringify(r.body)}`);
  }
  // The last of them stays stored: a model the assistant speaks Gemini to
  // runs text tasks in its channel's own form, as before a profile's
  // interface reached them.
  const canvas = "text-interface-board";
  assert.equal((await shared.harness.api("PUT", `/zadavu-projects/${canvas}`, { project: { id: canvas, revision: 0, title: "文本", nodes: [], connections: [] } })).status, 200);
  const chats = fake.count("/v1/chat/completions");
  const created = await shared.harness.api("POST", "/tasks", {
    projectId: canvas,
    type: "zadavu_text",
    prompt: "写一句话",
    model: "chat-x",
    input: { mode: "text", prompt: "写一句话", config: { model: "chat-x", channelId: "text-check", apiFormat: "openai" }, metadata: { clientOperationId: "op-text-interface", source: "zadavu" } },
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const ended = async () => {
    const t = (await shared.harness.api("GET", `/tasks/${created.body.data.id}`)).body.data;
    return ["succeeded", "failed", "cancelled"].includes(t?.status) ? `${t.status} ${t.error ?? ""}`.trim() : "";
  };
  assert.equal(await until(ended, "succeeded"), "succeeded");
  assert.equal(fake.count("/v1/chat/completions"), chats + 1);

  const refusals = [
    { profile: { protocol: "no-such-text" }, channel: {}, field: "channels.0.modelProfiles.0.protocol", named: "no-such-text" },
    { profile: { protocol: "minimax-video" }, channel: {}, field: "channels.0.modelProfiles.0.protocol", named: "minimax-video" },
    { profile: {}, channel: { interfaceType: "novita-video" }, field: "channels.0.interfaceType", named: "novita-video" },
  ];
  for (const c of refusals) {
    const before = (await shared.harness.api("GET", "/workspace/model-config")).body.data.revision;
    const r = await put(c.profile, c.channel);
    assert.equal(r.status, 400, JSON.stringify(r.body));
    assert.equal(r.body.details?.field, c.field, JSON.stringify(r.body));
    assert.equal(r.body.msg, `渠道“文本渠道”的文本模型 chat-x：接口类型 ${c.named} 未安装，文本任务无法使用；请改用渠道默认接口或已安装的文本接口`);
    assert.equal((await shared.harness.api("GET", "/workspace/model-config")).body.data.revision, before);
  }

  // In the page: a text model added to a channel of a video interface is
  // refused at the channel's interface, and saved once that is cleared.
  const read = await shared.harness.api("GET", "/workspace/model-config");
  const stored = await shared.harness.api("PUT", "/workspace/model-config", {
    expectedRevision: read.body.data.revision,
    config: {
      ...read.body.data.config,
      channels: [{ id: "vid-ch", name: "视频渠道", baseUrl: fake.url, apiKey: "sk-v", apiFormat: "openai", interfaceType: "novita-video", models: ["vid-1"], modelProfiles: [{ model: "vid-1", capability: "video" }] }],
    },
  });
  assert.equal(stored.status, 200, JSON.stringify(stored.body));
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/providers`);
  await channelRow(page, "视频渠道").getByRole("button", { name: "编辑" }).click();
  const form = channelForm(page);
  assert.equal(await form.getByLabel("渠道接口类型").inputValue(), "novita-video");
  await form.getByLabel("手动添加模型").fill("chat-x");
  await form.getByRole("button", { name: "添加", exact: true }).click();
  await form.getByLabel("chat-x 的类型").selectOption("text");
  await form.getByRole("button", { name: "保存渠道" }).click();
  const said = "渠道“视频渠道”的文本模型 chat-x：接口类型 novita-video 未安装，文本任务无法使用；请改用渠道默认接口或已安装的文本接口";
  await form.getByTestId("interface-error").getByText(said).waitFor();
  await page.screenshot({ path: join(shots, "settings-text-interface-refused.png"), fullPage: true });
  assert.deepEqual((await storedChannel("vid-ch")).models, ["vid-1"]);
  await form.getByLabel("渠道接口类型").selectOption("");
  await form.getByTestId("interface-error").waitFor({ state: "detached" });
  await form.getByRole("button", { name: "保存渠道" }).click();
  await form.waitFor({ state: "detached" });
  const saved = await storedChannel("vid-ch");
  assert.deepEqual(saved.models, ["vid-1", "chat-x"]);
  assert.equal(saved.interfaceType, undefined);

  // A model sent to a video interface and then made a text model is
  // refused at its own interface.
  await channelRow(page, "视频渠道").getByRole("button", { name: "编辑" }).click();
  await form.getByLabel("手动添加模型").fill("chat-y");
  await form.getByRole("button", { name: "添加", exact: true }).click();
  await form.getByLabel("chat-y 的类型").selectOption("video");
  await form.getByLabel("chat-y 的接口").selectOption("novita-video");
  await form.getByLabel("chat-y 的类型").selectOption("text");
  await form.getByRole("button", { name: "保存渠道" }).click();
  const row = form.locator('li[data-model="chat-y"]');
  await row.getByTestId("protocol-error").getByText("渠道“视频渠道”的文本模型 chat-y：接口类型 novita-video 未安装，文本任务无法使用；请改用渠道默认接口或已安装的文本接口").waitFor();
  await page.screenshot({ path: join(shots, "settings-text-model-interface-refused.png"), fullPage: true });
  assert.deepEqual((await storedChannel("vid-ch")).models, ["vid-1", "chat-x"]);
  await form.getByLabel("chat-y 的接口").selectOption("");
  await row.getByTestId("protocol-error").waitFor({ state: "detached" });
  await form.getByRole("button", { name: "保存渠道" }).click();
  await form.waitFor({ state: "detached" });
  assert.deepEqual((await storedChannel("vid-ch")).models, ["vid-1", "chat-x", "chat-y"]);
});

test("a style profile is created, used and deleted", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/styles`);
  const create = page.getByRole("form", { name: "新建风格" });
  // A refusal keeps what was typed.
  await create.getByLabel("风格提示词").fill("水墨，留白");
  await create.getByRole("button", { name: "创建风格" }).click();
  await create.getByRole("alert").waitFor();
  assert.equal(await create.getByLabel("风格提示词").inputValue(), "水墨，留白");

  await create.getByLabel("名称").fill("水墨");
  await create.getByRole("button", { name: "创建风格" }).click();
  const item = page.getByRole("list", { name: "风格列表" }).locator("li", { hasText: "水墨" });
  await item.waitFor();
  await item.getByRole("button", { name: "使用" }).click();
  await page.getByRole("status").getByText("已使用「水墨」").waitFor();
  const profiles = (await shared.harness.api("GET", "/style-profiles")).body.data.profiles;
  assert.equal(profiles.length, 1);
  assert.ok(profiles[0].lastUsedAt, JSON.stringify(profiles[0]));
  await item.getByRole("button", { name: "删除" }).click();
  await item.waitFor({ state: "detached" });
  // Said where it stays, though the row is gone.
  await page.getByRole("status").getByText("已删除「水墨」").waitFor();
  await page.screenshot({ path: join(shots, "settings-style-deleted.png") });
  assert.equal((await shared.harness.api("GET", "/style-profiles")).body.data.profiles.length, 0);
});

test("storage, the environment check's findings and the diagnostic bundle", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/settings/system`);
  await page.getByTestId("storage-usage").getByText("单画布上限").waitFor();
  await page.getByRole("button", { name: "清理播放缓存" }).click();
  await page.getByRole("status").getByText(/已清理播放缓存/).waitFor();

  await page.getByRole("button", { name: "环境检查" }).click();
  const findings = page.getByRole("list", { name: "检查结果" }).locator("li");
  await findings.first().waitFor();
  const report = (await shared.harness.api("POST", "/diagnostics/environment", {})).body.data;
  assert.ok(report.checks.length > 0);
  assert.equal(await findings.count(), report.checks.length);
  for (const c of report.checks) {
    await page.getByRole("list", { name: "检查结果" }).getByText(c.title, { exact: true }).first().waitFor();
  }

  await page.getByLabel("问题描述（可选）").fill("生成卡住");
  await page.getByRole("button", { name: "预览诊断包" }).click();
  const preview = page.getByTestId("bundle-preview");
  await preview.getByText("taskCount").waitFor();

  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "导出诊断包" }).click();
  const file = await download;
  const shown = page.getByTestId("bundle");
  await shown.waitFor();
  const name = file.suggestedFilename();
  assert.match(name, /\.zip$/);
  const bytes = readFileSync(await file.path());
  // A ZIP archive, whose name and size the page shows.
  assert.equal(bytes.subarray(0, 4).toString("latin1"), "PK\u0003\u0004");
  const text = await shown.textContent();
  assert.ok(text.includes(name), text);
  assert.ok(text.includes(formatBytes(bytes.length)), `${text} against ${bytes.length} bytes`);
});

test("a bundle request the route refuses shows its text and keeps the description", async () => {
  const page = await newPage(shared.browser, shared.harness);
  // A window the bundle service does not take: the end before the start.
  await page.route("**/api/diagnostics/export", (route) =>
    route.continue({ postData: JSON.stringify({ from: "2026-12-02T00:00:00Z", to: "2026-12-01T00:00:00Z" }) }),
  );
  const refused = await shared.harness.api("POST", "/diagnostics/export", { from: "2026-12-02T00:00:00Z", to: "2026-12-01T00:00:00Z" });
  assert.notEqual(refused.status, 200);
  await page.goto(`${shared.harness.url}/settings/system`);
  await page.getByLabel("问题描述（可选）").fill("导出失败");
  await page.getByRole("button", { name: "导出诊断包" }).click();
  await page.getByRole("alert").getByText(refused.body.msg).waitFor();
  assert.equal(await page.getByLabel("问题描述（可选）").inputValue(), "导出失败");
  assert.equal(await page.getByTestId("bundle").count(), 0);
});

// The page's own figure of a size, as it words it.
function formatBytes(n) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

test("a model configuration damaged past its backup is refused in words and a channel saved from the page starts it anew", async () => {
  const file = join(shared.harness.dataDir, "local-model-config.json");
  const damaged = '{"channels": [oops';
  writeFileSync(file, damaged);
  rmSync(`${file}.bak`, { force: true });
  const read = await shared.harness.api("GET", "/settings/model-config");
  assert.equal(read.status, 409, JSON.stringify(read.body));
  assert.equal(read.body.reason, "provider_config_corrupt");

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/`);
  await page.getByRole("link", { name: "设置" }).click();
  await page.getByText("本地模型配置损坏且无可用备份。原文件已保留，不会被删除").waitFor();
  await page.getByRole("button", { name: "添加渠道" }).click();
  await channelForm(page).getByLabel("名称").fill("Anew");
  await channelForm(page).getByLabel("接口地址").fill(fake.url);
  await channelForm(page).getByLabel("API Key").fill("sk-anew");
  await channelForm(page).getByRole("button", { name: "保存渠道" }).click();
  await channelForm(page).waitFor({ state: "detached" });
  await channelRow(page, "Anew").waitFor();
  assert.equal(await page.getByText("本地模型配置损坏").count(), 0);
  assert.equal(await page.getByTestId("config-revision").textContent(), "配置版本 1");
  // The damaged file is kept aside, byte for byte.
  const copies = readdirSync(shared.harness.dataDir).filter((n) => n.startsWith("local-model-config.json.corrupt."));
  assert.equal(copies.length, 1);
  assert.equal(readFileSync(join(shared.harness.dataDir, copies[0]), "utf8"), damaged);
  await page.context().close();
});

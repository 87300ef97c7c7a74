// The creation conversations beside the canvas: each "发送" starts a task
// of the chosen mode and model whose answer lands in its own message
// (text, then a picture seen across a reload, then a text that refers to
// it, with the earlier turns in its prompt); a result that finished before
// its message named the task is written by the page's own attach, once;
// messages are kept over a reload, a stale save keeps its draft, and a
// deleted conversation leaves.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeMedia, startMediaProvider } from "./fake_media_provider.mjs";
import { gate, kFakeTextProfile, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { kTokenHeader, newPage, png, sharedHarness, until } from "./harness.mjs";

const kImageProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["1:1", "16:9"], default: "1:1" }, maxOutputs: 1 } },
};

// A video model of the media fake, from text alone.
const kVideoProfile = {
  model: "fake-video",
  displayName: "Fake Video",
  capability: "video",
  capabilityConfig: {
    version: 1,
    video: {
      operations: ["text_to_video"],
      defaultOperation: "text_to_video",
      references: { minImages: 0, maxImages: 0, maxVideos: 0, maxAudios: 0 },
      duration: { selection: "enum", values: [5], default: 5 },
      ratios: ["16:9"],
      defaultRatio: "16:9",
    },
  },
};

const dir = mkdtempSync(join(tmpdir(), "zx-conversation-"));
after(() => rmSync(dir, { recursive: true, force: true }));

let fake;
let clips;
const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const r = await harness.api("PUT", "/zadavu-projects/conv", {
    project: { id: "conv", revision: 0, title: "对话画布", nodes: [], connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  fake = await startFakeProvider(png(64, 64));
  clips = await startMediaProvider(makeMedia(dir));
  await saveFakeChannel(harness, fake, [kFakeTextProfile, kImageProfile]);
  const read = await harness.api("GET", "/workspace/model-config");
  const config = read.body.data.config;
  config.channels.push({ id: "clips", name: "Clips", baseUrl: clips.url, apiKey: "sk-clips", apiFormat: "openai", models: ["fake-video"], modelProfiles: [kVideoProfile] });
  const saved = await harness.api("PUT", "/workspace/model-config", { expectedRevision: read.body.data.revision, config });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});
after(() => {
  fake?.close();
  clips?.close();
});

const api = (method, path, body) => shared.harness.api(method, path, body);
const stored = async (id) => (await api("GET", `/creation-conversations/${id}`)).body.data;

async function openPanel(page) {
  await page.goto(shared.harness.url + "/canvas/conv");
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "创作对话" }).click();
  return page.getByRole("region", { name: "创作对话" });
}

async function openConversation(page, id, title = "新创作") {
  const panel = await openPanel(page);
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: title }).click();
  await panel.getByTestId("conversation").waitFor();
  return panel;
}

// Makes a conversation with "新建对话" and gives its id: the entry the panel
// then has open (its button pressed), which need not be the list's first
// while an earlier conversation's write moves that one up.
async function newConversation(panel) {
  const entries = panel.locator("li[data-conversation-id]");
  const ids = () => entries.evaluateAll((els) => els.map((e) => e.dataset.conversationId));
  const before = await ids();
  await panel.getByRole("button", { name: "新建对话" }).click();
  await panel.getByTestId("conversation").waitFor();
  const opened = panel.locator('li[data-conversation-id]:has(button[aria-pressed="true"])');
  for (let i = 0; i < 100; i++) {
    const id = (await opened.count()) === 1 ? await opened.getAttribute("data-conversation-id") : null;
    if (id && !before.includes(id)) return id;
    await new Promise((done) => setTimeout(done, 100));
  }
  throw new Error(`no new conversation opened; entries ${JSON.stringify(await ids())}`);
}

const turns = (panel) => panel.getByTestId("conversation-message");
const texts = (panel) => turns(panel).evaluateAll((els) => els.map((e) => e.querySelector(".zx-conversation-text")?.textContent ?? ""));

async function send(panel, text, mode = "文本") {
  await panel.getByLabel("生成方式").selectOption({ label: mode });
  await panel.getByLabel("输入消息").fill(text);
  await panel.getByRole("button", { name: "发送" }).click();
}

// The assistant message `n` (0 first) once it holds its answer.
async function answered(panel, n, timeout = 30000) {
  const m = panel.locator('[data-testid="conversation-message"][data-role="assistant"]').nth(n);
  await m.and(panel.locator('[data-status="done"]')).waitFor({ timeout });
  return m;
}

// The requests of the fake after the first `from`, to `path`.
const requestsTo = (path, from = 0) => fake.state.requests.slice(from).filter((r) => r.method === "POST" && r.path === path);

// The prompt a chat request carried.
const promptOf = (r) => JSON.parse(r.body).messages.map((m) => (typeof m.content === "string" ? m.content : "")).join("\n");

test("three turns each land in their message; the third carries the earlier ones, and a reload during the picture shows it come", async () => {
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  let panel = await openPanel(page);
  const id = await newConversation(panel);
  const from = fake.state.requests.length;

  fake.state.textChunks = ["雨夜，", "街灯一盏盏亮起，", "她撑着红伞走进旧书店。"];
  await send(panel, "写一个雨夜开场");
  const first = await answered(panel, 0);
  await first.getByText("雨夜，街灯一盏盏亮起，她撑着红伞走进旧书店。").waitFor();
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "");

  // The picture is held at the provider: its message shows the task's
  // progress, also after a reload, until the picture comes.
  const held = gate();
  fake.state.imageGate = held;
  await send(panel, "画出这个开场", "图片");
  await until(() => requestsTo("/v1/images/generations", from).length, 1);
  await panel.getByTestId("turn-progress").waitFor();
  await page.reload();
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "创作对话" }).click();
  panel = page.getByRole("region", { name: "创作对话" });
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "新创作" }).click();
  const progress = panel.getByTestId("turn-progress");
  await progress.getByText(/生成中|排队中/).waitFor();
  await page.screenshot({ path: join(tmpdir(), "zx-conversation-progress.png") });
  fake.state.imageGate = null;
  held.open();
  const second = await answered(panel, 1);
  await second.getByText("图片已生成").waitFor();
  const picture = second.getByAltText("生成结果");
  await picture.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth === 64, await picture.elementHandle());

  fake.state.textChunks = ["红伞下，", "她回头望向橱窗里的灯。", ""];
  await send(panel, "给刚才那张图片写一句旁白");
  const third = await answered(panel, 2);
  await third.getByText("红伞下，她回头望向橱窗里的灯。").waitFor();
  await page.screenshot({ path: join(tmpdir(), "zx-conversation-turns.png") });

  // The third prompt holds the earlier turns, in order, then its own words.
  const chats = requestsTo("/v1/chat/completions", from);
  assert.equal(chats.length, 2);
  assert.equal(promptOf(chats[0]), "写一个雨夜开场");
  const third_prompt = promptOf(chats[1]);
  const order = ["用户：写一个雨夜开场", "助手：雨夜，街灯一盏盏亮起，她撑着红伞走进旧书店。", "用户：画出这个开场", "助手：图片已生成", "给刚才那张图片写一句旁白"].map((s) =>
    third_prompt.indexOf(s),
  );
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), third_prompt);
  const images = requestsTo("/v1/images/generations", from);
  assert.equal(images.length, 1);
  assert.ok(JSON.parse(images[0].body).prompt.startsWith("画出这个开场"), images[0].body);

  // Each answer is in its own message, named by its task, once.
  const doc = (await stored(id)).document;
  assert.deepEqual(
    doc.messages.map((m) => [m.role, m.mode, m.status ?? ""]),
    [
      ["user", "text", ""],
      ["assistant", "text", "done"],
      ["user", "image", ""],
      ["assistant", "image", "done"],
      ["user", "text", ""],
      ["assistant", "text", "done"],
    ],
  );
  for (const m of doc.messages.filter((x) => x.role === "assistant")) {
    assert.equal(m.taskIds.length, 1);
    assert.deepEqual(m.generationEffectKeys, [`attach-message:${m.taskIds[0]}:${m.id}:0`]);
    const task = (await api("GET", `/tasks/${m.taskIds[0]}`)).body.data;
    const meta = JSON.parse(task.inputJson).metadata;
    assert.deepEqual([meta.source, meta.conversationId, meta.messageId], ["create-page", id, m.id]);
    assert.equal(task.projectId, "conv");
  }
  assert.equal(doc.messages[3].resultUrls.length, 1);
  assert.deepEqual(await texts(panel), ["写一个雨夜开场", "雨夜，街灯一盏盏亮起，她撑着红伞走进旧书店。", "画出这个开场", "图片已生成", "给刚才那张图片写一句旁白", "红伞下，她回头望向橱窗里的灯。"]);
  await page.context().close();
});

test("a video turn lands its clip in its message", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page);
  const id = await newConversation(panel);
  await send(panel, "让红伞在雨中慢慢旋转", "视频");
  // A clip is polled at the video road's own pace.
  const m = await answered(panel, 0, 90000);
  await m.getByText("视频已生成").waitFor();
  const clip = m.getByTestId("conversation-video");
  await clip.waitFor();
  await page.waitForFunction((el) => el.readyState >= 1 && el.duration > 0, await clip.elementHandle());
  assert.equal(clips.state.creates.length, 1);
  assert.equal(clips.state.creates[0].fields.prompt, "让红伞在雨中慢慢旋转");
  const message = (await stored(id)).document.messages[1];
  assert.deepEqual([message.mode, message.status, message.resultUrls.length], ["video", "done", 1]);
  const task = (await api("GET", `/tasks/${message.taskIds[0]}`)).body.data;
  assert.equal(task.type, "zadavu_video");
  await page.context().close();
});

function dbOf(dataDir) {
  const db = execFileSync("find", [dataDir, "-name", "vexilane.db"], { encoding: "utf8" }).trim().split("\n")[0];
  assert.ok(db, "no workspace file");
  return db;
}

// How delivery's attach of the task's result into a message ended.
const attachEffect = (taskId) =>
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", dbOf(shared.harness.dataDir), `SELECT status || ' ' || reason FROM task_effects WHERE task_id = '${taskId}' AND kind = 'message_attach';`], {
    encoding: "utf8",
  }).trim();

test("a result that finished before its message named the task is written by the page, once", async () => {
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page);
  const id = await newConversation(panel);
  const from = fake.state.requests.length;

  // The save that names the task is held until the task has finished and
  // delivery's attach was refused, as when the result outruns that save.
  let named = null;
  let heldSaves = 0;
  const attaches = [];
  page.on("response", async (r) => {
    if (r.url().includes("/api/ops/conversation.message.attach")) attaches.push(await r.json());
  });
  await page.route(`**/api/creation-conversations/${id}`, async (route) => {
    const body = route.request().method() === "PUT" ? JSON.parse(route.request().postData()) : null;
    const task = body?.document.messages.find((m) => m.role === "assistant" && m.taskIds?.length)?.taskIds[0];
    if (task && !named) {
      named = task;
      heldSaves++;
      await until(async () => (await api("GET", `/tasks/${task}`)).body.data.resultState, "READY");
      await until(() => attachEffect(task), "refused message_task_mismatch");
    }
    await route.continue();
  });
  await send(panel, "画一把旧红伞", "图片");
  const m = await answered(panel, 0);
  await m.getByText("图片已生成").waitFor();
  const picture = m.getByAltText("生成结果");
  await picture.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth === 64, await picture.elementHandle());
  await page.screenshot({ path: join(tmpdir(), "zx-conversation-fallback.png") });

  assert.equal(heldSaves, 1);
  assert.equal(requestsTo("/v1/images/generations", from).length, 1);
  // The page's attach wrote it (no earlier write under the key), once.
  assert.equal(attaches.length, 1, JSON.stringify(attaches));
  assert.equal(attaches[0].data.replayed, false);
  assert.equal(attaches[0].data.result.bindingStatus, "bound");
  const message = (await stored(id)).document.messages[1];
  assert.deepEqual(message.taskIds, [named]);
  assert.deepEqual(message.generationEffectKeys, [`attach-message:${named}:${message.id}:0`]);
  assert.equal(message.resultUrls.length, 1);
  assert.equal(message.status, "done");
  await page.context().close();
});

// Waits up to ten seconds for an input to be emptied.
async function emptied(input) {
  for (let i = 0; i < 100 && (await input.inputValue()) !== ""; i++) {
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Waits for a user message to show in the list (the input box holds its
// text too while it is a draft).
const shown = (panel, text) =>
  panel.locator('[data-testid="conversation-message"][data-role="user"]').filter({ hasText: text }).first().waitFor();

test("a conversation's messages are kept over a reload, a stale save keeps its draft, and a deleted one leaves", async () => {
  fake.state.textChunks = ["好的，", "收到。", ""];
  const a = await newPage(shared.browser, shared.harness);
  let panel = await openPanel(a);
  const id = await newConversation(panel);
  assert.match(id, /^[A-Za-z0-9._:~-]{1,80}$/);

  await send(panel, "第一条：一个雨夜的开场");
  await answered(panel, 0);
  await send(panel, "第二条：换成清晨");
  await answered(panel, 1);
  await emptied(panel.getByLabel("输入消息"));
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "");

  await a.reload();
  await a.getByTestId("revision").waitFor();
  await a.getByRole("button", { name: "创作对话" }).click();
  panel = a.getByRole("region", { name: "创作对话" });
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "新创作" }).click();
  await shown(panel, "第二条：换成清晨");
  assert.deepEqual(await texts(panel), ["第一条：一个雨夜的开场", "好的，收到。", "第二条：换成清晨", "好的，收到。"]);
  let record = await stored(id);
  assert.deepEqual(
    record.document.messages.map((m) => [m.role, m.content]),
    [
      ["user", "第一条：一个雨夜的开场"],
      ["assistant", "好的，收到。"],
      ["user", "第二条：换成清晨"],
      ["assistant", "好的，收到。"],
    ],
  );

  // A second tab saves first; this tab's save is refused and its text stays.
  const b = await newPage(shared.browser, shared.harness);
  const other = await openConversation(b, id);
  await send(other, "另一个窗口先写的");
  await answered(other, 2);

  await send(panel, "我的草稿");
  const alert = panel.getByRole("alert");
  await alert.getByText("对话已更新，当前草稿未覆盖已保存内容").waitFor();
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "我的草稿");
  record = await stored(id);
  assert.equal(record.document.messages.length, 6);

  await alert.getByRole("button", { name: "重新载入" }).click();
  await shown(panel, "另一个窗口先写的");
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "我的草稿");
  await panel.getByRole("button", { name: "发送" }).click();
  await shown(panel, "我的草稿");
  await answered(panel, 3);

  // A save whose answer is lost on the way back: sent again, it is answered
  // from what the first one stored, and the message is there once, with one
  // answer.
  const chatsBefore = requestsTo("/v1/chat/completions").length;
  let lost = false;
  await a.route(`**/api/creation-conversations/${id}`, async (route) => {
    if (!lost && route.request().method() === "PUT") {
      lost = true;
      await route.fetch();
      await route.abort();
      return;
    }
    await route.continue();
  });
  const before = (await stored(id)).revision;
  await send(panel, "答复丢失的一条");
  await panel.getByRole("alert").getByText("无法连接本机服务，请稍后重试").waitFor();
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "答复丢失的一条");
  assert.equal((await stored(id)).revision, before + 1);
  await panel.getByRole("button", { name: "发送" }).click();
  await shown(panel, "答复丢失的一条");
  await answered(panel, 4);
  await emptied(panel.getByLabel("输入消息"));
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "");
  const replayed = (await stored(id)).document;
  assert.equal(replayed.messages.filter((m) => m.content === "答复丢失的一条").length, 1);
  assert.equal(requestsTo("/v1/chat/completions").length, chatsBefore + 1);
  await a.unrouteAll();

  // Renamed, then deleted: gone from the list, its id kept as a tombstone.
  await panel.getByLabel("对话标题").fill("雨夜");
  await panel.getByRole("button", { name: "重命名" }).click();
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "雨夜" }).waitFor();
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "删除" }).click();
  await panel.locator(`li[data-conversation-id="${id}"]`).waitFor({ state: "detached" });
  const list = (await api("GET", "/creation-conversations")).body.data;
  assert.ok(!list.conversations.some((c) => c.id === id));
  assert.ok(list.deletedIds.includes(id));
  await a.context().close();
  await b.context().close();
});

test("a result written into an assistant message shows as its stored image", async () => {
  const form = new FormData();
  form.append("file", new Blob([png(64, 64)], { type: "image/png" }), "result.png");
  const r = await fetch(shared.harness.url + "/api/resources", {
    method: "POST",
    headers: { [kTokenHeader]: shared.harness.token },
    body: form,
  });
  const resource = (await r.json()).data.resource;
  const saved = await api("PUT", "/creation-conversations/with-result", {
    expectedRevision: 0,
    document: {
      id: "with-result",
      title: "有结果",
      messages: [
        { id: "m1", role: "user", content: "画一张雨夜" },
        {
          id: "m2",
          role: "assistant",
          content: "图片已生成",
          status: "done",
          taskIds: ["t1"],
          resultUrls: [`/api/resources/${resource.id}/file`, "blob:http://x/1"],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  assert.deepEqual(saved.body.data.document.messages[1].resultUrls, [`/api/resources/${resource.id}/file`]);

  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page);
  await panel.getByRole("button", { name: "有结果" }).click();
  const image = panel.getByAltText("生成结果");
  await image.waitFor();
  await page.waitForFunction(() => {
    const img = document.querySelector("img.zx-conversation-result");
    return img && img.complete && img.naturalWidth === 64;
  });
  assert.deepEqual(await texts(panel), ["画一张雨夜", "图片已生成"]);
  await page.context().close();
});

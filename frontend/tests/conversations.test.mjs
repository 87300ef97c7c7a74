// The creation conversations beside the canvas: written, kept over a
// reload, refused over a newer save with the draft kept, and deleted.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { kTokenHeader, newPage, png, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const r = await harness.api("PUT", "/zadavu-projects/conv", {
    project: { id: "conv", revision: 0, title: "对话画布", nodes: [], connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
});

async function openPanel(page) {
  await page.goto(shared.harness.url + "/canvas/conv");
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "对话记录" }).click();
  return page.getByRole("region", { name: "对话记录" });
}

const messages = (panel) =>
  panel.getByTestId("conversation-message").evaluateAll((els) => els.map((e) => e.textContent));

// Waits up to ten seconds for an input to be emptied.
async function emptied(input) {
  for (let i = 0; i < 100 && (await input.inputValue()) !== ""; i++) {
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Waits for a message to show in the list (the input box holds its text
// too while it is a draft).
const shown = (panel, text, exact = false) =>
  panel.getByTestId("conversation-message").filter({ hasText: exact ? new RegExp(`^我${text}$`) : text }).first().waitFor();

async function send(panel, text) {
  await panel.getByLabel("输入消息").fill(text);
  await panel.getByRole("button", { name: "发送" }).click();
}

test("a conversation's messages are kept over a reload, a stale save keeps its draft, and a deleted one leaves", async () => {
  const a = await newPage(shared.browser, shared.harness);
  let panel = await openPanel(a);
  await panel.getByText("还没有对话").waitFor();
  await panel.getByRole("button", { name: "新建对话" }).click();
  const item = panel.locator("li[data-conversation-id]");
  await item.waitFor();
  const id = await item.getAttribute("data-conversation-id");
  assert.match(id, /^[A-Za-z0-9._:~-]{1,80}$/);

  await send(panel, "第一条：一个雨夜的开场");
  await shown(panel, "第一条：一个雨夜的开场");
  await send(panel, "第二条：换成清晨");
  await shown(panel, "第二条：换成清晨");
  await emptied(panel.getByLabel("输入消息"));
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "");

  await a.reload();
  await a.getByTestId("revision").waitFor();
  await a.getByRole("button", { name: "对话记录" }).click();
  panel = a.getByRole("region", { name: "对话记录" });
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "新创作" }).click();
  await shown(panel, "第二条：换成清晨");
  assert.deepEqual(await messages(panel), ["我第一条：一个雨夜的开场", "我第二条：换成清晨"]);
  const stored = (await shared.harness.api("GET", `/creation-conversations/${id}`)).body.data;
  assert.equal(stored.revision, 3);
  assert.deepEqual(
    stored.document.messages.map((m) => [m.role, m.content]),
    [
      ["user", "第一条：一个雨夜的开场"],
      ["user", "第二条：换成清晨"],
    ],
  );

  // A second tab saves first; this tab's save is refused and its text stays.
  const b = await newPage(shared.browser, shared.harness);
  const other = await openPanel(b);
  await other.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "新创作" }).click();
  await send(other, "另一个窗口先写的");
  await shown(other, "另一个窗口先写的");

  await send(panel, "我的草稿");
  const alert = panel.getByRole("alert");
  await alert.getByText("对话已更新，当前草稿未覆盖已保存内容").waitFor();
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "我的草稿");
  assert.equal((await shared.harness.api("GET", `/creation-conversations/${id}`)).body.data.revision, 4);

  await alert.getByRole("button", { name: "重新载入" }).click();
  await shown(panel, "另一个窗口先写的");
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "我的草稿");
  await panel.getByRole("button", { name: "发送" }).click();
  await shown(panel, "我的草稿", true);
  assert.equal((await shared.harness.api("GET", `/creation-conversations/${id}`)).body.data.revision, 5);

  // A save whose answer is lost on the way back: sent again, it is answered
  // from what the first one stored, and the message is there once.
  let lost = false;
  await a.route("**/api/creation-conversations/*", async (route) => {
    if (!lost && route.request().method() === "PUT") {
      lost = true;
      await route.fetch();
      await route.abort();
      return;
    }
    await route.continue();
  });
  await send(panel, "答复丢失的一条");
  await panel.getByRole("alert").getByText("无法连接本机服务，请稍后重试").waitFor();
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "答复丢失的一条");
  assert.equal((await shared.harness.api("GET", `/creation-conversations/${id}`)).body.data.revision, 6);
  await panel.getByRole("button", { name: "发送" }).click();
  await shown(panel, "答复丢失的一条");
  // The message shows before its save is answered; the box empties after.
  await emptied(panel.getByLabel("输入消息"));
  assert.equal(await panel.getByLabel("输入消息").inputValue(), "");
  const replayed = (await shared.harness.api("GET", `/creation-conversations/${id}`)).body.data;
  assert.equal(replayed.revision, 6);
  assert.equal(replayed.document.messages.filter((m) => m.content === "答复丢失的一条").length, 1);
  await a.unrouteAll();

  // Renamed, then deleted: gone from the list, its id kept as a tombstone.
  await panel.getByLabel("对话标题").fill("雨夜");
  await panel.getByRole("button", { name: "重命名" }).click();
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "雨夜" }).waitFor();
  await panel.locator(`li[data-conversation-id="${id}"]`).getByRole("button", { name: "删除" }).click();
  await panel.locator(`li[data-conversation-id="${id}"]`).waitFor({ state: "detached" });
  const list = (await shared.harness.api("GET", "/creation-conversations")).body.data;
  assert.deepEqual(list.conversations, []);
  assert.deepEqual(list.deletedIds, [id]);
  await b.reload();
  await b.getByRole("button", { name: "对话记录" }).click();
  await b.getByRole("region", { name: "对话记录" }).getByText("还没有对话").waitFor();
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
  const saved = await shared.harness.api("PUT", "/creation-conversations/with-result", {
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
  assert.deepEqual(await messages(panel), ["我画一张雨夜", "助手图片已生成"]);
});

// The built-in assistant as a user turns it on: the program runs with the
// agent host the build lays beside it and no launch file, a chat model
// (fake_model.mjs on loopback) is chosen on the settings page, the
// panel opens without an error, the second message reaches the model with
// the first, and after a reload and a restart of the host the turn list
// with its undo is still there.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { startWindowProxy } from "./assistant_window.mjs";
import { createCanvas as createFlowCanvas, moveA, stored as storedFlow } from "./assistant_flow.mjs";
import { startFakeModel } from "./fake_model.mjs";
import { newPage, programPath, sharedHarness, until } from "./harness.mjs";

const createCanvas = (id) => createFlowCanvas(id, shared.harness);
const stored = (id) => storedFlow(id, shared.harness);

const kRefused = "内置创作助手宿主拒绝了该请求";

let model = null;
let windowProxy = null;
const shared = sharedHarness(
  {
    before: (fn) =>
      before(async () => {
        model = await startFakeModel();
        await fn();
      }),
    after: (fn) =>
      after(async () => {
        await fn();
        await windowProxy?.close();
        await model?.close();
      }),
  },
  async ({ harness }) => {
    windowProxy = await startWindowProxy(harness);
  },
  // The program as the build lays it out, with the shipped agent host
  // beside it and no launch file in the data folder.
  () => {
    assert.ok(existsSync(join(dirname(programPath()), "agent-host", "server.mjs")), "no agent host beside the program");
    return {};
  },
);

async function openPanel(page, id) {
  await page.goto(windowProxy.url + `/canvas/${id}`);
  await page.getByRole("button", { name: "创作助手" }).click();
  const panel = page.getByRole("region", { name: "创作助手" });
  await panel.getByTestId("assistant-status").and(page.locator('[data-available="true"]')).waitFor({ timeout: 60000 });
  return panel;
}

async function ask(panel, words) {
  const before = await panel.getByTestId("assistant-turn").count();
  await panel.getByLabel("给助手的消息").fill(words);
  await panel.getByRole("button", { name: "发送" }).click();
  const turn = panel.getByTestId("assistant-turn").nth(before);
  await turn.and(panel.locator('[data-state="done"], [data-state="failed"]')).waitFor({ timeout: 60000 });
  return turn;
}

// A restart of the host through the page's own route.
async function restartHost() {
  const session = await fetch(windowProxy.url + "/api/assistant/ui-session", { method: "POST" }).then((r) => r.json());
  const r = await fetch(windowProxy.url + "/api/assistant/host/restart", {
    method: "POST",
    headers: { "X-Zolvex-Ui-Session": session.data.token },
  });
  assert.equal(r.status, 200, await r.text());
}

test("a chat model chosen in the settings turns the assistant on; its session remembers and survives a reload", async () => {
  const data = shared.harness.dataDir;
  assert.equal(existsSync(join(data, "agent_config.json")), false);
  // A channel with a text model, but no model chosen: the assistant is off.
  const read = await shared.harness.api("GET", "/workspace/model-config");
  const saved = await shared.harness.api("PUT", "/workspace/model-config", {
    expectedRevision: read.body.data.revision,
    config: {
      channels: [
        {
          id: "fake-chat",
          name: "假模型",
          baseUrl: model.url,
          apiKey: "sk-fake-chat",
          apiFormat: "openai",
          enabled: true,
          // Beside the text model: one without a profile and an image
          // model, neither of which the assistant can serve with.
          models: ["fake-assistant", "no-profile", "fake-image"],
          modelProfiles: [
            { model: "fake-assistant", capability: "text" },
            { model: "fake-image", capability: "image" },
          ],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const off = (await fetch(windowProxy.url + "/api/assistant/status").then((r) => r.json())).data;
  assert.deepEqual([off.available, off.reason], [false, "model_not_configured"]);

  const page = await newPage(shared.browser, shared.harness);
  await page.goto(windowProxy.url + "/settings/providers");
  const choice = page.getByLabel("创作助手模型", { exact: true });
  // Only what the assistant can serve with is offered.
  await choice.locator('option[value="fake-chat::fake-assistant"]').waitFor({ state: "attached" });
  assert.deepEqual(await choice.locator("option").evaluateAll((os) => os.map((o) => o.value)), ["", "fake-chat::fake-assistant"]);
  await choice.selectOption("fake-chat::fake-assistant");
  await page.getByText("已保存").waitFor();
  const chosen = (await shared.harness.api("GET", "/workspace/model-config")).body.data.config;
  assert.equal(chosen.assistantModel, "fake-chat::fake-assistant");

  await createCanvas("memo");
  const start = await stored("memo");
  let panel = await openPanel(page, "memo");
  assert.equal(await panel.getByText(kRefused).count(), 0);
  assert.equal(existsSync(join(data, "agent_config.json")), false);

  model.state.queue.push(moveA("memo", start.revision, { x: 500, y: 300 }), { text: "已把 A 挪到右边，暗号橙子记下了。" }, { text: "暗号是橙子。" });
  const first = await ask(panel, "把 A 挪到右边，暗号是橙子");
  assert.equal(await first.getAttribute("data-state"), "done", await first.textContent());
  const second = await ask(panel, "暗号是什么？");
  assert.equal(await second.getAttribute("data-state"), "done", await second.textContent());
  await second.getByTestId("assistant-answer").getByText("暗号是橙子。").waitFor();
  // The second message reached the model after the first turn's words.
  const heard = model.state.requests[2].messages.filter((m) => m.role === "user" || (m.role === "assistant" && typeof m.content === "string"));
  assert.deepEqual(
    heard.map((m) => [m.role, m.content]),
    [
      ["user", "把 A 挪到右边，暗号是橙子"],
      ["assistant", "已把 A 挪到右边，暗号橙子记下了。"],
      ["user", "暗号是什么？"],
    ],
  );
  const session = await panel.getByLabel("会话").inputValue();
  assert.match(session, /^durable:[0-9a-f-]{36}$/);
  const turnIds = await panel.getByTestId("assistant-turn").evaluateAll((els) => els.map((e) => e.getAttribute("data-turn-id")));
  assert.equal(turnIds.length, 2);

  // After a reload, and again after the host restarted, the same turns
  // come back from the host's history with their undo.
  for (const step of ["reload", "restart"]) {
    if (step === "restart") await restartHost();
    await page.reload();
    panel = await openPanel(page, "memo");
    assert.equal(await until(() => panel.getByLabel("会话").inputValue(), session), session, step);
    const turns = panel.getByTestId("assistant-turn");
    await turns.nth(1).waitFor();
    assert.deepEqual(await turns.evaluateAll((els) => els.map((e) => e.getAttribute("data-turn-id"))), turnIds, step);
    await turns.nth(0).getByText("把 A 挪到右边，暗号是橙子").waitFor();
    await turns.nth(1).getByTestId("assistant-answer").getByText("暗号是橙子。").waitFor();
    // The first turn moved A; the second only answered, so it offers no
    // undo (the ledger would refuse one).
    assert.equal(await turns.nth(0).getByRole("button", { name: "撤销这一轮" }).count(), 1, step);
    assert.equal(await turns.nth(1).getByRole("button", { name: "撤销这一轮" }).count(), 0, step);
    assert.equal(await panel.getByText(kRefused).count(), 0, step);
  }

  // The undo of the reloaded first turn puts A back.
  const reloaded = panel.locator(`[data-testid="assistant-turn"][data-turn-id="${turnIds[0]}"]`);
  await reloaded.getByRole("button", { name: "撤销这一轮" }).click();
  await reloaded.getByTestId("turn-undone").waitFor();
  assert.deepEqual((await stored("memo")).position, start.position);
  await page.context().close();
});

test("on a Claude channel the panel offers the assistant as on a chat channel, with no note that it only talks", async () => {
  const read = await shared.harness.api("GET", "/workspace/model-config");
  const saved = await shared.harness.api("PUT", "/workspace/model-config", {
    expectedRevision: read.body.data.revision,
    config: {
      assistantModel: "fake-chat::fake-assistant",
      channels: [
        {
          id: "fake-chat",
          name: "假模型",
          baseUrl: model.url,
          apiKey: "sk-fake-chat",
          apiFormat: "claude",
          enabled: true,
          models: ["fake-assistant"],
          modelProfiles: [{ model: "fake-assistant", capability: "text" }],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  await createCanvas("claude");
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "claude");
  await panel.getByRole("option", { name: "新对话" }).waitFor({ state: "attached" });
  await panel.locator("select[aria-label=会话]:not([disabled])").waitFor();
  assert.equal(await panel.getByText("助手暂时只能对话").count(), 0);
  await page.context().close();
});

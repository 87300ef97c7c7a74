// The built-in assistant end to end: the page's panel, the program's chat
// route and turn ledger, the agent host script and a fake OpenAI-style
// model on loopback. The model moves node A with one operation call; the
// turn lists it with its revision; undo puts A back; after a hand edit the
// undo of a later turn is refused; a model failing with 500 ends the turn
// with its error and the canvas stays.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startWindowProxy } from "./assistant_window.mjs";
import { startFakeModel } from "./fake_model.mjs";
import { newPage, sharedHarness } from "./harness.mjs";

const kHostScript = fileURLToPath(new URL("../../agent-host/server.mjs", import.meta.url));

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
  (root) => {
    const data = join(root, "data");
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(join(data, "agent_config.json"), JSON.stringify({ model: "", hostCommand: process.execPath, hostArgs: [kHostScript] }), {
      mode: 0o600,
    });
    return { env: { ZOLVEX_AGENT_BASE_URL: model.url, ZOLVEX_AGENT_API_KEY: "sk-fake-assistant", ZOLVEX_AGENT_MODEL: "fake-assistant" } };
  },
);

async function createCanvas(id) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [{ id: "a", type: "text", title: "A", position: { x: 40, y: 40 }, width: 340, height: 240, metadata: { content: "A" } }],
      connections: [],
    },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function stored(id) {
  const doc = (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;
  return { revision: doc.revision, position: doc.nodes.find((n) => n.id === "a").position };
}

const moveA = (zadavuId, expectedRevision, position) => ({
  call: { op: "zadavu.node.move", arguments: { zadavuId, expectedRevision, nodeId: "a", position } },
});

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

async function drag(page, locator, dx, dy) {
  const box = await locator.boundingBox();
  const from = { x: box.x + box.width / 2, y: box.y + 20 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + dx / 2, from.y + dy / 2, { steps: 5 });
  await page.mouse.move(from.x + dx, from.y + dy, { steps: 5 });
  await page.mouse.up();
}

test("the assistant moves A in a zadavu turn, undo puts it back, and a hand edit stops a later undo", async () => {
  await createCanvas("flow");
  const start = await stored("flow");
  model.state.queue.push(moveA("flow", start.revision, { x: 640, y: 320 }), { text: "已把 A 移到右边。" });
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "flow");
  await panel.getByLabel("助手权限").selectOption("zadavu");
  const turn = await ask(panel, "把 A 移到右边");
  assert.equal(await turn.getAttribute("data-state"), "done", await turn.textContent());
  const moved = await stored("flow");
  assert.deepEqual(moved.position, { x: 640, y: 320 });
  assert.equal(moved.revision, start.revision + 1);
  await turn.getByTestId("assistant-operation").filter({ hasText: "zadavu.node.move" }).getByText(`版本 ${moved.revision}`).waitFor();
  await turn.getByTestId("assistant-answer").getByText("已把 A 移到右边。").waitFor();
  // The model was offered the canvas operations and asked in the chosen mode.
  assert.ok(JSON.stringify(model.state.requests[0].tools ?? []).includes("node"), "no operation tools reached the model");
  // The board follows the turn's revision.
  await page.getByTestId("revision").getByText(`版本 ${moved.revision}`).waitFor();

  await turn.getByRole("button", { name: "撤销这一轮" }).click();
  await turn.getByTestId("turn-undone").waitFor();
  const back = await stored("flow");
  assert.deepEqual(back.position, start.position);
  await page.getByTestId("revision").getByText(`版本 ${back.revision}`).waitFor();

  model.state.queue.push(moveA("flow", back.revision, { x: 700, y: 420 }), { text: "又挪了一次。" });
  const later = await ask(panel, "再把 A 挪一下");
  assert.equal(await later.getAttribute("data-state"), "done", await later.textContent());
  const again = await stored("flow");
  assert.deepEqual(again.position, { x: 700, y: 420 });
  await page.getByTestId("revision").getByText(`版本 ${again.revision}`).waitFor();

  // A hand edit of A on the board, saved.
  await drag(page, page.locator('.react-flow__node[data-id="a"]'), -120, 60);
  await page.getByTestId("unsaved").waitFor();
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("revision").getByText(`版本 ${again.revision + 1}`).waitFor();
  const edited = await stored("flow");
  assert.notDeepEqual(edited.position, again.position);

  await later.getByRole("button", { name: "撤销这一轮" }).click();
  await later.getByTestId("undo-error").getByText("画布在这一轮之后又被改过，已停止撤销").waitFor();
  assert.deepEqual(await stored("flow"), edited);
  assert.equal(await later.getByTestId("turn-undone").count(), 0);
  await page.context().close();
});

test("a model answering 500 ends the turn with its error and the canvas revision stays", async () => {
  await createCanvas("broken");
  const start = await stored("broken");
  model.state.queue.push({ status: 500 });
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "broken");
  const turn = await ask(panel, "把 A 移到右边");
  assert.equal(await turn.getAttribute("data-state"), "failed");
  const shown = await turn.getByTestId("turn-error").textContent();
  assert.ok(shown.trim().length > 0);
  assert.deepEqual(await stored("broken"), start);
  assert.equal(await page.getByTestId("revision").textContent(), `版本 ${start.revision}`);
  await page.context().close();
});

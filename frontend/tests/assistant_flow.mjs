// The built-in assistant end to end, shared by its test files: the page's
// panel, the program's chat route and turn ledger, the agent host script
// (agent-host/server.mjs) and a fake OpenAI-style model on loopback, with
// the window proxy in front of the harness.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startWindowProxy } from "./assistant_window.mjs";
import { startFakeModel } from "./fake_model.mjs";
import { sharedHarness } from "./harness.mjs";

const kHostScript = fileURLToPath(new URL("../../agent-host/server.mjs", import.meta.url));

export const flow = { model: null, windowProxy: null, shared: null };

// One program, browser, model and window for the tests of a file;
// `extra` may start more fakes first (`start`), give the program their
// variables (`env`) and stop them last (`stop`).
export function flowHarness({ before, after }, extra = {}) {
  flow.shared = sharedHarness(
    {
      before: (fn) =>
        before(async () => {
          flow.model = await startFakeModel();
          await extra.start?.();
          await fn();
        }),
      after: (fn) =>
        after(async () => {
          await fn();
          await flow.windowProxy?.close();
          await flow.model?.close();
          await extra.stop?.();
        }),
    },
    async ({ harness }) => {
      flow.windowProxy = await startWindowProxy(harness);
    },
    (root) => {
      const data = join(root, "data");
      mkdirSync(data, { recursive: true, mode: 0o700 });
      writeFileSync(join(data, "agent_config.json"), JSON.stringify({ model: "", hostCommand: process.execPath, hostArgs: [kHostScript] }), {
        mode: 0o600,
      });
      return {
        env: {
          ZOLVEX_AGENT_BASE_URL: flow.model.url,
          ZOLVEX_AGENT_API_KEY: "sk-fake-assistant",
          ZOLVEX_AGENT_MODEL: "fake-assistant",
          ...(extra.env?.() ?? {}),
        },
      };
    },
  );
  return flow.shared;
}

// A canvas `id` holding the one text node "a", through `harness` (the
// flow's own by default).
export async function createCanvas(id, harness = flow.shared.harness) {
  const r = await harness.api("PUT", `/zadavu-projects/${id}`, {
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

export async function stored(id, harness = flow.shared.harness) {
  const doc = (await harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;
  return { revision: doc.revision, position: doc.nodes.find((n) => n.id === "a").position };
}

export const moveA = (zadavuId, expectedRevision, position) => ({
  call: { op: "zadavu.node.move", arguments: { zadavuId, expectedRevision, nodeId: "a", position } },
});

export async function openPanel(page, id) {
  await page.goto(flow.windowProxy.url + `/canvas/${id}`);
  await page.getByRole("button", { name: "创作助手" }).click();
  const panel = page.getByRole("region", { name: "创作助手" });
  await panel.getByTestId("assistant-status").and(page.locator('[data-available="true"]')).waitFor({ timeout: 60000 });
  return panel;
}

export async function ask(panel, words) {
  const before = await panel.getByTestId("assistant-turn").count();
  await panel.getByLabel("给助手的消息").fill(words);
  await panel.getByRole("button", { name: "发送" }).click();
  const turn = panel.getByTestId("assistant-turn").nth(before);
  await turn.and(panel.locator('[data-state="done"], [data-state="failed"]')).waitFor({ timeout: 60000 });
  return turn;
}

export async function drag(page, locator, dx, dy) {
  const box = await locator.boundingBox();
  const from = { x: box.x + box.width / 2, y: box.y + 20 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + dx / 2, from.y + dy / 2, { steps: 5 });
  await page.mouse.move(from.x + dx, from.y + dy, { steps: 5 });
  await page.mouse.up();
}


// The built-in assistant end to end, its faults: a model answering 500 ends
// the turn with its error in the panel, and the canvas revision stays; a
// model that cannot use tools answers in words and the panel says why it
// changed nothing.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { ask, createCanvas, flow, flowHarness, openPanel, stored } from "./assistant_flow.mjs";
import { newPage } from "./harness.mjs";

flowHarness({ before, after });

test("a model answering 500 ends the turn with its error and the canvas revision stays", async () => {
  await createCanvas("broken");
  const start = await stored("broken");
  flow.model.state.queue.push({ status: 500 });
  const page = await newPage(flow.shared.browser, flow.shared.harness);
  const panel = await openPanel(page, "broken");
  const turn = await ask(panel, "把 A 移到右边");
  assert.equal(await turn.getAttribute("data-state"), "failed");
  const shown = await turn.getByTestId("turn-error").textContent();
  assert.ok(shown.trim().length > 0);
  // The failure was the model's: it was asked once, with the user's words.
  assert.equal(flow.model.state.requests.length, 1);
  assert.ok(JSON.stringify(flow.model.state.requests[0].messages).includes("把 A 移到右边"));
  assert.equal(flow.model.state.queue.length, 0);
  assert.deepEqual(await stored("broken"), start);
  assert.equal(await page.getByTestId("revision").textContent(), `版本 ${start.revision}`);
  await page.context().close();
});

test("a model that refuses the workspace's tools answers in words and the panel says it cannot use them", async () => {
  await createCanvas("toolless");
  const start = await stored("toolless");
  const asked = flow.model.state.requests.length;
  flow.model.state.refuseTools = true;
  flow.model.state.queue.push({ text: "这个模型不能直接移动节点，请把 A 拖到右边。" });
  try {
    const page = await newPage(flow.shared.browser, flow.shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    const panel = await openPanel(page, "toolless");
    await panel.getByLabel("助手权限").selectOption("zadavu");
    const turn = await ask(panel, "把 A 移到右边");
    assert.equal(await turn.getAttribute("data-state"), "done", await turn.textContent());
    assert.equal(
      await turn.getByTestId("turn-notice").textContent(),
      "当前模型不支持使用工作区的工具，这一轮只用文字回答，不会改动画布；需要助手操作画布时，请在模型设置中换一个支持工具调用的模型",
    );
    await turn.getByText("这个模型不能直接移动节点，请把 A 拖到右边。").waitFor();
    assert.equal(await turn.getByTestId("turn-error").count(), 0);
    assert.doesNotMatch(await turn.textContent(), /HTTP 400/);
    // Asked with the tools, refused, then asked once without them.
    const sent = flow.model.state.requests.slice(asked);
    assert.equal(sent.length, 2);
    assert.ok(sent[0].tools.length > 0);
    assert.equal(sent[1].tools, undefined);
    assert.deepEqual(await stored("toolless"), start);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-assistant-toolless.png") });
    await page.context().close();
  } finally {
    flow.model.state.refuseTools = false;
  }
});

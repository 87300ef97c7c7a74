// The built-in assistant on a model whose context window cannot hold the
// workspace's tools: no request larger than the window reaches the model,
// the turn answers in words and the panel says why and what to do, and the
// next turn still hears the first one.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { estimateTokens } from "../../agent-host/sessions.mjs";
import { ask, createCanvas, flow, flowHarness, openPanel, stored } from "./assistant_flow.mjs";
import { newPage } from "./harness.mjs";

const kWindow = 4096;

flowHarness({ before, after }, { env: () => ({ ZOLVEX_AGENT_CONTEXT_WINDOW: String(kWindow) }) });

test("a model whose window cannot hold the workspace's tools answers in words, and the panel says why", async () => {
  await createCanvas("narrow");
  const start = await stored("narrow");
  flow.model.state.queue.push({ text: "可以先把 A 拖到右边。" }, { text: "刚才说的是把 A 拖到右边。" });
  const page = await newPage(flow.shared.browser, flow.shared.harness, { viewport: { width: 1280, height: 720 } });
  const panel = await openPanel(page, "narrow");
  await panel.getByLabel("助手权限").selectOption("zadavu");
  const first = await ask(panel, "把 A 移到右边");
  assert.equal(await first.getAttribute("data-state"), "done", await first.textContent());
  const notice = await first.getByTestId("turn-notice").textContent();
  assert.match(
    notice,
    /^当前模型的上下文窗口（4096 tokens）放不下工作区的 \d+ 个工具（约 \d+ tokens），这一轮只用文字回答，不会改动画布；需要助手操作画布时，请在模型设置中换一个上下文窗口更大的模型$/,
  );
  await first.getByText("可以先把 A 拖到右边。").waitFor();
  assert.equal(await first.getByTestId("turn-error").count(), 0);
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-assistant-small-window.png") });

  // The next turn is told the first one in words.
  const second = await ask(panel, "刚才说了什么");
  assert.equal(await second.getAttribute("data-state"), "done", await second.textContent());
  const sent = flow.model.state.requests;
  assert.equal(sent.length, 2);
  for (const body of sent) {
    assert.equal(body.tools, undefined);
    const size = estimateTokens(JSON.stringify(body));
    assert.ok(size <= kWindow, `a request of about ${size} tokens for a window of ${kWindow}`);
  }
  const heard = JSON.stringify(sent[1].messages);
  assert.ok(heard.includes("把 A 移到右边") && heard.includes("可以先把 A 拖到右边。"), heard);
  assert.deepEqual(await stored("narrow"), start);
  await page.context().close();
});

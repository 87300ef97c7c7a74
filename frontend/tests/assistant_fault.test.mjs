// The built-in assistant end to end, its fault: a model answering 500 ends
// the turn with its error in the panel, and the canvas revision stays.
import assert from "node:assert/strict";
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

// The built-in assistant end to end: the model moves node A with one
// operation call in a "zadavu" turn; the turn lists it with its revision;
// undo puts A back; after a hand edit the undo of a later turn is refused.
// The real agent host script runs the turn against the fake model.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { ask, createCanvas, drag, flow, flowHarness, moveA, openPanel, stored } from "./assistant_flow.mjs";
import { newPage } from "./harness.mjs";

flowHarness({ before, after });

test("the assistant moves A in a zadavu turn, undo puts it back, and a hand edit stops a later undo", async () => {
  await createCanvas("flow");
  const start = await stored("flow");
  flow.model.state.queue.push(moveA("flow", start.revision, { x: 640, y: 320 }), { text: "已把 A 移到右边。" });
  const page = await newPage(flow.shared.browser, flow.shared.harness);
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
  assert.ok(JSON.stringify(flow.model.state.requests[0].tools ?? []).includes("node"), "no operation tools reached the model");
  // The board follows the turn's revision.
  await page.getByTestId("revision").getByText(`版本 ${moved.revision}`).waitFor();

  await turn.getByRole("button", { name: "撤销这一轮" }).click();
  await turn.getByTestId("turn-undone").waitFor();
  const back = await stored("flow");
  assert.deepEqual(back.position, start.position);
  await page.getByTestId("revision").getByText(`版本 ${back.revision}`).waitFor();

  flow.model.state.queue.push(moveA("flow", back.revision, { x: 700, y: 420 }), { text: "又挪了一次。" });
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

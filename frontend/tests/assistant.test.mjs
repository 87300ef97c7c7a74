// The built-in assistant end to end: the model moves node A with one
// operation call in a "zadavu" turn; the turn lists it with its revision;
// undo puts A back; after a hand edit the undo of a later turn is refused.
// A script the model proposed and the user confirmed continues the
// conversation once with its result. A later turn hears the node an earlier
// one made and acts on it. The real agent host script runs the turns
// against the fake model.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { ask, createCanvas, drag, flow, flowHarness, moveA, openPanel, stored } from "./assistant_flow.mjs";
import { holdSaves } from "./board_view.mjs";
import { heardCalls } from "./fake_model.mjs";
import { kTokenHeader, newPage } from "./harness.mjs";
import { storedZip } from "./stored_zip.mjs";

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

  // A hand edit of A on the board, saved. The board's own save after a
  // pause is held on its way until the edit has been seen unsaved.
  const saving = await holdSaves(page, "flow");
  await drag(page, page.locator('.react-flow__node[data-id="a"]'), -120, 60);
  await page.getByTestId("unsaved").waitFor();
  saving.release();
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

test("a script the assistant proposed, confirmed in the panel, continues the conversation once with its result", async () => {
  const { harness } = flow.shared;
  const form = new FormData();
  const files = {
    "hello/SKILL.md": "---\nname: hello\ndescription: 打招呼\nversion: 1.0.0\n---\n# Hello\n",
    "hello/scripts/hello.sh": "printf 'hello-from-script %s' \"$1\"\n",
  };
  form.append("file", new Blob([storedZip(files)]), "hello.zip");
  form.append("isPrivate", "true");
  const installed = await fetch(harness.url + "/api/skills/install", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
  const skill = (await installed.json()).data.skill;
  assert.equal(installed.status, 200);
  const pin = { skillId: skill.skillId, versionId: skill.versionId, contentHash: skill.contentHash, skillName: skill.skillName, version: skill.version };

  await createCanvas("wake");
  flow.model.state.queue.push({ text: "你好。" });
  const page = await newPage(flow.shared.browser, flow.shared.harness);
  const panel = await openPanel(page, "wake");
  await panel.getByLabel("助手权限").selectOption("zadavu");
  await ask(panel, "你好");
  // The session list follows the first turn.
  let sessionId = "";
  for (let i = 0; i < 200 && !sessionId.startsWith("durable:"); i++) {
    sessionId = await panel.getByLabel("会话").inputValue();
    if (!sessionId.startsWith("durable:")) await new Promise((r) => setTimeout(r, 50));
  }
  assert.match(sessionId, /^durable:/);
  // The session's pinned skill, which a script run needs.
  await panel.getByLabel("选择技能").selectOption(skill.skillId);
  await panel.getByRole("button", { name: "固定", exact: true }).click();
  await panel.getByRole("group", { name: "固定技能" }).getByText("hello 1.0.0").waitFor();

  flow.model.state.queue.push(
    { call: { op: "skill.script.run", arguments: { zadavuId: "wake", skillId: pin.skillId, versionId: pin.versionId, contentHash: pin.contentHash, scriptPath: "scripts/hello.sh", args: ["镜头"] } } },
    { text: "请确认运行脚本。" },
    { text: "脚本回答了 hello-from-script 镜头，完成。" },
  );
  const proposing = await ask(panel, "运行打招呼脚本");
  assert.equal(await proposing.getAttribute("data-state"), "done", await proposing.textContent());
  const asked = flow.model.state.requests.length;
  const card = proposing.getByRole("group", { name: "脚本运行提议" });
  await card.getByRole("button", { name: "确认运行" }).click();
  await card.getByTestId("script-result").getByText("hello-from-script 镜头").waitFor();

  // The host went on by itself: one more turn, in the same session, that
  // heard the script's result, and then nothing more.
  const turns = panel.getByTestId("assistant-turn");
  await turns.nth(2).getByTestId("assistant-answer").getByText("脚本回答了 hello-from-script 镜头，完成。").waitFor({ timeout: 30000 });
  await turns.nth(2).getByText("已确认运行技能脚本：scripts/hello.sh").waitFor();
  const heard = flow.model.state.requests[asked].messages.at(-1);
  assert.equal(heard.role, "user");
  assert.match(heard.content, /<skill_script_result>[\s\S]*hello-from-script/);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(flow.model.state.requests.length, asked + 1);
  assert.equal(await turns.count(), 3);
  assert.equal(await panel.getByLabel("会话").inputValue(), sessionId);
  await page.context().close();
});

test("a second turn about the node the assistant just made acts on that node", async () => {
  await createCanvas("memory");
  const start = await stored("memory");
  const made = { title: "分镜一", type: "text" };
  // The model of the second turn goes by the history its request carries:
  // the first turn's call that made the node and that call's result, which
  // alone names the node the workspace made.
  let heard = null;
  flow.model.state.queue.push(
    { call: { op: "zadavu.nodes.create", arguments: { zadavuId: "memory", expectedRevision: start.revision, nodes: [made] } } },
    { text: "已新建节点「分镜一」。" },
    (body, kind) => {
      heard = heardCalls(kind, body).find((c) => c.name === "zadavu_nodes_create") ?? null;
      const node = heard?.result?.result?.created?.[0];
      if (!node) return { text: "我不知道你说的是哪个节点。" };
      return {
        call: { op: "zadavu.node.update", arguments: { zadavuId: "memory", nodeId: node.id, expectedRevision: heard.result.revision, patch: { title: "开场" } } },
      };
    },
    { text: "已把刚才新建的节点改名为「开场」。" },
  );
  const page = await newPage(flow.shared.browser, flow.shared.harness);
  await page.emulateMedia({ colorScheme: "dark" });
  await page.setViewportSize({ width: 1280, height: 720 });
  const panel = await openPanel(page, "memory");
  await panel.getByLabel("助手权限").selectOption("zadavu");
  const first = await ask(panel, "新建一个文本节点，标题叫分镜一");
  assert.equal(await first.getAttribute("data-state"), "done", await first.textContent());
  const document = async () => (await flow.shared.harness.api("GET", "/zadavu-projects/memory")).body.data.project;
  const node = (await document()).nodes.find((n) => n.title === "分镜一");
  assert.ok(node && node.id !== "a", "the first turn made no node");

  const second = await ask(panel, "把你刚才新建的节点改名为「开场」");
  assert.equal(await second.getAttribute("data-state"), "done", await second.textContent());
  // The request held the call as the model made it and its result with
  // the new node's id.
  assert.deepEqual(heard?.arguments, { zadavuId: "memory", expectedRevision: start.revision, nodes: [made] }, JSON.stringify(heard));
  assert.equal(heard.result.result.created[0].id, node.id);
  const after = await document();
  assert.deepEqual(
    after.nodes.map((n) => [n.id, n.title]).sort(),
    [
      ["a", "A"],
      [node.id, "开场"],
    ].sort(),
  );
  await second.getByTestId("assistant-operation").filter({ hasText: "zadavu.node.update" }).getByText(`版本 ${after.revision}`).waitFor();
  await second.getByTestId("assistant-answer").getByText("已把刚才新建的节点改名为「开场」。").waitFor();
  await page.screenshot({ path: join(tmpdir(), "zx-assistant-memory.png") });
  await page.context().close();
});

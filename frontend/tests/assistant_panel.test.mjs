// The assistant panel beside the canvas against the program's assistant
// routes and turn ledger, with a scripted agent host (fake_agent_host.mjs)
// in place of the assistant's own process: the turns of the history with
// their operations and the ledger's change, undo and its refusal after a
// hand edit, the streamed answer with the stop button, a model failure
// reported by the host, the script proposal card and the settings switch.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { startWindowProxy } from "./assistant_window.mjs";
import { gate, saveFakeChannel, startFakeProvider } from "./fake_provider.mjs";
import { newPage, png, sharedHarness, until } from "./harness.mjs";

const kFakeHost = fileURLToPath(new URL("./fake_agent_host.mjs", import.meta.url));
const kHostToken = randomBytes(24).toString("hex");
const kSession = "durable:0b4e7c1a-2f3d-4e5a-8b6c-7d8e9f0a1b2c";

let root = "";
const prepare = (dir) => {
  root = dir;
  const data = join(dir, "data");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, "agent_config.json"),
    JSON.stringify({ model: "", hostCommand: process.execPath, hostArgs: [kFakeHost, `script=${join(dir, "script.json")}`, `requests=${join(dir, "requests.log")}`] }),
    { mode: 0o600 },
  );
  writeFileSync(join(dir, "script.json"), "{}");
  return {
    env: {
      ZOLVEX_AGENT_BASE_URL: "http://127.0.0.1:9/v1",
      ZOLVEX_AGENT_API_KEY: "sk-panel",
      ZOLVEX_AGENT_MODEL: "fake-assistant",
      ZOLVEX_AGENT_HOST_TOKEN: kHostToken,
    },
  };
};
let windowProxy = null;
const shared = sharedHarness(
  {
    before,
    after: (fn) =>
      after(async () => {
        await fn();
        await windowProxy?.close();
      }),
  },
  async ({ harness }) => {
    windowProxy = await startWindowProxy(harness);
  },
  prepare,
);

function script(entries) {
  writeFileSync(join(root, "script.json"), JSON.stringify(entries));
}
function hostRequests() {
  const log = join(root, "requests.log");
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

// A call of the agent host itself, straight to the program's API with the
// host token (the harness's bridge takes agent credentials off).
async function asHost(method, path, body, turnId = "") {
  const { config } = shared.harness;
  const headers = { "X-Desktop-Token": config.launchToken, "X-Zolvex-Agent-Token": kHostToken, "Content-Type": "application/json" };
  if (turnId) headers["X-Zolvex-Agent-Turn"] = turnId;
  const r = await fetch(config.baseURL + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}

async function createCanvas(id, x, y) {
  const r = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: { id, revision: 0, title: id, nodes: [{ id: "a", type: "text", title: "A", position: { x, y }, width: 340, height: 240, metadata: { content: "A" } }], connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
}

async function stored(id) {
  const doc = (await shared.harness.api("GET", `/zadavu-projects/${id}`)).body.data.project;
  return { revision: doc.revision, position: doc.nodes.find((n) => n.id === "a").position };
}

// One turn of the assistant as the host runs it: opened, A moved by the
// operation, ended.
async function hostTurn(zadavuId, to) {
  const turnId = randomBytes(12).toString("hex");
  const begun = await asHost("POST", "/assistant/runtime/turns", { turnId, zadavuId, permissionMode: "zadavu" });
  assert.equal(begun.status, 200, JSON.stringify(begun.body));
  const { revision } = await stored(zadavuId);
  const moved = await asHost(
    "POST",
    "/ops/zadavu.node.move",
    { opId: `move-${turnId}`, params: { zadavuId, expectedRevision: revision, nodeId: "a", position: to } },
    turnId,
  );
  assert.equal(moved.status, 200, JSON.stringify(moved.body));
  const ended = await asHost("POST", `/assistant/runtime/turns/${turnId}/complete`);
  assert.equal(ended.status, 200, JSON.stringify(ended.body));
  return { turnId, revision: revision + 1 };
}

const historyTurn = (turnId, words, revision) => ({
  turnId,
  userText: words,
  text: "已把 A 挪过去了。",
  operations: [{ name: "zadavu.node.move", revision }],
});

async function openPanel(page, id) {
  await page.goto(windowProxy.url + `/canvas/${id}`);
  await page.getByRole("button", { name: "创作助手" }).click();
  const panel = page.getByRole("region", { name: "创作助手" });
  await panel.getByTestId("assistant-status").and(page.locator('[data-available="true"]')).waitFor();
  return panel;
}

const turnOf = (panel, turnId) => panel.locator(`[data-testid="assistant-turn"][data-turn-id="${turnId}"]`);

test("a turn lists its operation and change, undo puts A back, and a hand edit stops the undo", async () => {
  await createCanvas("undo", 40, 40);
  const first = await hostTurn("undo", { x: 420, y: 260 });
  script({
    "GET /sessions": { json: { sessions: [{ sessionId: kSession, title: "挪动 A" }], activeSessionId: kSession } },
    "GET /history": { json: { turns: [historyTurn(first.turnId, "把 A 挪到右边", first.revision)], active: null } },
  });
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "undo");
  const turn = turnOf(panel, first.turnId);
  await turn.getByTestId("assistant-operation").filter({ hasText: "zadavu.node.move" }).getByText(`版本 ${first.revision}`).waitFor();
  // The change is the ledger's, not the host's.
  assert.equal(await turn.getByTestId("turn-change").textContent(), `版本 ${first.revision - 1} → ${first.revision}，修改节点 1 个`);
  // The session list may land after the turns it is shown with.
  assert.equal(await until(() => panel.getByLabel("会话").inputValue(), kSession), kSession);

  await turn.getByRole("button", { name: "撤销这一轮" }).click();
  await turn.getByTestId("turn-undone").waitFor();
  const back = await stored("undo");
  assert.deepEqual(back.position, { x: 40, y: 40 });
  // The board follows the canvas to the undone revision.
  await page.getByTestId("revision").getByText(`版本 ${back.revision}`).waitFor();
  assert.equal(await turn.getByRole("button", { name: "撤销这一轮" }).count(), 0);

  const second = await hostTurn("undo", { x: 600, y: 500 });
  // The user moves A by hand after the turn.
  const doc = (await shared.harness.api("GET", "/zadavu-projects/undo")).body.data.project;
  doc.nodes.find((n) => n.id === "a").position = { x: 10, y: 10 };
  const saved = await shared.harness.api("PUT", "/zadavu-projects/undo", { project: doc });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const edited = await stored("undo");
  script({
    "GET /sessions": { json: { sessions: [{ sessionId: kSession, title: "挪动 A" }], activeSessionId: kSession } },
    "GET /history": {
      json: {
        turns: [historyTurn(first.turnId, "把 A 挪到右边", first.revision), historyTurn(second.turnId, "再挪一次", second.revision)],
        active: null,
      },
    },
  });
  const again = await openPanel(page, "undo");
  // The ledger says the first turn is undone.
  await turnOf(again, first.turnId).getByTestId("turn-undone").waitFor();
  const later = turnOf(again, second.turnId);
  await later.getByRole("button", { name: "撤销这一轮" }).click();
  await later.getByTestId("undo-error").getByText("画布在这一轮之后又被改过，已停止撤销").waitFor();
  assert.deepEqual(await stored("undo"), edited);
  assert.equal(await later.getByTestId("turn-undone").count(), 0);
  await page.context().close();
});

test("a turn that changed nothing offers no undo", async () => {
  await createCanvas("talk", 40, 40);
  const talkId = randomBytes(12).toString("hex");
  const begun = await asHost("POST", "/assistant/runtime/turns", { turnId: talkId, zadavuId: "talk", permissionMode: "zadavu" });
  assert.equal(begun.status, 200, JSON.stringify(begun.body));
  const ended = await asHost("POST", `/assistant/runtime/turns/${talkId}/complete`);
  assert.equal(ended.status, 200, JSON.stringify(ended.body));
  const moved = await hostTurn("talk", { x: 300, y: 300 });
  script({
    "GET /sessions": { json: { sessions: [{ sessionId: kSession, title: "闲聊" }], activeSessionId: kSession } },
    "GET /history": {
      json: { turns: [{ turnId: talkId, userText: "你好", text: "你好！要我做什么？" }, historyTurn(moved.turnId, "挪一下 A", moved.revision)], active: null },
    },
  });
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "talk");
  const talked = turnOf(panel, talkId);
  await talked.getByTestId("assistant-answer").getByText("你好！要我做什么？").waitFor();
  await turnOf(panel, moved.turnId).getByRole("button", { name: "撤销这一轮" }).waitFor();
  assert.equal(await talked.getByRole("button", { name: "撤销这一轮" }).count(), 0);
  await page.context().close();
});

// Waits until the host has heard a request that `match` picks.
async function heard(match) {
  for (const until = Date.now() + 20000; ; ) {
    const found = hostRequests().find(match);
    if (found) return found;
    assert.ok(Date.now() < until, `the host never heard it: ${JSON.stringify(hostRequests().map((r) => r.method + " " + r.url))}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const kSessions = { json: { sessions: [{ sessionId: kSession, title: "对话" }], activeSessionId: kSession } };

// The host's answers for one streamed turn of the session: `lines` between
// its turn_start and its turn_end.
function oneTurn(lines) {
  return {
    "GET /sessions": kSessions,
    "GET /history": { json: { turns: [], active: null } },
    "POST /chat": { lines: [`{"type":"turn_start","turnId":"{{turnId}}","sessionId":"${kSession}"}`, ...lines, '{"type":"turn_end","turnId":"{{turnId}}"}'] },
  };
}

test("the answer shows as the host streams it; a supplement and the stop reach the host", async () => {
  await createCanvas("chat", 40, 40);
  script({
    "GET /sessions": kSessions,
    "GET /history": { json: { turns: [], active: null } },
    "POST /chat": {
      lines: [
        `{"type":"turn_start","turnId":"{{turnId}}","sessionId":"${kSession}"}`,
        '{"type":"notice","reason":"tools_unavailable","message":"这一轮没有工具，助手只能用文字回答"}',
        '{"type":"delta","text":"我先看看画布，"}',
        "@wait rest",
        '{"type":"delta","text":"然后动手。"}',
        '{"type":"turn_end","turnId":"{{turnId}}"}',
      ],
    },
    "POST /steer": { json: { accepted: true }, wait: "steered" },
    "POST /cancel": { json: { accepted: true, state: "stopping" } },
  });
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  const panel = await openPanel(page, "chat");
  await panel.getByLabel("助手权限").selectOption("full-access");
  // The node the user selected goes with the message.
  await page.locator('.react-flow__node[data-id="a"]').click();
  await page.locator('.react-flow__node.selected[data-id="a"]').waitFor();
  await panel.getByLabel("给助手的消息").fill("把 A 排到右边");
  await panel.getByRole("button", { name: "发送" }).click();
  const turn = panel.getByTestId("assistant-turn").last();
  // The first words are on the screen while the host still holds the rest.
  await turn.getByTestId("assistant-answer").getByText("我先看看画布，", { exact: true }).waitFor();
  assert.equal(await turn.getAttribute("data-state"), "running");
  // A turn the host runs without tools says so.
  assert.equal(await turn.getByTestId("turn-notice").textContent(), "这一轮没有工具，助手只能用文字回答");
  const chat = JSON.parse((await heard((r) => r.method === "POST" && r.url === "/chat")).body);
  assert.equal(chat.permissionMode, "full-access");
  assert.equal(chat.message, "把 A 排到右边");
  assert.equal(chat.sessionId, kSession);
  assert.deepEqual(chat.selectedNodeIds, ["a"]);
  assert.match(chat.turnId, /^[0-9a-f]{24}$/);
  assert.equal(await turn.getAttribute("data-turn-id"), chat.turnId);

  await panel.getByLabel("给助手的消息").fill("顺便把 A 改名");
  await panel.getByRole("button", { name: "补充" }).click();
  const steer = JSON.parse((await heard((r) => r.url === "/steer")).body);
  assert.equal(steer.message, "顺便把 A 改名");
  assert.equal(steer.sessionId, kSession);

  // The stop goes through while the supplement is still under way.
  await panel.getByRole("button", { name: "停止" }).click();
  await panel.getByText("已请求停止").waitFor();
  const cancel = JSON.parse((await heard((r) => r.url === "/cancel")).body);
  assert.deepEqual(cancel, { zadavuId: "chat", sessionId: kSession, requestId: chat.requestId });
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-assistant-stop-beside-supplement.png") });
  writeFileSync(join(root, "steered"), "");
  await panel.getByText("补充消息已送达").waitFor();

  writeFileSync(join(root, "rest"), "");
  await panel.locator(`[data-testid="assistant-turn"][data-state="done"]`).getByText("我先看看画布，然后动手。").waitFor();
  await panel.getByRole("button", { name: "发送" }).waitFor();
  await page.context().close();
});

test("a model fault ends the turn with the host's message and a refused chat shows the route's", async () => {
  await createCanvas("fault", 40, 40);
  const before = await stored("fault");
  const cases = [
    {
      name: "the host reports the model's failure in the stream",
      chat: {
        lines: [
          `{"type":"turn_start","turnId":"{{turnId}}","sessionId":"${kSession}"}`,
          '{"type":"error","msg":"模型服务返回 500，这一轮已结束"}',
          '{"type":"turn_end","turnId":"{{turnId}}","status":"failed"}',
        ],
      },
      shown: "模型服务返回 500，这一轮已结束",
    },
    { name: "the host refuses the chat", chat: { status: 503, json: { reason: "model_request_failed" } }, shown: "内置创作助手宿主拒绝了这次对话" },
  ];
  const page = await newPage(shared.browser, shared.harness);
  for (const c of cases) {
    script({ "GET /sessions": kSessions, "GET /history": { json: { turns: [], active: null } }, "POST /chat": c.chat });
    const panel = await openPanel(page, "fault");
    await panel.getByLabel("给助手的消息").fill("把 A 挪走");
    await panel.getByRole("button", { name: "发送" }).click();
    const failed = panel.locator(`[data-testid="assistant-turn"][data-state="failed"]`);
    await failed.getByTestId("turn-error").getByText(c.shown, { exact: true }).waitFor();
    assert.deepEqual(await stored("fault"), before, c.name);
    assert.equal(await page.getByTestId("revision").textContent(), `版本 ${before.revision}`, c.name);
  }
  await page.context().close();
});

test("the session's pinned skills, the session list and the auto-run switch go through their routes", async () => {
  await createCanvas("skills", 40, 40);
  const other = "durable:5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  script({
    "GET /sessions": { json: { sessions: [{ sessionId: kSession, title: "甲" }, { sessionId: other, title: "乙" }], activeSessionId: kSession } },
    "GET /history": { json: { turns: [], active: null } },
    "GET /skill-context": { json: { sessionId: kSession, revision: 4, pins: [{ skillId: "sk-1", versionId: "v1", contentHash: "h1", skillName: "分镜助手", version: "1.0.0" }] } },
    "POST /skill-context": { json: { sessionId: kSession, revision: 5, pins: [] }, wait: "pinned" },
    "POST /sessions": { json: { sessionId: other } },
  });
  const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
  let panel = await openPanel(page, "skills");
  const pinned = panel.getByRole("group", { name: "固定技能" });
  await pinned.getByText("分镜助手 1.0.0").waitFor();
  await pinned.getByRole("button", { name: "取消固定" }).click();
  // While the change is under way the panel's other writes wait, visibly:
  // a session chosen meanwhile would otherwise be dropped.
  await panel.getByLabel("会话").and(page.locator(":disabled")).waitFor();
  await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-assistant-writing.png") });
  writeFileSync(join(root, "pinned"), "");
  await pinned.getByText("这个会话还没有固定技能").waitFor();
  await panel.getByLabel("会话").and(page.locator(":enabled")).waitFor();
  const change = JSON.parse((await heard((r) => r.method === "POST" && r.url === "/skill-context")).body);
  assert.equal(change.zadavuId, "skills");
  assert.equal(change.sessionId, kSession);
  assert.equal(change.action, "clear");
  assert.equal(change.expectedRevision, 4);
  assert.equal(change.pins, undefined);
  // Pinning one of the user's skills sends its exact version.
  const mine = (await shared.harness.api("GET", "/skills?scope=mine&search=&tag=&page=1&pageSize=50")).body.data.skills;
  assert.ok(mine.length > 0, "the workspace has no skill of its own");
  const skill = mine[0];
  await pinned.getByLabel("选择技能").selectOption(skill.skillId);
  await pinned.getByRole("button", { name: "固定", exact: true }).click();
  const pin = JSON.parse((await heard((r) => r.url === "/skill-context" && r.body.includes('"activate"'))).body);
  assert.equal(pin.expectedRevision, 5);
  assert.deepEqual(pin.pins, [
    { skillId: skill.skillId, versionId: skill.versionId, contentHash: skill.contentHash, skillName: skill.skillName, ...(skill.version ? { version: skill.version } : {}) },
  ]);

  await panel.getByLabel("会话").selectOption(other);
  assert.deepEqual(JSON.parse((await heard((r) => r.url === "/sessions/activate")).body), { zadavuId: "skills", sessionId: other });
  await panel.getByRole("button", { name: "删除会话" }).click();
  assert.deepEqual(JSON.parse((await heard((r) => r.method === "DELETE")).body), { zadavuId: "skills", sessionId: other });

  // The switch shows what the route stored, after a reload too.
  const autoRun = () => panel.getByLabel("技能脚本自动运行（不再逐次确认）");
  assert.equal(await autoRun().isChecked(), false);
  await autoRun().click();
  await autoRun().and(page.locator(":checked")).waitFor();
  panel = await openPanel(page, "skills");
  await autoRun().and(page.locator(":checked")).waitFor();
  await autoRun().click();
  await autoRun().and(page.locator(":not(:checked)")).waitFor();
  panel = await openPanel(page, "skills");
  await autoRun().waitFor();
  assert.equal(await autoRun().isChecked(), false);
  await page.context().close();
});

// A call of the page's own kind: through the window with a UI session.
async function asPage(method, path, body) {
  const session = await fetch(windowProxy.url + "/api/assistant/ui-session", { method: "POST" }).then((r) => r.json());
  const r = await fetch(windowProxy.url + "/api" + path, {
    method,
    headers: { "X-Zolvex-Ui-Session": session.data.token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: await r.json() };
}

test("a generation the assistant proposed waits on a card whose refusal is the route's own", async () => {
  await createCanvas("plan", 40, 40);
  const proposal = { proposalId: "p-plan-1", kind: "image", nodeIds: ["a"], model: "画图模型", targets: [{ nodeId: "a", title: "镜头 A" }] };
  script(
    oneTurn([
      '{"type":"tool_call","callId":"c1","name":"zadavu.generation.propose"}',
      JSON.stringify({ type: "tool_result", callId: "c1", result: proposal }),
      '{"type":"delta","text":"请确认生成。"}',
    ]),
  );
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "plan");
  await panel.getByLabel("给助手的消息").fill("给 A 出一张图");
  await panel.getByRole("button", { name: "发送" }).click();
  const card = panel.getByRole("group", { name: "生成确认" });
  await card.getByText("镜头 A").waitFor();
  const turnId = await panel.locator('[data-testid="assistant-turn"][data-state="done"]').getAttribute("data-turn-id");
  await card.getByRole("button", { name: "确认并生成" }).click();
  const alert = card.getByRole("alert");
  await alert.waitFor();
  // The same confirmation asked of the route gives the text on the card.
  const direct = await asPage("POST", `/assistant/turns/${turnId}/proposals/${proposal.proposalId}/production`, {
    zadavuId: "plan",
    proposalId: proposal.proposalId,
    kind: "image",
    nodeIds: ["a"],
  });
  assert.notEqual(direct.status, 200, JSON.stringify(direct.body));
  assert.equal(await alert.textContent(), direct.body.msg);
  assert.equal((await stored("plan")).revision, 1);
  await page.context().close();
});

test("a script run the assistant proposed waits on a card; confirming shows the route's answer", async () => {
  await createCanvas("script", 40, 40);
  const proposal = {
    proposalId: "sp-0123456789abcdef",
    turnId: "{{turnId}}",
    zadavuId: "script",
    skillId: "sk-cut",
    skillName: "剪辑助手",
    version: "1.0.0",
    scriptPath: "scripts/cut.sh",
    interpreter: "bash",
    args: ["--fast"],
    stdinPreview: "第一场",
    hasStdin: true,
    note: "按场次切分素材",
    status: "pending",
  };
  script(
    oneTurn([
      JSON.stringify({
        type: "tool_result",
        name: "skill.script.run",
        result: { zadavuId: "script", status: "requires_confirmation", proposal, message: "脚本运行提议已提交，等待用户在界面确认后运行。" },
      }),
    ]),
  );
  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, "script");
  await panel.getByLabel("给助手的消息").fill("把素材按场次切开");
  await panel.getByRole("button", { name: "发送" }).click();
  const card = panel.getByRole("group", { name: "脚本运行提议" });
  await card.getByText("scripts/cut.sh").waitFor();
  assert.equal(await card.getByTestId("script-status").textContent(), "等待确认");
  await card.getByText("输入：第一场").waitFor();
  await card.getByText("参数：--fast").waitFor();
  const turnId = await panel.locator('[data-testid="assistant-turn"][data-state="done"]').getAttribute("data-turn-id");
  await card.getByLabel("本会话内记住，同一脚本不再询问").check();
  await card.getByRole("button", { name: "确认运行" }).click();
  const alert = card.getByRole("alert");
  await alert.waitFor();
  // No such proposal is stored: the card shows what the route says of it.
  const direct = await asPage("POST", `/assistant/turns/${turnId}/script-proposals/${proposal.proposalId}/run`, {
    zadavuId: "script",
    alwaysAllowSession: true,
  });
  assert.notEqual(direct.status, 200, JSON.stringify(direct.body));
  assert.equal(await alert.textContent(), direct.body.msg);
  await page.context().close();
});

test("a continuation armed in the session is listed with its state and cancelled from the panel", async () => {
  const id = "cont";
  const made = await shared.harness.api("PUT", `/zadavu-projects/${id}`, {
    project: {
      id,
      revision: 0,
      title: id,
      nodes: [{ id: "shot", type: "image", title: "镜头", position: { x: 40, y: 40 }, width: 340, height: 240, metadata: {} }],
      connections: [],
    },
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const turnId = randomBytes(12).toString("hex");
  const begun = await asHost("POST", "/assistant/runtime/turns", { turnId, zadavuId: id, permissionMode: "zadavu", sessionId: kSession });
  assert.equal(begun.status, 200, JSON.stringify(begun.body));
  assert.equal((await asHost("POST", `/assistant/runtime/turns/${turnId}/complete`)).status, 200);
  const armed = await asPage("POST", "/assistant/continuations", {
    zadavuId: id,
    sessionId: kSession,
    sourceTurnId: turnId,
    proposalId: "gp-cont-1",
    kind: "image",
    nodeIds: ["shot"],
  });
  assert.equal(armed.status, 200, JSON.stringify(armed.body));
  const manifest = await asPage("POST", `/assistant/continuations/${armed.body.data.id}/manifest`, {
    sourceNodeId: "shot",
    submissions: [{ operationId: "proposal:gp-cont-1:shot", outputNodeIds: ["shot"] }],
  });
  assert.equal(manifest.status, 200, JSON.stringify(manifest.body));
  script({ "GET /sessions": kSessions, "GET /history": { json: { turns: [], active: null } } });

  const page = await newPage(shared.browser, shared.harness);
  const panel = await openPanel(page, id);
  const group = panel.getByRole("group", { name: "自动继续" });
  const row = group.getByTestId("continuation");
  await row.and(page.locator('[data-state="waiting"]')).getByText("等待生成完成（生成任务尚未提交）").waitFor();
  await row.getByText("1 个节点").waitFor();
  await row.getByText("助手将收到的说明").click();
  await row.getByText(armed.body.data.message).waitFor();
  await page.screenshot({ path: join(tmpdir(), "zx-continuations.png") });

  await group.getByRole("button", { name: "取消自动继续" }).click();
  await group.waitFor({ state: "detached" });
  const listed = await asPage("GET", `/assistant/continuations?zadavuId=${id}&sessionId=${encodeURIComponent(kSession)}`);
  assert.deepEqual(listed.body.data, []);
  // A cancelled continuation is not armed again for the same proposal.
  const again = await asPage("POST", "/assistant/continuations", {
    zadavuId: id,
    sessionId: kSession,
    sourceTurnId: turnId,
    proposalId: "gp-cont-1",
    kind: "image",
    nodeIds: ["shot"],
  });
  assert.equal(again.status, 400, JSON.stringify(again.body));
  await page.context().close();
});

// The assistant's generations all go through its card; a confirmed one
// marks its node, which shows the task beside the panel. The fake
// provider holds the picture so that the task runs while the page looks.
test("a generation confirmed on the assistant's card shows its progress and then its picture on its node with the task queue closed", async () => {
  const fake = await startFakeProvider(png(64, 64));
  const held = gate();
  fake.state.imageGate = held;
  try {
    // The node names no model: the card's generation takes the default one.
    await saveFakeChannel(shared.harness, fake, [{ model: "fake-image", displayName: "Fake Image", capability: "image" }], { imageModel: "fake::fake-image" });
    const r = await shared.harness.api("PUT", "/zadavu-projects/confirmed", {
      project: {
        id: "confirmed",
        revision: 0,
        title: "confirmed",
        nodes: [{ id: "shot", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: { status: "idle", prompt: "雨夜" } }],
        connections: [],
      },
    });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    // A turn of the session in which the host proposed the node's picture.
    const turnId = randomBytes(12).toString("hex");
    const begun = await asHost("POST", "/assistant/runtime/turns", { turnId, zadavuId: "confirmed", permissionMode: "zadavu", sessionId: kSession });
    assert.equal(begun.status, 200, JSON.stringify(begun.body));
    const proposed = await asHost("POST", "/ops/zadavu.generation.propose", { params: { zadavuId: "confirmed", kind: "image", nodeIds: ["shot"] } }, turnId);
    assert.equal(proposed.status, 200, JSON.stringify(proposed.body));
    assert.equal((await asHost("POST", `/assistant/runtime/turns/${turnId}/complete`)).status, 200);
    script({
      "GET /sessions": kSessions,
      "GET /history": {
        json: {
          turns: [
            {
              turnId,
              userText: "给镜头出一张图",
              text: "请确认生成。",
              events: [{ type: "tool_result", callId: "p1", name: "zadavu.generation.propose", ok: true, result: proposed.body.data.result }],
            },
          ],
          active: null,
        },
      },
    });
    const page = await newPage(shared.browser, shared.harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    const panel = await openPanel(page, "confirmed");
    const line = page.locator('.react-flow__node [data-node-type="image"]').getByTestId("node-task");
    const card = panel.getByRole("group", { name: "生成确认" });
    await card.getByText("镜头").waitFor();
    // The estimate as the workspace words it, its label once.
    assert.match(await card.getByTestId("proposal-estimate").textContent(), /^预计费用：/);
    assert.equal(await line.count(), 0);
    await card.getByRole("button", { name: "确认并生成" }).click();
    await card.getByRole("status").getByText(/^已提交/).waitFor();
    await line.waitFor();
    assert.match(await line.textContent(), /%$/);
    assert.equal(await page.getByRole("region", { name: "任务队列" }).count(), 0);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-assistant-confirmed-task.png") });
    // Let go, the picture lands on the node and its task line goes, the
    // queue still closed.
    held.open();
    const node = page.locator('.react-flow__node [data-node-type="image"]');
    await node.locator("img").waitFor();
    await line.waitFor({ state: "detached" });
    assert.equal(await page.getByRole("region", { name: "任务队列" }).count(), 0);
    await page.screenshot({ path: join(process.env.ZOLVEX_SCREENSHOTS ?? tmpdir(), "zx-assistant-confirmed-result.png") });
    await page.context().close();
    const taskIds = (await shared.harness.api("GET", "/tasks?pageSize=50")).body.data.filter((t) => t.projectId === "confirmed").map((t) => t.id);
    assert.equal(taskIds.length, 1);
    assert.equal((await shared.harness.api("GET", `/tasks/${taskIds[0]}`)).body.data?.status, "succeeded");
  } finally {
    held.open();
    await fake.close();
  }
});

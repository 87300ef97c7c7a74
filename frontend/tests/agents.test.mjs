// The "外部 Agent" page against the desktop program's harness, run from a
// folder of its own with the command-line program beside it and a fake
// "codex" on PATH: a temporary HOME and PATH, never a real tool. The fake
// logs its arguments and keeps the "zolvex" server entry in
// $HOME/.codex/config.toml the way the tool's mcp add, remove and get do.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { newPage, programPath, sharedHarness } from "./harness.mjs";

const kFakeCodex = `#!/bin/sh
dir=$(dirname "$0")
{
  echo run
  for a in "$@"; do printf 'arg %s\\n' "$a"; done
} >> "$dir/codex.log"
cfg="$HOME/.codex/config.toml"
case "$2" in
  add)
    mkdir -p "$(dirname "$cfg")"
    shift 2
    printf '[mcp_servers.zolvex]\\nargs = "%s"\\n' "$*" > "$cfg"
    ;;
  remove) rm -f "$cfg" ;;
  get) grep -q zolvex "$cfg" 2>/dev/null || { echo "no server zolvex" >&2; exit 1; } ;;
  *) echo "unknown subcommand $2" >&2; exit 2 ;;
esac
exit 0
`;

let app = "";
let bin = "";
let home = "";

// The program is linked (not copied) into app/, so the folder it runs
// from is app/ and app/cli/zolvex is its command-line program.
function prepare(root) {
  app = join(root, "app");
  bin = join(root, "bin");
  home = join(root, "home");
  mkdirSync(join(app, "cli"), { recursive: true });
  mkdirSync(bin, { recursive: true });
  mkdirSync(home, { recursive: true });
  const program = join(app, "Zolvex");
  try {
    linkSync(programPath(), program);
  } catch {
    copyFileSync(programPath(), program);
    chmodSync(program, 0o755);
  }
  writeFileSync(join(app, "cli", "zolvex"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  writeFileSync(join(bin, "codex"), kFakeCodex, { mode: 0o755 });
  seedStaleConnection(join(root, "data"));
  return { program, env: { HOME: home, PATH: `${bin}:/usr/bin:/bin` } };
}

// A connect interrupted before it revoked the older client: two live
// one-click Codex clients, of which integrations.json records the first.
const kRecorded = "client-00000000000000aa";
const kStale = "client-00000000000000bb";
function seedStaleConnection(data) {
  mkdirSync(join(data, "agent-clients"), { recursive: true });
  const client = (id) => ({
    id,
    label: "Codex",
    kind: "codex",
    origin: "one-click:codex",
    mode: "read-write",
    approvalMode: "caller",
    tokenHash: "0".repeat(64),
    createdAt: "2026-01-02T03:04:05Z",
  });
  writeFileSync(join(data, "agent_clients.json"), JSON.stringify([client(kRecorded), client(kStale)]), { mode: 0o600 });
  const record = {
    kind: "codex",
    clientId: kRecorded,
    tokenFile: join(data, "agent-clients", `codex-${kRecorded}.token`),
    connectedAt: "2026-01-02T03:04:05Z",
  };
  writeFileSync(join(data, "agent-clients", "integrations.json"), JSON.stringify({ integrations: { codex: record } }), { mode: 0o600 });
}

const shared = sharedHarness({ before, after }, async () => {}, prepare);

function codexRuns() {
  const runs = [];
  const log = join(bin, "codex.log");
  if (!existsSync(log)) return runs;
  for (const line of readFileSync(log, "utf8").split("\n")) {
    if (line === "run") runs.push([]);
    else if (line.startsWith("arg ")) runs[runs.length - 1].push(line.slice(4));
  }
  return runs;
}

async function listing() {
  const r = await shared.harness.api("GET", "/agent-clients");
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.data;
}

const region = (page, name) => page.getByRole("region", { name });

test("the opening revokes the one-click clients the record does not name", async () => {
  const listed = await listing();
  assert.deepEqual(
    listed.clients.filter((c) => c.desktopIntegration).map((c) => c.id),
    [kRecorded],
  );
  // The recorded client has no token file: the page offers to connect again.
  const codex = listed.integrations.find((i) => i.kind === "codex");
  assert.equal(codex.connected, true);
  assert.equal(codex.needsRetry, true);
});

test("a read-only client's token shows once, and the client can be revoked", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/agents`);
  const form = region(page, "登记客户端");
  await form.getByLabel("客户端", { exact: true }).selectOption("codex");
  await form.getByLabel("名称").fill("助手甲");
  await form.getByLabel("权限").selectOption("read-only");
  await form.getByRole("button", { name: "登记" }).click();
  const shown = form.getByTestId("setup-text");
  await shown.first().waitFor();
  const token = (await shown.first().textContent()).trim();
  assert.match(token, /^[0-9a-f]{32}$/);
  const command = (await shown.nth(1).textContent()).trim();
  assert.ok(command.startsWith("codex mcp add zolvex --env ZOLVEX_DATA_DIR="), command);
  assert.ok(command.includes(`ZOLVEX_CLIENT_TOKEN='${token}'`), command);
  assert.ok(command.endsWith(`${join(app, "cli", "zolvex")}' mcp serve --read-only`), command);

  const row = region(page, "已登记的客户端").getByRole("row", { name: /助手甲/ });
  await row.waitFor();
  assert.match(await row.textContent(), /只读/);

  // After a reload the token is nowhere on the page.
  await page.reload();
  await row.waitFor();
  assert.equal(await page.getByText(token).count(), 0);
  assert.equal(await region(page, "登记客户端").getByTestId("setup-text").count(), 0);

  await row.getByRole("button", { name: "撤销" }).click();
  await row.waitFor({ state: "detached" });
  assert.ok(!(await listing()).clients.some((c) => c.label === "助手甲"));
  await page.context().close();
});

test("Cursor's registration shows the server JSON for its own file", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/agents`);
  const form = region(page, "登记客户端");
  await form.getByLabel("客户端", { exact: true }).selectOption("cursor");
  await form.getByLabel("权限").selectOption("read-write");
  await form.getByRole("button", { name: "登记" }).click();
  await form.getByText("把这段写进 ~/.cursor/mcp.json").waitFor();
  const token = (await form.getByTestId("setup-text").first().textContent()).trim();
  const server = JSON.parse(await form.getByTestId("setup-text").nth(1).textContent()).mcpServers.zolvex;
  assert.equal(server.command, join(app, "cli", "zolvex"));
  assert.deepEqual(server.args, ["mcp", "serve"]);
  assert.equal(server.env.ZOLVEX_CLIENT_TOKEN, token);
  assert.equal(server.env.ZOLVEX_DATA_DIR, shared.harness.dataDir);
  await page.context().close();
});

test("Codex is connected with one click and disconnected again", async () => {
  const data = shared.harness.dataDir;
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(`${shared.harness.url}/agents`);
  const card = region(page, "一键接入").getByRole("group", { name: "Codex" });
  await card.getByTestId("detected").filter({ hasText: "已检测到" }).waitFor();
  // The record of the opening's test still counts as connected.
  await card.getByRole("button", { name: "重新接入", exact: true }).click();
  await card.getByRole("status").filter({ hasText: "已接入 Codex" }).waitFor();
  await card.getByTestId("connected").filter({ hasText: "已接入" }).waitFor();

  // What codex was asked to register: the program's own command-line
  // program with the data folder, the new client and its token file.
  const add = codexRuns().find((r) => r[1] === "add");
  assert.ok(add, JSON.stringify(codexRuns()));
  const id = add[6].replace("ZOLVEX_CLIENT_ID=", "");
  assert.match(id, /^client-[0-9a-f]{16}$/);
  const tokenFile = join(data, "agent-clients", `codex-${id}.token`);
  assert.deepEqual(add, [
    "mcp", "add", "zolvex",
    "--env", `ZOLVEX_DATA_DIR=${data}`,
    "--env", `ZOLVEX_CLIENT_ID=${id}`,
    "--env", `ZOLVEX_CLIENT_TOKEN_FILE=${tokenFile}`,
    "--", join(app, "cli", "zolvex"), "mcp", "serve",
  ]);
  assert.match(readFileSync(tokenFile, "utf8"), /^[0-9a-f]{32}$/);
  assert.equal(statSync(tokenFile).mode & 0o777, 0o600);
  assert.ok(readFileSync(join(home, ".codex/skills/zolvex-canvas/.zolvex-managed"), "utf8").startsWith("source: zolvex-desktop\n"));
  let listed = await listing();
  const codex = listed.integrations.find((i) => i.kind === "codex");
  assert.deepEqual(
    { connected: codex.connected, needsRetry: codex.needsRetry, skillInstalled: codex.skillInstalled },
    { connected: true, needsRetry: false, skillInstalled: true },
  );
  await region(page, "已登记的客户端").getByRole("row", { name: /一键接入/ }).waitFor();

  // Connecting again revokes the first client and its token file.
  const again = await shared.harness.api("POST", "/agent-clients/integrations", { kind: "codex" });
  assert.equal(again.status, 200, JSON.stringify(again.body));
  listed = await listing();
  const oneClick = listed.clients.filter((c) => c.desktopIntegration);
  assert.equal(oneClick.length, 1);
  assert.notEqual(oneClick[0].id, id);
  assert.ok(!existsSync(tokenFile));

  await page.reload();
  await card.getByRole("button", { name: "断开", exact: true }).click();
  await card.getByTestId("connected").filter({ hasText: "未接入" }).waitFor();
  assert.ok(!existsSync(join(home, ".codex/config.toml")));
  assert.ok(!existsSync(join(home, ".codex/skills/zolvex-canvas")));
  assert.deepEqual(readdirSync(join(data, "agent-clients")).filter((f) => f.endsWith(".token")), []);
  assert.equal((await listing()).clients.filter((c) => c.desktopIntegration).length, 0);
  await page.context().close();
});

test("the connection's refusals are the route's own", async () => {
  const cursor = await shared.harness.api("POST", "/agent-clients/integrations", { kind: " cursor " });
  assert.equal(cursor.status, 400);
  assert.deepEqual(cursor.body, { code: 400, reason: "unsupported_agent", msg: "这里只能接入 Claude Code 或 Codex。" });

  // Without codex nothing is registered, and the page says why.
  rmSync(join(bin, "codex"));
  try {
    const before = (await listing()).clients.map((c) => c.id);
    const page = await newPage(shared.browser, shared.harness);
    await page.goto(`${shared.harness.url}/agents`);
    const card = region(page, "一键接入").getByRole("group", { name: "Codex" });
    await card.getByTestId("detected").filter({ hasText: "未检测到" }).waitFor();
    await card.getByRole("button", { name: "接入", exact: true }).click();
    await card.getByRole("alert").filter({ hasText: "没有检测到 Codex 的命令行。安装后打开一次，再回到这里接入。" }).waitFor();
    const absent = await shared.harness.api("POST", "/agent-clients/integrations", { kind: "codex" });
    assert.equal(absent.status, 412);
    assert.equal(absent.body.reason, "agent_not_found");
    assert.deepEqual((await listing()).clients.map((c) => c.id), before);
    // A disconnect still succeeds; the tool's entry is left to the user.
    const off = await shared.harness.api("DELETE", "/agent-clients/integrations/codex");
    assert.equal(off.status, 200, JSON.stringify(off.body));
    assert.ok(off.body.data.warning.startsWith("Zolvex 已停止接受 Codex 的访问。"), off.body.data.warning);
    await page.context().close();
  } finally {
    writeFileSync(join(bin, "codex"), kFakeCodex, { mode: 0o755 });
  }
});

test("an ask client's generation order is listed and the owner's approval answers", async () => {
  const h = shared.harness;
  const config = await h.api("GET", "/workspace/model-config");
  const saved = await h.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: {
      imageModel: "fake::fake-image",
      channels: [
        {
          id: "fake",
          name: "Fake",
          baseUrl: "http://127.0.0.1:9",
          apiKey: "sk-fake",
          apiFormat: "openai",
          models: ["fake-image"],
          modelProfiles: [{ model: "fake-image", displayName: "Fake Image", capability: "image" }],
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const canvas = await h.api("PUT", "/zadavu-projects/orders1", {
    project: {
      id: "orders1",
      revision: 0,
      title: "orders1",
      nodes: [{ id: "n1", type: "image", title: "镜头", position: { x: 40, y: 40 }, metadata: { prompt: "一只猫" } }],
      connections: [],
    },
  });
  assert.equal(canvas.status, 200, JSON.stringify(canvas.body));
  const made = await h.api("POST", "/agent-clients", { kind: "other", label: "审批客户端", mode: "read-write", approvalMode: "ask" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const { client, token } = made.body.data;

  // The client speaks to the program itself, as the command-line program
  // does: its own credentials, never the page's.
  // The backend's address ends in "/api".
  const proposed = await fetch(`${h.config.baseURL}/ops/zadavu.generation.propose`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      "X-Desktop-Token": h.config.launchToken,
      "X-Zolvex-Client": client.id,
      Authorization: `Bearer ${token}`,
    },
    body: JSON.stringify({ params: { zadavuId: "orders1", kind: "image", nodeIds: ["n1"] } }),
  });
  const body = await proposed.json();
  assert.equal(proposed.status, 200, JSON.stringify(body));
  const proposalId = body.data.result?.proposalId ?? body.data.proposalId;
  assert.ok(proposalId, JSON.stringify(body));

  const page = await newPage(shared.browser, h);
  await page.goto(`${h.url}/agents`);
  const order = region(page, "待批准的生成单").locator(`[data-proposal-id="${proposalId}"]`);
  await order.getByTestId("order-status").filter({ hasText: "待批准" }).waitFor();
  assert.match(await order.textContent(), /审批客户端/);
  await order.getByRole("button", { name: "批准" }).click();
  // The approval admits the order's task and the row shows it submitted.
  await order.getByTestId("order-status").filter({ hasText: "已提交" }).waitFor();
  const orders = await h.api("GET", "/ops/orders");
  assert.equal(orders.status, 200, JSON.stringify(orders.body));
  const approved = orders.body.data.orders.find((o) => o.proposalId === proposalId);
  assert.equal(approved.status, "submitted");
  assert.equal(approved.approvedBy, "ui");
  assert.equal(approved.taskIds.length, 1);
  await page.context().close();
});

test("an outside client's canvas write is listed and undone from the page", async () => {
  const h = shared.harness;
  const saved = await h.api("PUT", "/zadavu-projects/writes1", {
    project: {
      id: "writes1",
      revision: 0,
      title: "writes1",
      nodes: [{ id: "n1", type: "text", title: "旁白", position: { x: 40, y: 40 }, metadata: {} }],
      connections: [],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const made = await h.api("POST", "/agent-clients", { kind: "codex", label: "写入客户端", mode: "read-write", approvalMode: "caller" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const { client, token } = made.body.data;
  const moved = await fetch(`${h.config.baseURL}/ops/zadavu.node.move`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      "X-Desktop-Token": h.config.launchToken,
      "X-Zolvex-Client": client.id,
      Authorization: `Bearer ${token}`,
    },
    body: JSON.stringify({
      opId: "move-1",
      params: { zadavuId: "writes1", expectedRevision: saved.body.data.project.revision, nodeId: "n1", position: { x: 400, y: 300 } },
    }),
  });
  assert.equal(moved.status, 200, JSON.stringify(await moved.clone().json()));

  const page = await newPage(shared.browser, h);
  await page.goto(`${h.url}/agents`);
  const write = region(page, "外部写入").locator("li", { hasText: "写入客户端" });
  await write.getByRole("button", { name: "撤销", exact: true }).click();
  await write.getByRole("status").filter({ hasText: "已撤销" }).waitFor();
  const doc = await h.api("GET", "/zadavu-projects/writes1");
  assert.equal(doc.status, 200, JSON.stringify(doc.body));
  assert.deepEqual(doc.body.data.project.nodes.find((n) => n.id === "n1").position, { x: 40, y: 40 });
  await page.context().close();
});

test("an outside client's tool calls are listed with their outcome and cost", async () => {
  const h = shared.harness;
  const made = await h.api("POST", "/agent-clients", { kind: "codex", label: "调用客户端", mode: "read-only" });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  const { client, token } = made.body.data;
  const listed = await fetch(`${h.config.baseURL}/business/tools`, {
    headers: {
      "X-Desktop-Token": h.config.launchToken,
      "X-Zolvex-Client": client.id,
      "X-Zolvex-MCP": "1",
      Authorization: `Bearer ${token}`,
    },
  });
  assert.equal(listed.status, 200, await listed.text());

  const page = await newPage(shared.browser, h);
  await page.goto(`${h.url}/agents`);
  const calls = region(page, "最近调用");
  const row = calls.locator("li", { hasText: "business.list" });
  await row.waitFor();
  assert.match(await row.textContent(), /codex/);
  assert.equal(await row.getByTestId("call-result").textContent(), "成功");
  await row.getByText("不计费").waitFor();
  await calls.screenshot({ path: join(tmpdir(), "zx-agent-calls.png") });
  await page.context().close();
});

// The built-in assistant on the Responses, Claude and Gemini kinds, end to
// end: per kind one program whose assistant model speaks that API (a fake
// of it on loopback), the real agent host and the page. A message asking to
// move node A reaches the model with the operations as that API's tools,
// the model's call moves A, the result goes back in that API's form, the
// next turn hears that call and result in the same form, and after a
// reload the turn's undo puts A back. After three turns the
// diagnostics bundle holds the host's request and outcome ledgers and the
// session's messages, with no key in it.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { inflateRawSync } from "node:zlib";
import { ask, createCanvas, flow, moveA, openPanel, stored } from "./assistant_flow.mjs";
import { startWindowProxy } from "./assistant_window.mjs";
import { heardCalls, startFakeModel } from "./fake_model.mjs";
import { launchBrowser, newPage, startHarness } from "./harness.mjs";

const kHostScript = fileURLToPath(new URL("../../agent-host/server.mjs", import.meta.url));
const kKey = "sk-fake-kind-key-never-shown";

// The entries of a zip archive by name (stored or deflated).
function unzip(bytes) {
  const buf = Buffer.from(bytes);
  let end = buf.length - 22;
  while (end >= 0 && buf.readUInt32LE(end) !== 0x06054b50) end--;
  const entries = new Map();
  let at = buf.readUInt32LE(end + 16);
  for (let n = buf.readUInt16LE(end + 10); n > 0; n--) {
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28);
    const skip = nameLen + buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32);
    const name = buf.toString("utf8", at + 46, at + 46 + nameLen);
    const local = buf.readUInt32LE(at + 42);
    const data = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const raw = buf.subarray(data, data + size);
    entries.set(name, method === 8 ? inflateRawSync(raw) : raw);
    at += 46 + skip;
  }
  return entries;
}

// Per kind: the channel protocol, the tools the first request offered,
// and the tool's answer as the second request carries it.
const kKinds = [
  {
    protocol: "responses",
    api: "responses",
    tools: (b) => b.tools.map((t) => [t.type, t.name]),
    back: (b) => {
      const out = b.input.find((i) => i.type === "function_call_output");
      assert.equal(out.call_id, "call_1");
      return JSON.parse(out.output);
    },
  },
  {
    protocol: "claude-api",
    api: "claude",
    tools: (b) => b.tools.map((t) => ["function", t.name, t.input_schema.type]),
    back: (b) => {
      const block = b.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).find((c) => c.type === "tool_result");
      assert.equal(block.tool_use_id, "toolu_1");
      return JSON.parse(block.content);
    },
  },
  {
    protocol: "gemini-generate-content",
    api: "gemini",
    tools: (b) => b.tools[0].functionDeclarations.map((t) => ["function", t.name, t.parametersJsonSchema.type]),
    back: (b) => b.contents.flatMap((c) => c.parts).find((p) => p.functionResponse).functionResponse.response,
  },
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

for (const kind of kKinds) {
  test(`on a ${kind.protocol} model the assistant moves A with a tool, undo after a reload puts it back, and the bundle holds the host's records`, async () => {
    const model = await startFakeModel();
    const harness = await startHarness((root) => {
      const data = join(root, "data");
      mkdirSync(data, { recursive: true, mode: 0o700 });
      writeFileSync(join(data, "agent_config.json"), JSON.stringify({ model: "", hostCommand: process.execPath, hostArgs: [kHostScript] }), { mode: 0o600 });
      return {
        env: { ZOLVEX_AGENT_BASE_URL: model.url, ZOLVEX_AGENT_API_KEY: kKey, ZOLVEX_AGENT_MODEL: "fake-kind", ZOLVEX_AGENT_PROTOCOL: kind.protocol },
      };
    });
    const proxy = await startWindowProxy(harness);
    flow.windowProxy = proxy;
    try {
      await createCanvas("kind", harness);
      const start = await stored("kind", harness);
      model.state.queue.push(moveA("kind", start.revision, { x: 620, y: 300 }), { text: "已把 A 移到右边。" }, { text: "A 在右边。" }, { text: "好的。" });
      const page = await newPage(browser, harness);
      let panel = await openPanel(page, "kind");
      await panel.getByLabel("助手权限").selectOption("zadavu");
      const turn = await ask(panel, "把 A 移到右边");
      assert.equal(await turn.getAttribute("data-state"), "done", await turn.textContent());
      const moved = await stored("kind", harness);
      assert.deepEqual(moved.position, { x: 620, y: 300 });
      assert.deepEqual(model.state.kinds.slice(0, 2), [kind.api, kind.api]);
      // The operations went out as this API's tools, and the move's result
      // came back in its form.
      const offered = kind.tools(model.state.requests[0]);
      assert.ok(offered.some((t) => t[1] === "zadavu_node_move" && t[0] === "function"), JSON.stringify(offered));
      assert.equal(kind.back(model.state.requests[1]).revision, moved.revision);
      await turn.getByTestId("assistant-operation").filter({ hasText: "zadavu.node.move" }).getByText(`版本 ${moved.revision}`).waitFor();
      const turnId = await turn.getAttribute("data-turn-id");

      // Two more turns, then the reloaded page undoes the first.
      for (const words of ["A 在哪里？", "谢谢"]) {
        const more = await ask(panel, words);
        assert.equal(await more.getAttribute("data-state"), "done", await more.textContent());
      }
      // The second turn heard the first one's move and its result, in this
      // API's form.
      const past = heardCalls(kind.api, model.state.requests[2]);
      assert.deepEqual(
        past.map((c) => [c.name, c.arguments.nodeId, c.arguments.position, c.result.revision]),
        [["zadavu_node_move", "a", { x: 620, y: 300 }, moved.revision]],
        JSON.stringify(model.state.requests[2]),
      );
      await page.reload();
      panel = await openPanel(page, "kind");
      const reloaded = panel.locator(`[data-testid="assistant-turn"][data-turn-id="${turnId}"]`);
      await reloaded.getByRole("button", { name: "撤销这一轮" }).click();
      await reloaded.getByTestId("turn-undone").waitFor();
      if (kind === kKinds[0]) {
        await page.emulateMedia({ colorScheme: "dark" });
        await page.setViewportSize({ width: 1280, height: 720 });
        await page.screenshot({ path: join(tmpdir(), "zx-assistant-undone.png") });
      }
      assert.deepEqual((await stored("kind", harness)).position, start.position);
      await page.context().close();

      // The bundle: the host's dispatches and outcomes of the four model
      // requests, the session's model answers and the tool's result.
      const r = await fetch(harness.url + "/api/diagnostics/export", {
        method: "POST",
        headers: { "X-Zolvex-Harness-Token": harness.token, "Content-Type": "application/json" },
        body: "{}",
      });
      assert.equal(r.status, 200);
      const zip = unzip(await r.arrayBuffer());
      const manifest = JSON.parse(zip.get("manifest.json").toString("utf8"));
      const coverage = manifest.collectors.assistantRuntime;
      // Every ledger line and stored message names its turn: the evidence
      // is whole.
      assert.equal(coverage.status, "complete", JSON.stringify(coverage));
      const lines = (bytes) =>
        bytes
          .toString("utf8")
          .split("\n")
          .filter(Boolean)
          .map((l) => JSON.parse(l));
      const records = lines(zip.get("backend/assistant-runtime.jsonl"));
      const count = (name, status) => records.filter((e) => e.name === name && (!status || e.status === status)).length;
      assert.deepEqual(
        [count("model.dispatch"), count("model.outcome", "ok"), count("model.response"), count("zadavu.node.move", "completed")],
        [4, 4, 4, 1],
        JSON.stringify(records),
      );
      assert.ok(records.filter((e) => e.name === "model.dispatch").every((e) => e.turnId && e.model === "fake-kind"));
      // Each record sits under one of the three turns, the first holding
      // the move, and each turn has its stored answer.
      const turns = lines(zip.get("backend/assistant-turns.jsonl")).map((t) => t.id);
      assert.equal(turns.length, 3, JSON.stringify(turns));
      assert.ok(records.every((e) => turns.includes(e.turnId) && e.reason !== "turn_link_not_recorded"), JSON.stringify(records));
      const answered = new Set(records.filter((e) => e.name === "model.response").map((e) => e.turnId));
      assert.deepEqual([...answered].sort(), [...turns].sort());
      assert.ok(records.some((e) => e.name === "zadavu.node.move" && e.turnId === turnId), JSON.stringify(records));
      for (const [name, bytes] of zip) assert.ok(!bytes.includes(kKey), `the key is in ${name}`);
    } finally {
      await proxy.close();
      await harness.stop();
      await model.close();
    }
  });
}

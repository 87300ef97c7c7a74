// The tool server's cost per call: a loopback fake workspace answers one
// read operation; the SDK's client calls it through `zolvex mcp serve`
// over standard input and output, and Node's fetch posts the same request
// with the same headers to the same address. What is left between the two
// is the tool server (framing, the client's rediscovery, one connection a
// request) and the SDK's own work. Then 50 calls at once against one:
// through the SDK's client, through a client of bare lines, and as bare
// requests from a C++ program, the floor of one connection a request.
//
//   ZOLVEX_CLI=<zolvex program> ZOLVEX_BENCH_FAKE=<bench_mcp_fake> \
//     node mcp_roundtrip.mjs [calls]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
import {
  StdioClientTransport,
  getDefaultEnvironment,
} from "../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js";

const kCalls = Number(process.argv[2] ?? 2000);
const kConcurrent = 50;
const program = process.env.ZOLVEX_CLI;
if (!program) throw new Error("ZOLVEX_CLI names the zolvex program");

// The fake workspace is a small program of its own (mcp_fake.cc): threads
// blocked in accept on one socket, each answering a connection whole, so
// it answers 50 calls at once about as fast as one: what the 50 at once
// measure is then this side, not the fake. Its input is this process's
// pipe: when this process goes, the fake goes.
const fakeProgram = process.env.ZOLVEX_BENCH_FAKE;
if (!fakeProgram) throw new Error("ZOLVEX_BENCH_FAKE names the fake workspace program");
const home = fs.mkdtempSync(path.join(os.tmpdir(), "bench-mcp-"));
const fake = spawn(fakeProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
const port = await new Promise((resolve, reject) => {
  let text = "";
  fake.stdout.on("data", (c) => {
    text += c;
    if (text.includes("\n")) resolve(Number(text.trim()));
  });
  fake.once("exit", (code) => reject(new Error(`fake workspace exited ${code}`)));
});
const base = `http://127.0.0.1:${port}/api`;
const serveEnv = { ...getDefaultEnvironment(), HOME: home, ZOLVEX_BASE_URL: base, ZOLVEX_CLIENT_ID: "bench", ZOLVEX_CLIENT_TOKEN: "t" };

const transport = new StdioClientTransport({
  command: program,
  args: ["mcp", "serve"],
  env: serveEnv,
  stderr: "pipe",
});
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);

const args = { zadavuId: "c1" };
const viaMcp = () => client.callTool({ name: "zadavu.get", arguments: args });
const direct = () =>
  fetch(`${base}/ops/zadavu.get`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-zolvex-client": "bench", authorization: "Bearer t", "x-zolvex-mcp": "1" },
    body: JSON.stringify({ opId: "", params: args }),
  }).then((r) => r.json());

// A second `zolvex mcp serve` spoken to line by line: call(n) writes n
// tools/call lines in one write and resolves once all n are answered.
async function RawServer() {
  const child = spawn(program, ["mcp", "serve"], { env: serveEnv, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = new Map();
  let pending = "";
  let nextId = 1;
  child.once("exit", (code) => {
    for (const done of waiting.values()) done.reject(new Error(`zolvex mcp serve exited ${code}`));
    waiting.clear();
  });
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    pending += chunk;
    for (let nl; (nl = pending.indexOf("\n")) >= 0; ) {
      const answer = JSON.parse(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      const done = waiting.get(answer.id);
      if (!done) continue;
      waiting.delete(answer.id);
      if (answer.error || answer.result?.isError) done.reject(new Error(JSON.stringify(answer)));
      else done.resolve(answer.result);
    }
  });
  const send = (lines, ids) => {
    const answered = ids.map((id) => new Promise((resolve, reject) => waiting.set(id, { resolve, reject })));
    child.stdin.write(lines);
    return Promise.all(answered);
  };
  const request = (id, method, params) => JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n";
  await send(request(nextId, "initialize", { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } }), [nextId++]);
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  return {
    call(n) {
      const ids = Array.from({ length: n }, () => nextId++);
      return send(ids.map((id) => request(id, "tools/call", { name: "zadavu.get", arguments: args })).join(""), ids);
    },
    close() {
      child.stdin.end();
    },
  };
}

async function serial(fn, n) {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await fn();
  return ((performance.now() - t0) * 1000) / n;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Rounds of one() then many(), each timed; the medians in milliseconds.
async function OneAgainstMany(one, many, rounds) {
  const ones = [];
  const manys = [];
  for (let round = 0; round < rounds; round++) {
    let t0 = performance.now();
    await one();
    ones.push(performance.now() - t0);
    t0 = performance.now();
    await many();
    manys.push(performance.now() - t0);
  }
  return { one: median(ones), many: median(manys) };
}
const fifty = (fn) => () => Promise.all(Array.from({ length: kConcurrent }, fn));

try {
  await serial(viaMcp, 50);
  await serial(direct, 50);
  const mcpUs = await serial(viaMcp, kCalls);
  const directUs = await serial(direct, kCalls);
  const overheadMs = (mcpUs - directUs) / 1000;
  console.log(`tools/call through zolvex mcp serve: ${kCalls} calls, ${mcpUs.toFixed(0)} µs a call`);
  console.log(`fetch of the same request: ${kCalls} calls, ${directUs.toFixed(0)} µs a call`);
  console.log(`overhead ${overheadMs.toFixed(2)} ms a call (target under 5)`);

  const sdk = await OneAgainstMany(viaMcp, fifty(viaMcp), 20);
  console.log(`one call ${sdk.one.toFixed(2)} ms, ${kConcurrent} at once ${sdk.many.toFixed(2)} ms (median of 20): ${(sdk.many / sdk.one).toFixed(2)}x (target at most 2)`);
  // The same with fetch alone: what the fake workspace and this process
  // allow at all, the peer of the figure above.
  const fetched = await OneAgainstMany(direct, fifty(direct), 20);
  console.log(`fetch: one ${fetched.one.toFixed(2)} ms, ${kConcurrent} at once ${fetched.many.toFixed(2)} ms: ${(fetched.many / fetched.one).toFixed(2)}x`);

  // The same two figures with a client that writes the calls' lines and
  // matches the answers by id. The SDK's client checks every answer
  // against its schemas on its one thread; this client's own work for 50
  // answers is 50 JSON.parse calls, so what it reads is the tool server's.
  const raw = await RawServer();
  try {
    const one = () => raw.call(1);
    const many = () => raw.call(kConcurrent);
    await serial(one, 50);
    await many();
    const bare = await OneAgainstMany(one, many, 50);
    console.log(`tool server alone: one call ${bare.one.toFixed(2)} ms, ${kConcurrent} at once ${bare.many.toFixed(2)} ms (median of 50): ${(bare.many / bare.one).toFixed(2)}x (target at most 2)`);
  } finally {
    raw.close();
  }
  // The floor under both: the same request on a connection of its own from
  // a plain C++ program, one and then 50 at once from 50 threads. The tool
  // server's workspace client opens a connection a request and closes it,
  // so its 50 at once cannot be quicker than these.
  const probe = spawn(fakeProgram, ["probe", String(port)], { stdio: ["ignore", "pipe", "inherit"] });
  let probeText = "";
  probe.stdout.on("data", (c) => (probeText += c));
  const probeCode = await new Promise((resolve) => probe.once("exit", resolve));
  if (probeCode !== 0) throw new Error(`the bare call probe exited ${probeCode}`);
  process.stdout.write(probeText);
} finally {
  await client.close();
  fake.stdin.end();
  fs.rmSync(home, { recursive: true, force: true });
}

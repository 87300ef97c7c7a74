// The tool server's cost per call: a loopback fake workspace answers one
// read operation; the SDK's client calls it through `zolvex mcp serve`
// over standard input and output, and Node's fetch posts the same request
// with the same headers to the same address. What is left between the two
// is the tool server (framing, the client's rediscovery, one connection a
// request) and the SDK's own work. Then 50 calls at once against one.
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

const transport = new StdioClientTransport({
  command: program,
  args: ["mcp", "serve"],
  env: { ...getDefaultEnvironment(), HOME: home, ZOLVEX_BASE_URL: base, ZOLVEX_CLIENT_ID: "bench", ZOLVEX_CLIENT_TOKEN: "t" },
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

async function serial(fn, n) {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await fn();
  return ((performance.now() - t0) * 1000) / n;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  await serial(viaMcp, 50);
  await serial(direct, 50);
  const mcpUs = await serial(viaMcp, kCalls);
  const directUs = await serial(direct, kCalls);
  const overheadMs = (mcpUs - directUs) / 1000;
  console.log(`tools/call through zolvex mcp serve: ${kCalls} calls, ${mcpUs.toFixed(0)} µs a call`);
  console.log(`fetch of the same request: ${kCalls} calls, ${directUs.toFixed(0)} µs a call`);
  console.log(`overhead ${overheadMs.toFixed(2)} ms a call (target under 5)`);

  const one = [];
  const many = [];
  for (let round = 0; round < 20; round++) {
    let t0 = performance.now();
    await viaMcp();
    one.push(performance.now() - t0);
    t0 = performance.now();
    await Promise.all(Array.from({ length: kConcurrent }, viaMcp));
    many.push(performance.now() - t0);
  }
  const ratio = median(many) / median(one);
  console.log(`one call ${median(one).toFixed(2)} ms, ${kConcurrent} at once ${median(many).toFixed(2)} ms (median of 20): ${ratio.toFixed(2)}x (target at most 2)`);
  // The same with fetch alone: what the fake workspace and this process
  // allow at all, the peer of the figure above.
  const oneDirect = [];
  const manyDirect = [];
  for (let round = 0; round < 20; round++) {
    let t0 = performance.now();
    await direct();
    oneDirect.push(performance.now() - t0);
    t0 = performance.now();
    await Promise.all(Array.from({ length: kConcurrent }, direct));
    manyDirect.push(performance.now() - t0);
  }
  console.log(`fetch: one ${median(oneDirect).toFixed(2)} ms, ${kConcurrent} at once ${median(manyDirect).toFixed(2)} ms: ${(median(manyDirect) / median(oneDirect)).toFixed(2)}x`);
} finally {
  await client.close();
  fake.stdin.end();
  fs.rmSync(home, { recursive: true, force: true });
}

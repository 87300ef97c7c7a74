// A scripted agent host for the assistant panel's tests, started by the
// program as its agent host (agent_config.json names node and this file).
// It proves its instance on /health like the real one and answers the
// desktop's other paths from script=FILE, read again on every request: a
// JSON object whose keys are "METHOD /path" (no query) and whose values
// are {"status", "json"} (with "wait": NAME, answered once the file NAME
// exists beside the script) or, for a stream, {"status", "lines"}: each line
// is sent with a line feed, "{{turnId}}" and "{{sessionId}}" replaced by
// the values of the request body, and a line "@wait NAME" holds the
// stream until the file NAME exists beside the script. An unscripted
// path answers 200 {"ok": true}. requests=FILE receives one JSON line per
// request but the health probe: {"method", "url", "body"}.
import { createHash } from "node:crypto";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";

const env = process.env;
const settings = Object.fromEntries(process.argv.slice(2).map((a) => [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)]));
const proof = createHash("sha256").update(env.ZOLVEX_AGENT_INSTANCE_NONCE || "").digest("hex").slice(0, 16);

function scripted() {
  try {
    return JSON.parse(readFileSync(settings.script, "utf8"));
  } catch {
    return {};
  }
}

// The stream waits on a file the test makes; the host polls for it, the
// test itself never waits on time.
function appeared(name) {
  const path = join(dirname(settings.script), name);
  return new Promise((resolve) => {
    const look = () => (existsSync(path) ? resolve() : setTimeout(look, 20));
    look();
  });
}

async function answer(req, res, body) {
  const path = req.url.split("?")[0];
  if (path === "/health") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ instance: proof, ok: true, busy: false, model: env.ZOLVEX_AGENT_MODEL || "" }));
    return;
  }
  if (settings.requests) appendFileSync(settings.requests, `${JSON.stringify({ method: req.method, url: req.url, body })}\n`);
  const entry = scripted()[`${req.method} ${path}`];
  if (!entry) {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ ok: true }));
    return;
  }
  if (!entry.lines) {
    if (entry.wait) await appeared(entry.wait);
    res.writeHead(entry.status || 200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(entry.json ?? null));
    return;
  }
  let values = {};
  try {
    values = JSON.parse(body);
  } catch {
    values = {};
  }
  res.writeHead(entry.status || 200, { "Content-Type": "application/x-ndjson" });
  for (const line of entry.lines) {
    if (line.startsWith("@wait ")) {
      await appeared(line.slice(6));
      continue;
    }
    res.write(`${line.replaceAll("{{turnId}}", values.turnId ?? "").replaceAll("{{sessionId}}", values.sessionId ?? "")}\n`);
  }
  res.end();
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => void answer(req, res, Buffer.concat(chunks).toString("utf8")));
});
if (env.ZOLVEX_AGENT_PIPE) server.listen(env.ZOLVEX_AGENT_PIPE);
else if (env.ZOLVEX_AGENT_LISTEN_FD) server.listen({ fd: Number(env.ZOLVEX_AGENT_LISTEN_FD) });
else server.listen(Number(env.ZOLVEX_AGENT_PORT), "127.0.0.1");
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();

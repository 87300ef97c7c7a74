// A stand-in agent host for the supervisor's tests. Its first argument
// picks its fault: "ok" (a well-behaved host), "wrong-instance", "not-ok",
// "exit-early", "slow" (listens after delay=MS), "ignore-eof", "impostor"
// (a second process serves the socket and records what it hears in
// record=FILE). dump=FILE receives the environment as JSON. Settings come
// as arguments because the child's environment is filtered.
//
// A well-behaved host also answers the desktop's other paths from
// script=FILE, read again on every request: a JSON object whose keys are
// "METHOD /path" (no query) and whose values are {"status", "json"} (a
// value sent as JSON), {"status", "raw"} (text sent as it is),
// {"bigString": N} (a JSON text of N bytes plus its quotes) or
// {"stall": true} (no answer ever), {"drop": true} (the request read, its
// connection closed without an answer), or a stream (see stream below);
// "health" adds its keys to the health answer. An unscripted path answers 200 {"ok": true, "path"}.
// An entry with "closeAfter": true closes its connection once its answer
// is out, and then writes the line {"closed": <connection>} to requests.
// requests=FILE receives one JSON line per request but the health probe:
// {"method", "url", "headers", "body", "connection"}, the connection
// numbered in the order the host accepted them.
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { createServer } from 'node:http';

const env = process.env;
const mode = process.argv[2] || 'ok';
const settings = Object.fromEntries(process.argv.slice(3).map((a) => [a.slice(0, a.indexOf('=')), a.slice(a.indexOf('=') + 1)]));
if (settings.dump) {
  writeFileSync(`${settings.dump}.tmp`, JSON.stringify(env));
  renameSync(`${settings.dump}.tmp`, settings.dump);
}
const nonce = env.ZOLVEX_AGENT_INSTANCE_NONCE || '';
const proof = createHash('sha256').update(nonce).digest('hex').slice(0, 16);

function scripted() {
  if (!settings.script) return {};
  try {
    return JSON.parse(readFileSync(settings.script, 'utf8'));
  } catch {
    return {};
  }
}

function answer(req, res, body) {
  const path = req.url.split('?')[0];
  const script = scripted();
  if (path === '/health') {
    let health = { instance: proof, ok: true, busy: false, model: env.ZOLVEX_AGENT_MODEL || '' };
    if (mode === 'wrong-instance') health = { ...health, instance: '0000000000000000' };
    if (mode === 'not-ok') health = { ...health, ok: false, reason: 'warming' };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ...health, ...(script.health || {}) }));
    return;
  }
  const connection = req.socket.connectionNumber;
  if (settings.requests) {
    appendFileSync(settings.requests, `${JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body, connection })}\n`);
  }
  const entry = script[`${req.method} ${path}`];
  if (!entry) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ ok: true, path }));
    return;
  }
  if (entry.stall) return;
  if (entry.drop) {
    req.socket.destroy();
    return;
  }
  if (entry.closeAfter) {
    res.on('finish', () => {
      req.socket.destroy();
      if (settings.requests) appendFileSync(settings.requests, `${JSON.stringify({ closed: connection })}\n`);
    });
  }
  if (entry.chunks !== undefined || entry.generate !== undefined) {
    stream(res, entry, body);
    return;
  }
  res.writeHead(entry.status || 200, { 'Content-Type': 'application/json' });
  if (entry.bigString !== undefined) res.end(`"${'a'.repeat(entry.bigString)}"`);
  else if (entry.raw !== undefined) res.end(entry.raw);
  else res.end(JSON.stringify(entry.json ?? null));
}

// A streamed answer: "chunks" are texts written one at a time ("{{turnId}}"
// becomes the request body's turnId; an entry {"waitFor": FILE} waits until
// FILE exists), or "generate" {"lines": N, "bytes": B} writes N JSON lines
// of about B bytes each and then this turn's turn_end. "contentType" names
// the answer's type.
async function stream(res, entry, body) {
  let turnId = '';
  try {
    turnId = JSON.parse(body).turnId || '';
  } catch {}
  res.writeHead(entry.status || 200, { 'Content-Type': entry.contentType || 'application/x-ndjson' });
  const write = (text) => (res.write(text) ? Promise.resolve() : new Promise((ok) => res.once('drain', ok)));
  for (const chunk of entry.chunks || []) {
    if (typeof chunk === 'string') {
      await write(chunk.replaceAll('{{turnId}}', turnId));
      continue;
    }
    while (chunk.waitFor && !existsSync(chunk.waitFor)) await new Promise((ok) => setTimeout(ok, 10));
  }
  if (entry.generate) {
    const { lines, bytes } = entry.generate;
    const pad = 'x'.repeat(Math.max(0, bytes - 40));
    let batch = '';
    for (let i = 0; i < lines; i++) {
      batch += `{"type":"delta","seq":${i},"text":"${pad}"}\n`;
      if (batch.length >= 65536) {
        await write(batch);
        batch = '';
      }
    }
    await write(`${batch}{"type":"turn_end","turnId":"${turnId}"}\n`);
  }
  res.end();
}

let connections = 0;

function serve(record) {
  const server = createServer((req, res) => {
    if (record) appendFileSync(record, `${JSON.stringify(req.headers)}\n`);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => answer(req, res, Buffer.concat(chunks).toString('utf8')));
  });
  server.on('connection', (socket) => { socket.connectionNumber = ++connections; });
  if (env.ZOLVEX_AGENT_PIPE) server.listen(env.ZOLVEX_AGENT_PIPE);
  else if (env.ZOLVEX_AGENT_LISTEN_FD) server.listen({ fd: Number(env.ZOLVEX_AGENT_LISTEN_FD) });
  else server.listen(Number(env.ZOLVEX_AGENT_PORT), '127.0.0.1');
}

if (mode === 'serve') {
  serve(settings.record);
} else if (mode === 'exit-early') {
  process.exit(3);
} else if (mode === 'impostor') {
  spawn(process.execPath, [new URL(import.meta.url).pathname, 'serve', `record=${settings.record ?? ''}`], { stdio: 'ignore' });
  setInterval(() => {}, 1000);
} else {
  setTimeout(() => serve(), mode === 'slow' ? Number(settings.delay || '1500') : 0);
  if (mode === 'ignore-eof') {
    process.stdin.resume();
    process.on('SIGTERM', () => {});
    setInterval(() => {}, 1000);
  } else {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();
  }
}

// A stand-in agent host for the supervisor's tests. Its first argument
// picks its fault: "ok" (a well-behaved host), "wrong-instance", "not-ok",
// "exit-early", "slow" (listens after delay=MS), "ignore-eof", "impostor"
// (a second process serves the socket and records what it hears in
// record=FILE). dump=FILE receives the environment as JSON. Settings come
// as arguments because the child's environment is filtered.
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { appendFileSync, writeFileSync, renameSync } from 'node:fs';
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

function serve(record) {
  const server = createServer((req, res) => {
    if (record) appendFileSync(record, `${JSON.stringify(req.headers)}\n`);
    let body = { instance: proof, ok: true, busy: false, model: env.ZOLVEX_AGENT_MODEL || '' };
    if (mode === 'wrong-instance') body = { ...body, instance: '0000000000000000' };
    if (mode === 'not-ok') body = { ...body, ok: false, reason: 'warming' };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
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

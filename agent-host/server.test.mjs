// node --test agent-host/server.test.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { request, createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(new URL('./server.mjs', import.meta.url));

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// A streaming chat-completions provider that answers two deltas.
async function fakeProvider() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ url: req.url, auth: req.headers.authorization, body: JSON.parse(body) });
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write('data: {"choices":[{"delta":{"content":"Hel"}}]}\n\n');
      res.write('data: {"choices":[{"delta":{"content":"lo"}}]}\n\n');
      res.end('data: [DONE]\n\n');
    });
  });
  const port = await listen(server);
  return { server, port, seen };
}

function call(socketPath, method, path, headers = {}, body) {
  return new Promise((resolve, reject) => {
    const req = request({ socketPath, method, path, headers }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function startChild(extraEnv) {
  const dir = mkdtempSync(join(tmpdir(), 'agent-host-'));
  const pipe = join(dir, 'a.sock');
  const nonce = '0123456789abcdef0123456789abcdef';
  const child = spawn(process.execPath, [script], {
    env: {
      PATH: process.env.PATH, ZOLVEX_AGENT_PIPE: pipe, ZOLVEX_AGENT_INSTANCE_NONCE: nonce,
      ZOLVEX_AGENT_HOST_TOKEN: 'tok', ZOLVEX_AGENT_LIFETIME_STDIN: '1', ...extraEnv,
    },
    stdio: ['pipe', 'inherit', 'inherit'],
  });
  const auth = { 'X-Zolvex-Agent-Token': 'tok', 'X-Zolvex-Instance-Nonce': nonce };
  for (let i = 0; i < 200; i++) {
    try {
      await call(pipe, 'GET', '/health', auth);
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, pipe, nonce, auth, exited, cleanup: () => { child.kill('SIGKILL'); rmSync(dir, { recursive: true, force: true }); } };
}

test('health proves the instance and a wrong caller is refused', async () => {
  const provider = await fakeProvider();
  const host = await startChild({ ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x' });
  try {
    const ok = await call(host.pipe, 'GET', '/health', host.auth);
    assert.equal(ok.status, 200);
    const health = JSON.parse(ok.text);
    assert.equal(health.instance, createHash('sha256').update(host.nonce).digest('hex').slice(0, 16));
    assert.equal(health.ok, true);
    assert.equal(health.busy, false);
    assert.equal(health.model, 'm1');
    for (const headers of [{}, { ...host.auth, 'X-Zolvex-Agent-Token': 'tok2' }, { ...host.auth, 'X-Zolvex-Instance-Nonce': 'x' }]) {
      const refused = await call(host.pipe, 'GET', '/health', headers);
      assert.equal(refused.status, 401);
      assert.equal(JSON.parse(refused.text).instance, undefined);
    }

    const chat = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' }, JSON.stringify({ message: 'hi' }));
    assert.equal(chat.status, 200);
    const events = chat.text.split('\n\n').filter(Boolean).map((e) => JSON.parse(e.slice(6)));
    assert.deepEqual(events, [{ text: 'Hel' }, { text: 'lo' }, { done: true }]);
    assert.equal(provider.seen[0].url, '/v1/chat/completions');
    assert.equal(provider.seen[0].auth, 'Bearer sk-x');
    assert.equal(provider.seen[0].body.stream, true);
  } finally {
    host.cleanup();
    provider.server.close();
  }
});

test('without a model the host is not ready', async () => {
  const host = await startChild({});
  try {
    const health = JSON.parse((await call(host.pipe, 'GET', '/health', host.auth)).text);
    assert.equal(health.ok, false);
    assert.equal(health.reason, 'model_not_configured');
  } finally {
    host.cleanup();
  }
});

test('closing standard input ends the process', async () => {
  const host = await startChild({});
  try {
    host.child.stdin.end();
    assert.equal(await host.exited, 0);
  } finally {
    host.cleanup();
  }
});

// `zolvex mcp serve` driven by the Model Context Protocol SDK's own client
// over standard input and output, against a fake workspace on loopback that
// checks the credential headers and the operation bodies it receives.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import {
  StdioClientTransport,
  getDefaultEnvironment,
} from '@modelcontextprotocol/sdk/client/stdio.js';

const PROGRAM = process.env.ZOLVEX_PROGRAM;
assert.ok(PROGRAM, 'ZOLVEX_PROGRAM names the built zolvex program');

const CLIENT_ID = 'cli-test-client';
const CLIENT_TOKEN = 'tok-123';

function envelope(data) {
  return JSON.stringify({ code: 0, data, msg: 'ok' });
}

// A workspace with the given operations and catalogue. `onOp(name, body)`
// answers an operation call with its result data; requests are recorded.
async function startWorkspace({ ops = [], catalog = [], onOp, onOther, opsDelayMs = 0 } = {}) {
  const requests = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      const entry = { method: req.method, url: req.url, headers: req.headers, body, closed: false };
      requests.push(entry);
      res.on('close', () => {
        entry.closed = true;
        for (const w of waiters.splice(0)) w();
      });
      for (const w of waiters.splice(0)) w();
      // Every request carries the registered client's credentials.
      if (req.headers['x-zolvex-client'] !== CLIENT_ID ||
          req.headers.authorization !== `Bearer ${CLIENT_TOKEN}`) {
        res.writeHead(403, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ code: 403, reason: 'forbidden', msg: 'bad credentials' }));
        return;
      }
      res.setHeader('content-type', 'application/json');
      if (req.method === 'GET' && req.url === '/api/ops') {
        if (opsDelayMs > 0) await new Promise((r) => setTimeout(r, opsDelayMs));
        if (!res.destroyed) res.end(envelope({ ops, readOnly: false, client: CLIENT_ID }));
        return;
      }
      if (req.method === 'GET' && req.url === '/api/business/tools') {
        if (catalog === null) {
          res.writeHead(404);
          res.end(JSON.stringify({ code: 404, reason: 'not_found', msg: 'no catalogue' }));
          return;
        }
        res.end(envelope({ tools: catalog }));
        return;
      }
      if (req.method === 'POST' && req.url.startsWith('/api/ops/')) {
        const parsed = JSON.parse(body);
        assert.deepEqual(Object.keys(parsed).sort(), ['opId', 'params']);
        const data = await onOp(decodeURIComponent(req.url.slice('/api/ops/'.length)), parsed, res);
        if (data !== undefined && !res.destroyed) res.end(envelope(data));
        return;
      }
      if (onOther && onOther(req, body, res)) return;
      res.writeHead(404);
      res.end(JSON.stringify({ code: 404, reason: 'not_found', msg: 'no route' }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    port,
    requests,
    // Waits (at most 10 s) until pred() holds over the recorded requests.
    async until(pred) {
      const deadline = Date.now() + 10000;
      while (!pred()) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error('timed out waiting for the workspace');
        await new Promise((r) => {
          const t = setTimeout(r, Math.min(left, 200));
          waiters.push(() => {
            clearTimeout(t);
            r();
          });
        });
      }
    },
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

const homes = [];
after(() => {
  for (const dir of homes) fs.rmSync(dir, { recursive: true, force: true });
});

function tempHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zolvex-mcp-'));
  homes.push(dir);
  fs.mkdirSync(path.join(dir, 'data'));
  return dir;
}

function serverEnv(home, port) {
  const env = {
    ...getDefaultEnvironment(),
    HOME: home,
    ZOLVEX_DATA_DIR: path.join(home, 'data'),
    XDG_RUNTIME_DIR: path.join(home, 'xdg'),
    ZOLVEX_CLIENT_ID: CLIENT_ID,
    ZOLVEX_CLIENT_TOKEN: CLIENT_TOKEN,
  };
  if (port) env.ZOLVEX_BASE_URL = `http://127.0.0.1:${port}/api`;
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  return env;
}

async function connect(port, args = [], extraEnv = {}) {
  const home = tempHome();
  const transport = new StdioClientTransport({
    command: PROGRAM,
    args: ['mcp', 'serve', ...args],
    env: { ...serverEnv(home, port), ...extraEnv },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (c) => (stderr += c));
  const client = new Client({ name: 'zolvex-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

const schema = (extra = {}) => ({ type: 'object', properties: { zadavuId: { type: 'string' } }, ...extra });
const writeSchema = {
  type: 'object',
  properties: { title: { type: 'string' }, operationId: { type: 'string' } },
  required: ['operationId'],
};
const catalogEntry = {
  id: 'business_get_assets',
  summary: 'GET /assets',
  method: 'GET',
  path: '/assets',
  readOnly: true,
  params: { type: 'object', properties: { query: { type: 'object' } } },
};

test('identity, tool list and the first line on standard error', async () => {
  const ws = await startWorkspace({
    ops: [
      { id: 'conversation.send', summary: 'send', readOnly: false, params: writeSchema },
      { id: 'skill.publisher.x', summary: 'publisher', readOnly: true, params: schema() },
      { id: 'skill.script.run', summary: 'run', readOnly: false, params: writeSchema },
      { id: 'zadavu.get', summary: 'get a canvas', readOnly: true, params: schema() },
    ],
    catalog: [catalogEntry],
  });
  const { client, stderr } = await connect(ws.port);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'zolvex', version: '1.0.0' });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(),
      ['business.call', 'business.list', 'skill.publisher.x', 'zadavu.get']);
    const get = tools.find((t) => t.name === 'zadavu.get');
    assert.equal(get.description, 'get a canvas');
    assert.deepEqual(get.inputSchema, schema());
    assert.deepEqual(get.annotations, { readOnlyHint: true });
    assert.deepEqual(tools.find((t) => t.name === 'business.call').annotations, { readOnlyHint: false });
    assert.ok(stderr().startsWith('zolvex mcp serve: 4 个工具'), stderr());
    assert.match(stderr(), new RegExp(`base=http://127.0.0.1:${ws.port}/api（ZOLVEX_BASE_URL），client=${CLIENT_ID}`));
  } finally {
    await client.close();
    await ws.close();
  }
});

test('write tools need an operation id, which is sent trimmed beside the parameters', async () => {
  const calls = [];
  const ws = await startWorkspace({
    ops: [
      { id: 'zadavu.get', summary: 'get', readOnly: true, params: schema() },
      { id: 'zadavu.node.update', summary: 'update', readOnly: false, params: writeSchema },
    ],
    onOp: (name, body) => {
      calls.push({ name, body });
      return { ok: true, name };
    },
  });
  const { client } = await connect(ws.port);
  try {
    const refused = await client.callTool({ name: 'zadavu.node.update', arguments: { title: 'x' } });
    assert.equal(refused.isError, true);
    assert.deepEqual(refused.content, [{
      type: 'text',
      text: '{"code":8,"message":"写操作必须在参数里提供 operationId，并在重试时复用同一个值","reason":"missing_operation_id"}',
    }]);
    const blank = await client.callTool({ name: 'zadavu.node.update', arguments: { operationId: 7 } });
    assert.equal(blank.isError, true);
    assert.equal(calls.length, 0, 'nothing reached the workspace');

    const done = await client.callTool({
      name: 'zadavu.node.update',
      arguments: { title: 'x', operationId: ' k1 ', opId: 'sneaky' },
    });
    assert.equal(done.isError, undefined);
    assert.deepEqual(done.content, [{ type: 'text', text: '{"ok":true,"name":"zadavu.node.update"}' }]);
    assert.deepEqual(calls, [{ name: 'zadavu.node.update', body: { opId: 'k1', params: { title: 'x' } } }]);

    // A read sends no key whatever the arguments say.
    await client.callTool({ name: 'zadavu.get', arguments: { zadavuId: 'c1', operationId: 'zz' } });
    assert.deepEqual(calls[1].body, { opId: '', params: { zadavuId: 'c1' } });

    const bad = await client.callTool({ name: 'zadavu.get', arguments: [1, 2] });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /"reason":"invalid_arguments"/);

    const list = ws.requests.find((r) => r.url === '/api/ops');
    assert.equal(list.headers['x-zolvex-mcp'], undefined, 'the start-up list is no tool call');
    const update = ws.requests.find((r) => r.url === '/api/ops/zadavu.node.update');
    assert.equal(update.headers['x-zolvex-mcp'], '1');
  } finally {
    await client.close();
    await ws.close();
  }
});

test('a media result gives its image and audio as blocks and a fact for every part', async () => {
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
  const wav = Buffer.from('RIFF....WAVE');
  const source = { zadavuId: 'c1', nodeId: 'n1', startMs: 0, endMs: 500 };
  const ws = await startWorkspace({
    ops: [{ id: 'media.frames', summary: 'frames', readOnly: true, params: schema() }],
    onOp: (name, body) => {
      const parts = body.params.broken
        ? [{ type: 'image', mimeType: 'image/png', data: '@@not base64@@' }]
        : [
          { type: 'image', mimeType: 'image/png', data: png.toString('base64'), sha256: 'aa', source },
          { type: 'audio', mimeType: 'audio/wav', data: wav.toString('base64') },
          { type: 'video', mimeType: 'video/mp4', data: Buffer.from('mp4').toString('base64') },
        ];
      return { op: name, result: { content: parts, frames: 2 }, zadavuId: 'c1' };
    },
  });
  const { client } = await connect(ws.port);
  try {
    const r = await client.callTool({ name: 'media.frames', arguments: {} });
    assert.equal(r.content.length, 3);
    assert.equal(r.content[0].type, 'text');
    const facts = JSON.parse(r.content[0].text);
    assert.equal(facts.op, 'media.frames');
    assert.equal(facts.result.frames, 2);
    assert.deepEqual(facts.result.content, [
      { attached: 'image', mimeType: 'image/png', sha256: 'aa', source, type: 'image' },
      { attached: 'audio', mimeType: 'audio/wav', type: 'audio' },
      {
        mimeType: 'video/mp4',
        note: '视频片段未附带：MCP 没有视频内容类型。看画面请用 mode=frames，看连续动作或听声音请用 media.review。',
        type: 'video',
      },
    ]);
    assert.ok(!r.content[0].text.includes(png.toString('base64')));
    assert.deepEqual(r.content[1], { type: 'image', data: png.toString('base64'), mimeType: 'image/png' });
    assert.deepEqual(r.content[2], { type: 'audio', data: wav.toString('base64'), mimeType: 'audio/wav' });

    const broken = await client.callTool({ name: 'media.frames', arguments: { broken: true } });
    assert.equal(broken.content.length, 1);
    assert.deepEqual(JSON.parse(broken.content[0].text).result.content,
      [{ mimeType: 'image/png', note: '媒体数据无法解码，未附带', type: 'image' }]);
  } finally {
    await client.close();
    await ws.close();
  }
});

test('an aborted call ends its request to the workspace and the server serves on', async () => {
  const ws = await startWorkspace({
    ops: [{ id: 'task.wait', summary: 'wait', readOnly: true, params: schema() }],
    onOp: (name, body) => (body.params.hang ? undefined : { waited: false }),
  });
  const { client } = await connect(ws.port);
  try {
    const abort = new AbortController();
    const pending = client.callTool({ name: 'task.wait', arguments: { hang: true } }, undefined,
      { signal: abort.signal });
    await ws.until(() => ws.requests.some((r) => r.url === '/api/ops/task.wait'));
    abort.abort('changed my mind');
    await assert.rejects(pending);
    const hung = ws.requests.find((r) => r.url === '/api/ops/task.wait');
    await ws.until(() => hung.closed);
    const next = await client.callTool({ name: 'task.wait', arguments: {} });
    assert.deepEqual(next.content, [{ type: 'text', text: '{"waited":false}' }]);
  } finally {
    await client.close();
    await ws.close();
  }
});

// Runs the program directly: its exit code, and what it wrote.
function runDirect(env) {
  return new Promise((resolve) => {
    const child = spawn(PROGRAM, ['mcp', 'serve'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    child.on('close', (code) => resolve({ code, out, err }));
  });
}

test('without a workspace the server ends before any protocol output', async () => {
  const home = tempHome();
  const env = serverEnv(home, 0);
  const direct = await runDirect(env);
  assert.equal(direct.code, 9);
  assert.equal(direct.out, '');
  assert.match(direct.err, /^zolvex: runtime_not_found: /m);

  const transport = new StdioClientTransport({ command: PROGRAM, args: ['mcp', 'serve'], env, stderr: 'pipe' });
  const messages = [];
  const client = new Client({ name: 'zolvex-test', version: '1.0.0' });
  const onmessage = () => messages.push(1);
  transport.onmessage = onmessage;
  await assert.rejects(client.connect(transport));
  assert.equal(messages.length, 0, 'nothing came on standard output');
});

test('a workspace slower than 5 s to list its operations is a start-up time-out', async () => {
  const ws = await startWorkspace({ ops: [], opsDelayMs: 6000 });
  try {
    const direct = await runDirect(serverEnv(tempHome(), ws.port));
    assert.equal(direct.code, 9);
    assert.equal(direct.out, '');
    assert.match(direct.err,
      /zolvex: mcp_startup_timeout: 连接 Zolvex 工作区超过 5 秒，请确认 Zolvex 已启动且工作区可以访问/);
  } finally {
    await ws.close();
  }
});

const gatewayCatalog = [
  catalogEntry,
  {
    id: 'business_post_asset_folders', summary: 'POST /asset-folders', method: 'POST',
    path: '/asset-folders', readOnly: false,
    params: { type: 'object', properties: { body: {} } },
  },
  {
    id: 'business_get_poster', summary: 'GET /poster', method: 'GET', path: '/poster',
    readOnly: true, params: { type: 'object', properties: {} },
  },
  {
    id: 'business_get_tasks_id', summary: 'GET /tasks/:id', method: 'GET', path: '/tasks/:id',
    readOnly: true, params: { type: 'object', properties: { path: { type: 'object' } } },
  },
];
const poster = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 9]);

function gatewayRoutes(req, body, res) {
  if (req.url === '/api/poster') {
    res.setHeader('content-type', 'image/png');
    res.end(poster);
    return true;
  }
  if (req.url === '/api/asset-folders' || req.url.startsWith('/api/assets')) {
    res.end(envelope({ url: req.url, body }));
    return true;
  }
  return false;
}

test('the gateway tools list the catalogue and call its routes', async () => {
  const ws = await startWorkspace({
    ops: [{ id: 'zadavu.get', summary: 'get', readOnly: true, params: schema() }],
    catalog: gatewayCatalog,
    onOther: gatewayRoutes,
  });
  const { client, stderr } = await connect(ws.port);
  try {
    assert.ok(stderr().startsWith('zolvex mcp serve: 3 个工具'), stderr());
    const text = (r) => JSON.parse(r.content[0].text);
    const found = text(await client.callTool({ name: 'business.list', arguments: { query: ' ASSET ' } }));
    assert.equal(found.count, 2);
    assert.deepEqual(found.tools.map((t) => t.id), ['business_get_assets', 'business_post_asset_folders']);
    const writes = text(await client.callTool({ name: 'business.list', arguments: { readOnly: false } }));
    assert.deepEqual(writes.tools.map((t) => t.id), ['business_post_asset_folders']);
    assert.equal(text(await client.callTool({ name: 'business.list', arguments: {} })).count, 4);

    const before = ws.requests.length;
    const refused = await client.callTool({
      name: 'business.call', arguments: { tool: 'business_post_asset_folders', body: { name: 'f' } },
    });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text,
      '{"code":8,"message":"写接口必须在参数里提供 operationId，并在重试时复用同一个值","reason":"missing_operation_id"}');
    const unknown = await client.callTool({ name: 'business.call', arguments: { tool: 'nope' } });
    assert.deepEqual(text(unknown), {
      code: 3, message: '没有这个底层接口，请先用 business.list 查找：nope', reason: 'unknown_business_tool',
    });
    const badPath = await client.callTool({
      name: 'business.call', arguments: { tool: 'business_get_tasks_id', path: { id: '../x' } },
    });
    assert.deepEqual(text(badPath), { message: 'invalid path parameter id', reason: 'operation_failed' });
    assert.equal(ws.requests.length, before, 'nothing was sent for the refused calls');

    const made = await client.callTool({
      name: 'business.call',
      arguments: { tool: 'business_post_asset_folders', body: { name: 'f' }, operationId: 'fold-0001' },
    });
    assert.deepEqual(text(made), { url: '/api/asset-folders', body: '{"name":"f"}' });
    const sent = ws.requests.at(-1);
    assert.equal(sent.headers['x-idempotency-key'], 'fold-0001');
    assert.equal(sent.headers['x-zolvex-mcp'], '1');

    const image = await client.callTool({ name: 'business.call', arguments: { tool: 'business_get_poster' } });
    assert.deepEqual(image.content, [
      { type: 'text', text: `{"bytes":${poster.length},"mimeType":"image/png"}` },
      { type: 'image', data: poster.toString('base64'), mimeType: 'image/png' },
    ]);
  } finally {
    await client.close();
    await ws.close();
  }
});

test('read-only serving, one tool per route, and a workspace without a catalogue', async () => {
  const ops = [
    { id: 'zadavu.get', summary: 'get', readOnly: true, params: schema() },
    { id: 'zadavu.node.update', summary: 'update', readOnly: false, params: writeSchema },
  ];
  const ws = await startWorkspace({ ops, catalog: gatewayCatalog, onOther: gatewayRoutes });
  const names = async (args, env) => {
    const { client } = await connect(ws.port, args, env);
    try {
      const { tools } = await client.listTools();
      return Object.fromEntries(tools.map((t) => [t.name, t]));
    } finally {
      await client.close();
    }
  };
  try {
    const readOnly = await names(['--read-only']);
    assert.deepEqual(Object.keys(readOnly).sort(), ['business.call', 'business.list', 'zadavu.get']);
    assert.deepEqual(readOnly['business.call'].annotations, { readOnlyHint: true });
    assert.equal(readOnly['business.call'].description, '调用 business.list 找到的只读底层业务接口。');

    const perRoute = await names([], { ZOLVEX_MCP_ALL_BUSINESS_TOOLS: '1' });
    assert.deepEqual(Object.keys(perRoute).sort(), [
      'business_get_assets', 'business_get_poster', 'business_get_tasks_id',
      'business_post_asset_folders', 'zadavu.get', 'zadavu.node.update',
    ]);
    assert.deepEqual(Object.keys(perRoute.business_post_asset_folders.inputSchema.properties),
      ['body', 'operationId']);
    assert.deepEqual(perRoute.business_post_asset_folders.annotations, { readOnlyHint: false });
    const off = await names(['--all-business-tools=false'], { ZOLVEX_MCP_ALL_BUSINESS_TOOLS: '1' });
    assert.ok('business.call' in off && !('business_get_assets' in off));
    const notOne = await names([], { ZOLVEX_MCP_ALL_BUSINESS_TOOLS: 'true' });
    assert.ok('business.call' in notOne);
  } finally {
    await ws.close();
  }

  // Only whole prefixes are held back; a read-only server over a catalogue
  // of writes offers no gateway tool.
  const prefixed = await startWorkspace({
    ops: [
      { id: 'conversations.list', summary: 'list', readOnly: true, params: schema() },
      { id: 'skill.publish.plan', summary: 'plan', readOnly: true, params: schema() },
      { id: 'zadavu.document.patch', summary: 'patch', readOnly: true, params: schema() },
    ],
    catalog: gatewayCatalog.filter((t) => !t.readOnly),
  });
  try {
    const { client, stderr } = await connect(prefixed.port, ['--read-only']);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['conversations.list']);
      assert.ok(stderr().startsWith('zolvex mcp serve: 1 个工具'), stderr());
    } finally {
      await client.close();
    }
  } finally {
    await prefixed.close();
  }

  const bare = await startWorkspace({ ops, catalog: null });
  try {
    const { client, stderr } = await connect(bare.port);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name).sort(), ['zadavu.get', 'zadavu.node.update']);
      assert.ok(stderr().startsWith('zolvex mcp serve: 2 个工具'), stderr());
    } finally {
      await client.close();
    }
  } finally {
    await bare.close();
  }
});

test('Ctrl-C ends the server and the request of its running call', async () => {
  const ws = await startWorkspace({
    ops: [{ id: 'task.wait', summary: 'wait', readOnly: true, params: schema() }],
    onOp: () => undefined,
  });
  try {
    const child = spawn(PROGRAM, ['mcp', 'serve'], {
      env: serverEnv(tempHome(), ws.port), stdio: ['pipe', 'pipe', 'pipe'],
    });
    const closed = new Promise((r) => child.on('close', (code, signal) => r({ code, signal })));
    let err = '';
    const ready = new Promise((resolve) => {
      child.stderr.on('data', (c) => {
        err += c;
        if (err.includes('\n')) resolve();
      });
    });
    await ready;
    assert.ok(err.startsWith('zolvex mcp serve: 1 个工具'), err);
    child.stdin.write(`${JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'task.wait', arguments: {} },
    })}\n`);
    await ws.until(() => ws.requests.some((r) => r.url === '/api/ops/task.wait'));
    child.kill('SIGINT');
    assert.deepEqual(await closed, { code: 0, signal: null });
    const hung = ws.requests.find((r) => r.url === '/api/ops/task.wait');
    await ws.until(() => hung.closed);
  } finally {
    await ws.close();
  }
});

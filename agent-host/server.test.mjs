// node --test agent-host/server.test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { request, createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  KEPT_ARGUMENTS_CUT, KEPT_TEXT_CUT, KEPT_TEXT_LIMIT, keptCall, keptText, messageTooLarge, modelRequest, startHost, toolsTooLarge,
  turnTimeoutMs, TOOLS_REFUSED, TOOLS_REFUSED_FAILURE, TURN_TIMEOUT_DEFAULT_MS, TURN_TIMEOUT_MAX_MS, TURN_TIMEOUT_MIN_MS, windowFull,
} from './server.mjs';
import { DurableStore, Ledger, REQUEST_LEDGER } from './records.mjs';
import {
  DEFAULT_CONTEXT_WINDOW, HISTORY_CUT_NOTE, MAX_TURNS_PER_SESSION, SessionStore, estimateTokens, historyWithin, newestTurnsWithin,
} from './sessions.mjs';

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
    const events = chat.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    assert.deepEqual(events, [
      { type: 'delta', turnId: 'turn-1', text: 'Hel' },
      { type: 'delta', turnId: 'turn-1', text: 'lo' },
      { type: 'turn_end', turnId: 'turn-1', status: 'completed', text: 'Hello' },
    ]);
    assert.equal(provider.seen[0].url, '/v1/chat/completions');
    assert.equal(provider.seen[0].auth, 'Bearer sk-x');
    assert.equal(provider.seen[0].body.stream, true);
  } finally {
    host.cleanup();
    provider.server.close();
  }
});

test('a body past its limit is refused with its reason, and the host goes on', async () => {
  const provider = await fakeProvider();
  const host = await startChild({ ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1' });
  try {
    const big = JSON.stringify({ kind: 'skill_script_completed', message: 'x'.repeat(1024 * 1024 + 10) });
    const refused = await call(host.pipe, 'POST', '/events', { ...host.auth, 'Content-Type': 'application/json' }, big);
    assert.equal(refused.status, 413);
    assert.equal(JSON.parse(refused.text).reason, 'body_too_large');
    assert.equal((await call(host.pipe, 'GET', '/health', host.auth)).status, 200);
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

// How each API kind streams a text and a tool call (its arguments cut in
// two, as real streams cut them), and where its request goes.
const kStreams = {
  'openai-completions': {
    path: '/v1/chat/completions',
    text: (say, t) => {
      say({ choices: [{ index: 0, delta: { content: t }, finish_reason: null }] });
      say({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
    },
    call: (say, name, args) => {
      say({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: 'c1', type: 'function', function: { name, arguments: args.slice(0, 5) } }] } }] });
      say({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: args.slice(5) } }] } }] });
      say({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] });
    },
    done: '[DONE]',
  },
  'openai-responses': {
    path: '/v1/responses',
    text: (say, t) => {
      say({ type: 'response.output_text.delta', output_index: 0, delta: t });
      say({ type: 'response.completed', response: { status: 'completed' } });
    },
    call: (say, name, args) => {
      say({ type: 'response.output_item.added', output_index: 0, item: { type: 'function_call', id: 'fc_1', call_id: 'c1', name, arguments: '' } });
      say({ type: 'response.function_call_arguments.delta', output_index: 0, item_id: 'fc_1', delta: args.slice(0, 5) });
      say({ type: 'response.function_call_arguments.delta', output_index: 0, item_id: 'fc_1', delta: args.slice(5) });
      say({ type: 'response.output_item.done', output_index: 0, item: { type: 'function_call', id: 'fc_1', call_id: 'c1', name, arguments: args } });
      say({ type: 'response.completed', response: { status: 'completed' } });
    },
  },
  'anthropic-messages': {
    path: '/v1/messages',
    text: (say, t) => {
      say({ type: 'message_start', message: { role: 'assistant', content: [] } });
      say({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
      say({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } });
      say({ type: 'content_block_stop', index: 0 });
      say({ type: 'message_delta', delta: { stop_reason: 'end_turn' } });
      say({ type: 'message_stop' });
    },
    call: (say, name, args) => {
      say({ type: 'message_start', message: { role: 'assistant', content: [] } });
      say({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'c1', name, input: {} } });
      say({ type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: args.slice(0, 5) } });
      say({ type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: args.slice(5) } });
      say({ type: 'content_block_stop', index: 0 });
      say({ type: 'message_delta', delta: { stop_reason: 'tool_use' } });
      say({ type: 'message_stop' });
    },
  },
  'google-generative-ai': {
    path: '/v1/models/m1:streamGenerateContent?alt=sse',
    text: (say, t) => say({ candidates: [{ content: { role: 'model', parts: [{ text: t }] }, finishReason: 'STOP' }] }),
    // Gemini sends a call whole; newer models give it an id, which goes back
    // with the call and its answer (the page's fake model gives none).
    call: (say, name, args) => say({ candidates: [{ content: { role: 'model', parts: [{ functionCall: { id: 'c1', name, args: JSON.parse(args) } }] }, finishReason: 'STOP' }] }),
  },
};

// A provider of API kind `api` that answers from a queue: {call: {name,
// args}} streams one tool call, {text} a closing text, {status} a failure,
// {hold} nothing until the turn is cancelled; an entry marked `refuseTools`
// answers 400 to every request that carries tools and is taken by the
// first that carries none. `seen` keeps the request bodies, `urls` their
// paths. `kind` streams the answers, the API's own by default.
async function scriptedProvider(queue, api = 'openai-completions', kind = kStreams[api]) {
  const seen = [];
  const urls = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const parsed = JSON.parse(body);
      seen.push(parsed);
      urls.push(req.url);
      const carriesTools = Array.isArray(parsed.tools) && parsed.tools.length > 0;
      const next = queue[0]?.refuseTools && carriesTools ? { status: 400 } : (queue.shift() ?? { text: '' });
      if (next.status) {
        res.writeHead(next.status, { 'Content-Type': 'application/json' });
        res.end('{"error":{"message":"down"}}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      if (next.hold) return; // never answers: the turn waits until it is cancelled
      const say = (event) => res.write(`data: ${JSON.stringify(event)}\n\n`);
      if (next.call) kind.call(say, next.call.name, JSON.stringify(next.call.args));
      else kind.text(say, next.text);
      res.end(kind.done ? `data: ${kind.done}\n\n` : '');
    });
  });
  const port = await listen(server);
  return { server, port, seen, urls };
}

// The workspace's operations interface: one read and one write operation
// (the first move succeeds, later ones conflict), the session binding of
// turns, and the runtime skill-context routes answering from `skills`
// ({status, body} by method). With `opsDown` set, the operations list
// answers 503; `list`, when set, gives the list's data for the request in
// place of the two operations; `opResult`, when set, is every
// operation's result; `bindHeld`, when set, is awaited before a
// session binding is answered, and `order` names each binding answered
// and each operation run, in turn.
async function fakeWorkspace(skills = {}, socketPath = '') {
  const seen = [];
  let moves = 0;
  const workspace = { seen, opsDown: false, list: null, opResult: null, bindHeld: null, order: [] };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, token: req.headers['x-zolvex-agent-token'], turn: req.headers['x-zolvex-agent-turn'], body: body ? JSON.parse(body) : null });
      const answer = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.url.startsWith('/api/assistant/runtime/canvases/')) {
        const scripted = skills[req.method] ?? { status: 404, body: { code: 404, reason: 'not_found', msg: 'no' } };
        answer(scripted.status, scripted.body);
      } else if (req.url.endsWith('/bind-session')) {
        Promise.resolve(workspace.bindHeld?.()).then(() => {
          workspace.order.push('bound');
          answer(200, { code: 0, data: { bound: true } });
        });
      } else if (req.url.startsWith('/api/assistant/runtime/turns')) {
        answer(200, { code: 0, data: { turnId: req.url.split('/')[5] ?? '', open: !req.url.endsWith('/complete') } });
      } else if (req.method === 'GET' && workspace.opsDown) {
        answer(503, { code: 503, reason: 'unavailable', msg: '工作区忙' });
      } else if (req.method === 'GET' && workspace.list) {
        answer(200, { code: 0, data: workspace.list(req) });
      } else if (req.method === 'GET') {
        answer(200, { code: 0, data: { ops: [
          { id: 'zadavu.get', summary: '读取画布', readOnly: true, params: { type: 'object', properties: { zadavuId: { type: 'string' } } } },
          { id: 'zadavu.node.move', summary: '移动节点位置', readOnly: false, params: 'not a schema' },
        ] } });
      } else if (workspace.opResult) {
        answer(200, { code: 0, data: { op: req.url.split('/').pop(), opId: 'x', replayed: false, result: workspace.opResult } });
      } else if (workspace.order.push(`ran ${req.url}`) && ++moves > 1) {
        answer(409, { code: 409, reason: 'revision_conflict', msg: '画布已被修改' });
      } else {
        answer(200, { code: 0, data: { op: 'zadavu.node.move', opId: 'x', replayed: false, result: { moved: true }, revision: 4 } });
      }
    });
  });
  workspace.server = server;
  if (socketPath) await new Promise((resolve) => server.listen(socketPath, resolve));
  else workspace.port = await listen(server);
  return workspace;
}

test('given the workspace\'s local socket beside its address, the host calls it over the socket', async () => {
  const provider = await scriptedProvider([
    { call: { name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } } },
    { text: '好了' },
  ]);
  const dir = mkdtempSync(join(tmpdir(), 'agent-host-ops-'));
  const overTcp = await fakeWorkspace();
  const overSocket = await fakeWorkspace({}, join(dir, 'ops.sock'));
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${overTcp.port}/api/`, ZOLVEX_OPS_PIPE: join(dir, 'ops.sock'),
  });
  try {
    const answer = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
      JSON.stringify({ turnId: 't1', zadavuId: 'z1', message: '移一下', revisionBefore: 3, permissionMode: 'zadavu' }));
    const events = answer.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    assert.equal(events.find((e) => e.type === 'tool_result')?.ok, true, answer.text);
    assert.deepEqual(overSocket.seen.map((r) => `${r.method} ${r.url}`).sort(),
      ['GET /api/ops', 'POST /api/assistant/runtime/turns/t1/bind-session', 'POST /api/ops/zadavu.node.move']);
    assert.deepEqual(overTcp.seen, []);
  } finally {
    host.cleanup();
    provider.server.close();
    overTcp.server.close();
    overSocket.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a turn offers the operations as tools, runs the call through the workspace and ends with turn_end', async () => {
  const provider = await scriptedProvider([
    { call: { name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } } },
    { text: '好了' },
    { call: { name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a' } } },
    { call: { name: 'no_such_tool', args: {} } },
    { status: 500 },
  ]);
  const workspace = await fakeWorkspace();
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
  });
  const chat = (body) => call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' }, JSON.stringify(body))
    .then((r) => r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e)));
  try {
    const first = await chat({ turnId: 't1', zadavuId: 'z1', message: '把 A 移到右边', revisionBefore: 3, permissionMode: 'zadavu' });
    // A canvas's first chat opens a durable session and names it first.
    const sessionId = first[0].sessionId;
    assert.match(sessionId, /^durable:[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$/);
    assert.deepEqual(first, [
      { type: 'turn_start', turnId: 't1', sessionId },
      { type: 'tool_call', turnId: 't1', callId: 'c1', name: 'zadavu.node.move' },
      { type: 'tool_result', turnId: 't1', callId: 'c1', name: 'zadavu.node.move', ok: true, revision: 4, result: { moved: true } },
      { type: 'delta', turnId: 't1', text: '好了' },
      { type: 'turn_end', turnId: 't1', status: 'completed', text: '好了' },
    ]);
    // The tools, named as functions may be named; a schema that is not one
    // becomes an open object.
    const tools = provider.seen[0].tools.map((t) => [t.function.name, t.function.parameters.type]);
    assert.deepEqual(tools, [['zadavu_get', 'object'], ['zadavu_node_move', 'object']]);
    assert.match(provider.seen[0].messages[0].content, /z1/);
    // The call went to the workspace under the host token and the turn, with
    // an idempotency key for the write; its answer went back to the model.
    const bind = workspace.seen.find((r) => r.url.endsWith('/bind-session'));
    assert.deepEqual([bind.url, bind.token, bind.turn, bind.body], ['/api/assistant/runtime/turns/t1/bind-session', 'tok', 't1', { sessionId }]);
    const move = workspace.seen.find((r) => r.url === '/api/ops/zadavu.node.move');
    assert.equal(move.token, 'tok');
    assert.equal(move.turn, 't1');
    assert.deepEqual(move.body, { params: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 }, opId: 't1-1' });
    const back = provider.seen[1].messages.at(-1);
    assert.equal(back.role, 'tool');
    assert.equal(back.tool_call_id, 'c1');
    assert.equal(JSON.parse(back.content).revision, 4);

    // A refused call and an unknown tool are told to the model; the
    // model's own failure ends the turn failed.
    const second = await chat({ turnId: 't2', zadavuId: 'z1', message: 'again' });
    const results = second.filter((e) => e.type === 'tool_result');
    assert.deepEqual(results.map((e) => [e.ok, e.error]), [[false, '画布已被修改'], [false, '没有这个工具：no_such_tool']]);
    const end = second.at(-1);
    assert.equal(end.type, 'turn_end');
    assert.equal(end.status, 'failed');
    assert.equal(end.error, '模型服务请求失败（HTTP 500）');
    assert.equal(second.at(-2).type, 'error');
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

// Per kind: the offered tools as [name, schema type], the system prompt,
// and the tool's answer as the next request carries it ({callId, content}).
const kKinds = [
  {
    api: 'openai-responses',
    tools: (b) => b.tools.map((t) => [t.type, t.name, t.parameters.type]),
    system: (b) => b.instructions,
    back: (b) => {
      const call = b.input.find((i) => i.type === 'function_call');
      const out = b.input.at(-1);
      assert.deepEqual([call.call_id, call.name, JSON.parse(call.arguments).nodeId], ['c1', 'zadavu_node_move', 'a']);
      assert.equal(out.type, 'function_call_output');
      return { callId: out.call_id, content: JSON.parse(out.output) };
    },
  },
  {
    api: 'anthropic-messages',
    tools: (b) => b.tools.map((t) => ['function', t.name, t.input_schema.type]),
    system: (b) => b.system,
    back: (b) => {
      const [user, assistant, results] = b.messages;
      assert.equal(user.role, 'user');
      assert.deepEqual(assistant.content, [{ type: 'tool_use', id: 'c1', name: 'zadavu_node_move', input: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } }]);
      assert.equal(results.role, 'user');
      const [block] = results.content;
      assert.equal(block.type, 'tool_result');
      return { callId: block.tool_use_id, content: JSON.parse(block.content) };
    },
  },
  {
    api: 'google-generative-ai',
    tools: (b) => b.tools[0].functionDeclarations.map((t) => ['function', t.name, t.parametersJsonSchema.type]),
    system: (b) => b.systemInstruction.parts[0].text,
    back: (b) => {
      const [user, modelTurn, results] = b.contents;
      assert.equal(user.role, 'user');
      assert.deepEqual(modelTurn, { role: 'model', parts: [{ functionCall: { id: 'c1', name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } } }] });
      assert.equal(results.role, 'user');
      const { functionResponse } = results.parts[0];
      assert.equal(functionResponse.name, 'zadavu_node_move');
      return { callId: functionResponse.id, content: functionResponse.response };
    },
  },
];

for (const kind of kKinds) {
  test(`a turn of kind ${kind.api} offers the operations in its own form, runs the call and answers it in that form`, async () => {
    const provider = await scriptedProvider([
      { call: { name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } } },
      { text: '好了' },
    ], kind.api);
    const workspace = await fakeWorkspace();
    const host = await startChild({
      ZOLVEX_AGENT_API: kind.api,
      ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}${kind.api === 'anthropic-messages' ? '' : '/v1'}`,
      ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
      ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
    });
    try {
      const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
        JSON.stringify({ turnId: 't1', zadavuId: 'z1', message: '把 A 移到右边', revisionBefore: 3, permissionMode: 'zadavu' }));
      const events = r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
      const callId = events.find((e) => e.type === 'tool_call')?.callId;
      assert.deepEqual(events.slice(1), [
        { type: 'tool_call', turnId: 't1', callId, name: 'zadavu.node.move' },
        { type: 'tool_result', turnId: 't1', callId, name: 'zadavu.node.move', ok: true, revision: 4, result: { moved: true } },
        { type: 'delta', turnId: 't1', text: '好了' },
        { type: 'turn_end', turnId: 't1', status: 'completed', text: '好了' },
      ], r.text);
      assert.deepEqual(provider.urls, [kStreams[kind.api].path, kStreams[kind.api].path]);
      assert.deepEqual(kind.tools(provider.seen[0]), [['function', 'zadavu_get', 'object'], ['function', 'zadavu_node_move', 'object']]);
      assert.match(kind.system(provider.seen[0]), /调用提供的工具[\s\S]*z1/);
      const move = workspace.seen.find((q) => q.url === '/api/ops/zadavu.node.move');
      assert.deepEqual([move.turn, move.body], ['t1', { params: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 }, opId: 't1-1' }]);
      const back = kind.back(provider.seen[1]);
      assert.equal(back.content.revision, 4);
      assert.equal(back.callId, 'c1');
    } finally {
      host.cleanup();
      provider.server.close();
      workspace.server.close();
    }
  });
}

// Per kind: a model that refuses any request carrying tools (HTTP 400) is
// asked once more without them, answers in words, and the panel is told
// that this model cannot use the workspace's tools.
const kToolKinds = [
  { api: 'openai-completions', system: (b) => b.messages[0].content },
  ...kKinds,
];
for (const kind of kToolKinds) {
  test(`a model of kind ${kind.api} that refuses tools answers without them and the panel is told why`, async () => {
    const provider = await scriptedProvider([{ refuseTools: true, text: '只能用文字说明怎么移动' }], kind.api);
    const workspace = await fakeWorkspace();
    const host = await startChild({
      ZOLVEX_AGENT_API: kind.api,
      ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}${kind.api === 'anthropic-messages' ? '' : '/v1'}`,
      ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
      ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
    });
    try {
      const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
        JSON.stringify({ turnId: 't1', zadavuId: 'z1', message: '把 A 移到右边' }));
      const events = r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
      assert.deepEqual(events.slice(1), [
        { type: 'delta', turnId: 't1', text: '只能用文字说明怎么移动' },
        { type: 'notice', turnId: 't1', reason: 'tools_refused', message: TOOLS_REFUSED },
        { type: 'turn_end', turnId: 't1', status: 'completed', text: '只能用文字说明怎么移动' },
      ], r.text);
      assert.equal(provider.seen.length, 2);
      assert.ok(provider.seen[0].tools.length > 0);
      assert.equal(provider.seen[1].tools, undefined);
      assert.doesNotMatch(kind.system(provider.seen[1]), /调用提供的工具/);
      assert.match(kind.system(provider.seen[1]), /没有可用的工具/);
      const history = JSON.parse((await call(host.pipe, 'GET', `/history?zadavuId=z1&sessionId=${encodeURIComponent(events[0].sessionId)}`, host.auth)).text);
      assert.equal(history.turns[0].notice, TOOLS_REFUSED);
    } finally {
      host.cleanup();
      provider.server.close();
      workspace.server.close();
    }
  });
}

// A refusal that is not about the tools keeps the provider's status: the
// plain request refused too, a refusal after the model took the tools, and
// a turn whose messages already carry tool calls (no kind takes those
// without tools) is told the model may not use tools.
test('a refusal that the tools did not cause is reported as it came', async () => {
  const workspace = await fakeWorkspace();
  const cases = [
    { name: 'plain request refused too', queue: [{ status: 400 }, { status: 400 }], requests: 2, error: '模型服务请求失败（HTTP 400）' },
    {
      name: 'refused after a tool call',
      queue: [{ call: { name: 'zadavu_get', args: { zadavuId: 'z1' } } }, { status: 400 }],
      requests: 2,
      error: '模型服务请求失败（HTTP 400）',
    },
    {
      name: 'tool history in the messages',
      queue: [{ refuseTools: true, text: 'never' }],
      messages: [
        { role: 'user', content: '读一下画布' },
        { role: 'assistant', content: '', calls: [{ id: 'c0', name: 'zadavu_get', arguments: '{"zadavuId":"z1"}' }] },
        { role: 'tool', callId: 'c0', name: 'zadavu_get', content: '{"revision":3}' },
      ],
      requests: 1,
      error: TOOLS_REFUSED_FAILURE,
    },
  ];
  try {
    for (const c of cases) {
      const provider = await scriptedProvider([...c.queue]);
      const host = await startChild({
        ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
        ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
      });
      try {
        const body = { turnId: 't1', zadavuId: 'z1', message: '把 A 移到右边', ...(c.messages ? { messages: c.messages } : {}) };
        const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' }, JSON.stringify(body));
        const events = r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
        const end = events.at(-1);
        assert.deepEqual([end.type, end.status, end.error], ['turn_end', 'failed', c.error], `${c.name}: ${r.text}`);
        assert.equal(events.some((e) => e.type === 'notice'), false, c.name);
        assert.equal(provider.seen.length, c.requests, c.name);
      } finally {
        host.cleanup();
        provider.server.close();
      }
    }
  } finally {
    workspace.server.close();
  }
});

test('without the operations list a turn is told it has no tools and the model is promised none', async () => {
  const provider = await scriptedProvider([{ text: '只能用文字回答' }], 'anthropic-messages');
  const host = await startChild({
    ZOLVEX_AGENT_API: 'anthropic-messages', ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}`,
    ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x', ZOLVEX_OPS_URL: 'http://127.0.0.1:1/api/',
  });
  try {
    const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
      JSON.stringify({ turnId: 't1', zadavuId: 'z1', message: '把 A 移到右边' }));
    const events = r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    assert.equal(events.find((e) => e.type === 'notice')?.reason, 'tools_unavailable', r.text);
    assert.equal(events.at(-1).status, 'completed');
    assert.equal(provider.seen[0].tools, undefined);
    assert.doesNotMatch(provider.seen[0].system, /调用提供的工具/);
    // The kept turn says so too, for the panel after a reload.
    const history = JSON.parse((await call(host.pipe, 'GET', `/history?zadavuId=z1&sessionId=${encodeURIComponent(events[0].sessionId)}`, host.auth)).text);
    assert.equal(history.turns[0].notice, events.find((e) => e.type === 'notice').message);
  } finally {
    host.cleanup();
    provider.server.close();
  }
});

// The workspace's lists by the permission mode of the turn, with their
// digests; `extra` is an operation registered after the first turns.
const kRead = { id: 'zadavu.get', summary: '读取画布', readOnly: true, params: { type: 'object' } };
const kMove = { id: 'zadavu.node.move', summary: '移动节点位置', readOnly: false, params: { type: 'object' } };
const kExtra = { id: 'zadavu.node.add', summary: '添加节点', readOnly: false, params: { type: 'object' } };

test('the operations list is read once per digest and read again when the turn names another', async () => {
  const provider = await scriptedProvider([]);
  const workspace = await fakeWorkspace();
  const lists = { 'd-canvas': [kRead, kMove], 'd-read': [kRead], 'd-canvas-2': [kRead, kMove, kExtra] };
  // What the workspace lists for each turn's mode now, and its digest.
  const current = { zadavu: 'd-canvas', 'read-only': 'd-read' };
  const modes = {};
  workspace.list = (req) => {
    const digest = current[modes[req.headers['x-zolvex-agent-turn']]];
    return { digest, ops: lists[digest] };
  };
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
  });
  const lists_read = () => workspace.seen.filter((r) => r.method === 'GET' && r.url === '/api/ops').length;
  let n = 0;
  // One turn in `mode` naming `digest` (none: no key); answers the tools
  // the model was offered and how many lists the turn read.
  const turn = async (mode, digest) => {
    const turnId = `t${++n}`;
    modes[turnId] = mode;
    provider.seen.length = 0;
    const before = lists_read();
    const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
      JSON.stringify({ turnId, zadavuId: 'z1', message: 'hi', permissionMode: mode, ...(digest === undefined ? {} : { opsDigest: digest }) }));
    assert.equal(r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e)).at(-1).status, 'completed', r.text);
    return { tools: (provider.seen[0].tools ?? []).map((t) => t.function.name), read: lists_read() - before };
  };
  try {
    const both = ['zadavu_get', 'zadavu_node_move'];
    assert.deepEqual(await turn('zadavu', 'd-canvas'), { tools: both, read: 1 });
    // The same list again is not asked for.
    assert.deepEqual(await turn('zadavu', 'd-canvas'), { tools: both, read: 0 });
    // Another mode has another list, read once and kept beside the first.
    assert.deepEqual(await turn('read-only', 'd-read'), { tools: ['zadavu_get'], read: 1 });
    assert.deepEqual(await turn('read-only', 'd-read'), { tools: ['zadavu_get'], read: 0 });
    assert.deepEqual(await turn('zadavu', 'd-canvas'), { tools: both, read: 0 });
    // An operation registered later changes the list and its digest.
    current.zadavu = 'd-canvas-2';
    assert.deepEqual(await turn('zadavu', 'd-canvas-2'), { tools: [...both, 'zadavu_node_add'], read: 1 });
    assert.deepEqual(await turn('zadavu', 'd-canvas-2'), { tools: [...both, 'zadavu_node_add'], read: 0 });
    // Changed after the turn was forwarded: the list read is kept under its
    // own digest, never under the one the turn named.
    current.zadavu = 'd-canvas';
    assert.deepEqual(await turn('zadavu', 'd-stale'), { tools: both, read: 1 });
    assert.deepEqual(await turn('zadavu', 'd-stale'), { tools: both, read: 1 });
    assert.deepEqual(await turn('zadavu', 'd-canvas'), { tools: both, read: 0 });
    // A turn that names no digest reads the list each time.
    assert.deepEqual(await turn('zadavu', undefined), { tools: both, read: 1 });
    assert.deepEqual(await turn('zadavu', undefined), { tools: both, read: 1 });
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('the tools a turn is offered count against the history it is given, and tools the window cannot hold are not offered', async () => {
  const provider = await scriptedProvider([]);
  const workspace = await fakeWorkspace();
  // A tool that leaves the window no room for an earlier turn beside the
  // new message, and one whose description alone takes more than the
  // whole window.
  const kWide = { ...kRead, summary: 'x'.repeat(4 * 14000) };
  const kBig = { ...kRead, summary: 'x'.repeat(4 * 20000) };
  const lists = { 'd-small': [kRead], 'd-wide': [kWide], 'd-big': [kBig] };
  const digests = {};
  workspace.list = (req) => {
    const digest = digests[req.headers['x-zolvex-agent-turn']];
    return { digest, ops: lists[digest] };
  };
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`, ZOLVEX_AGENT_CONTEXT_WINDOW: '20000',
  });
  let sessionId = '';
  let n = 0;
  // One turn of the session on the list of `digest`, its message about a
  // thousand tokens long: the earlier words the model was given (their
  // first three characters), whether the list was read for it, the tools
  // it was offered and the notice the panel got.
  const turn = async (digest) => {
    const turnId = `t${++n}`;
    digests[turnId] = digest;
    provider.seen.length = 0;
    const before = workspace.seen.filter((r) => r.method === 'GET' && r.url === '/api/ops').length;
    const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
      JSON.stringify({ turnId, zadavuId: 'z1', sessionId, message: `第${n}句${'y'.repeat(4000)}`, permissionMode: 'zadavu', opsDigest: digest }));
    const events = r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    assert.equal(events.at(-1).status, 'completed', r.text);
    sessionId ||= events.find((e) => e.type === 'turn_start').sessionId;
    assert.equal(provider.seen.length, 1);
    // No request the window cannot hold reaches the model.
    assert.ok(estimateTokens(JSON.stringify(provider.seen[0])) <= 20000, `${estimateTokens(JSON.stringify(provider.seen[0]))}`);
    const heard = provider.seen[0].messages.filter((m) => m.role === 'user').map((m) => m.content.slice(0, 3)).slice(0, -1);
    const read = workspace.seen.filter((r) => r.method === 'GET' && r.url === '/api/ops').length - before;
    const tools = (provider.seen[0].tools ?? []).length;
    const notice = events.find((e) => e.type === 'notice');
    return { heard, read, tools, ...(notice ? { notice: [notice.reason, notice.message] } : {}) };
  };
  try {
    assert.deepEqual(await turn('d-small'), { heard: [], read: 1, tools: 1 });
    assert.deepEqual(await turn('d-small'), { heard: ['第1句'], read: 0, tools: 1 });
    assert.deepEqual(await turn('d-wide'), { heard: [], read: 1, tools: 1 });
    assert.deepEqual(await turn('d-wide'), { heard: [], read: 0, tools: 1 });
    // Without the tools the window holds the earlier turns, told in words.
    const bigTokens = estimateTokens(JSON.stringify([{ name: 'zadavu_get', description: kBig.summary, parameters: kBig.params }]));
    const tooLarge = ['tools_too_large', toolsTooLarge(20000, 1, bigTokens)];
    assert.match(tooLarge[1], /^当前模型的上下文窗口（20000 tokens）放不下工作区的 1 个工具（约 \d+ tokens），这一轮只用文字回答/);
    assert.deepEqual(await turn('d-big'), { heard: ['第1句', '第2句', '第3句', '第4句'], read: 1, tools: 0, notice: tooLarge });
    assert.deepEqual(await turn('d-big'), { heard: ['第1句', '第2句', '第3句', '第4句', '第5句'], read: 0, tools: 0, notice: tooLarge });
    assert.deepEqual(await turn('d-small'), { heard: ['第1句', '第2句', '第3句', '第4句', '第5句', '第6句'], read: 0, tools: 1 });
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('a request the model\'s window cannot hold is not sent: the turn fails in words', async () => {
  const provider = await scriptedProvider([{ call: { name: 'zadavu_get', args: { zadavuId: 'z1' } } }, { text: '不该走到这里' }]);
  const workspace = await fakeWorkspace();
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`, ZOLVEX_AGENT_CONTEXT_WINDOW: '2000',
  });
  const chat = async (turnId, message) => {
    const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
      JSON.stringify({ turnId, zadavuId: 'z1', message, permissionMode: 'zadavu' }));
    return r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
  };
  try {
    // A message longer than the window, even without tools: the model is
    // not asked.
    let events = await chat('t1', '长'.repeat(3000));
    let end = events.at(-1);
    assert.equal(end.status, 'failed', JSON.stringify(events));
    assert.match(end.error, /^这条消息超出了当前模型的上下文窗口（约 \d+ tokens，窗口 2000 tokens，其中 500 留给回答），没有发给模型；请缩短消息/);
    assert.equal(end.error, messageTooLarge(2000, Number(end.error.match(/约 (\d+)/)[1]), 500));
    assert.equal(events.find((e) => e.type === 'error')?.message, end.error);
    assert.equal(provider.seen.length, 0);

    // A result that leaves the window too small for the next round: the
    // first round went, the second does not.
    workspace.opResult = { document: '文'.repeat(2000) };
    events = await chat('t2', '看看画布');
    end = events.at(-1);
    assert.equal(events.find((e) => e.type === 'tool_result')?.ok, true, JSON.stringify(events));
    assert.equal(end.status, 'failed', JSON.stringify(events));
    assert.equal(end.error, windowFull(2000, Number(end.error.match(/约 (\d+)/)[1]), 500));
    assert.match(end.error, /没有再发给模型/);
    assert.equal(provider.seen.length, 1);
    assert.ok(estimateTokens(JSON.stringify(provider.seen[0])) <= 2000);
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('a list that could not be read is not kept: the next turn asks again', async () => {
  const provider = await scriptedProvider([]);
  const workspace = await fakeWorkspace();
  workspace.list = () => ({ digest: 'd-canvas', ops: [kRead, kMove] });
  workspace.opsDown = true;
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
  });
  const chat = (turnId) => call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
    JSON.stringify({ turnId, zadavuId: 'z1', message: 'hi', opsDigest: 'd-canvas' }))
    .then((r) => r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e)));
  try {
    assert.equal((await chat('t1')).find((e) => e.type === 'notice')?.reason, 'tools_unavailable');
    workspace.opsDown = false;
    assert.equal((await chat('t2')).find((e) => e.type === 'notice'), undefined);
    assert.equal(provider.seen[1].tools.length, 2);
    assert.equal(workspace.seen.filter((r) => r.method === 'GET' && r.url === '/api/ops').length, 2);
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('the model is asked while the session binding is under way, and the operation and the turn end wait for it', async () => {
  const provider = await scriptedProvider([
    { call: { name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } } },
    { text: '好了' },
    { text: '你好' },
  ]);
  const workspace = await fakeWorkspace();
  // A binding is answered once the model has been asked (or after five
  // seconds, so that a host that waits for it first fails the test rather
  // than hanging).
  let release = () => {};
  const asked = () => new Promise((resolve) => {
    release = resolve;
    setTimeout(resolve, 5000).unref();
  });
  const heard = provider.server.listeners('request')[0];
  provider.server.removeAllListeners('request');
  provider.server.on('request', (req, res) => {
    workspace.order.push('model');
    if (workspace.bindRelease === 'model') release();
    heard(req, res);
  });
  workspace.bindHeld = asked;
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
  });
  try {
    workspace.bindRelease = 'model';
    const r = await call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' },
      JSON.stringify({ turnId: 't1', zadavuId: 'z1', message: '把 A 移到右边', permissionMode: 'zadavu' }));
    assert.equal(r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e)).at(-1).status, 'completed', r.text);
    assert.deepEqual(workspace.order, ['model', 'bound', 'ran /api/ops/zadavu.node.move', 'model']);

    // A turn of text alone: its end waits for the binding. The binding is
    // held until the turn's end is seen or a second has passed; a host
    // that ends the turn first shows its end before the binding.
    workspace.bindRelease = '';
    workspace.order.length = 0;
    workspace.bindHeld = () => new Promise((resolve) => {
      release = resolve;
      setTimeout(resolve, 1000).unref();
    });
    const events = await new Promise((resolve, reject) => {
      const req = request({ socketPath: host.pipe, method: 'POST', path: '/chat', headers: { ...host.auth, 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        res.on('data', (c) => {
          text += c;
          if (text.includes('turn_end') && !workspace.order.includes('ended')) {
            workspace.order.push('ended');
            release();
          }
        });
        res.on('end', () => resolve(text.split('\n').filter(Boolean).map((e) => JSON.parse(e))));
      });
      req.on('error', reject);
      req.end(JSON.stringify({ turnId: 't2', zadavuId: 'z1', message: 'hi', permissionMode: 'zadavu' }));
    });
    assert.equal(events.at(-1).status, 'completed');
    assert.deepEqual(workspace.order, ['model', 'bound', 'ended']);
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('a confirmed script wakes the session once: the host opens a turn, continues with the result and closes it', async () => {
  const provider = await scriptedProvider([{ text: '我建议运行脚本' }, { text: '脚本输出了 42，已完成' }]);
  const workspace = await fakeWorkspace();
  const host = await startChild({
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
  });
  const post = (path, body) => call(host.pipe, 'POST', path, { ...host.auth, 'Content-Type': 'application/json' }, JSON.stringify(body));
  try {
    const first = (await post('/chat', { turnId: 'ab01', zadavuId: 'z1', message: '算一下', permissionMode: 'read' }))
      .text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    const sessionId = first[0].sessionId;
    const wake = {
      zadavuId: 'z1', sessionId, requestId: 'script-run-p1', kind: 'skill_script_completed',
      userText: '已确认运行技能脚本：scripts/sum.py', message: '用户已确认并运行技能脚本 `scripts/sum.py`（状态：completed，退出码：0）。\n<skill_script_result>\n{"stdout":"42"}\n</skill_script_result>',
      revisionBefore: 7,
    };
    // Refused: another kind of event, and a session the host does not keep.
    for (const body of [{ ...wake, kind: 'other' }, { ...wake, sessionId: 'durable:00000000-0000-4000-8000-000000000000' }]) {
      assert.equal(JSON.parse((await post('/events', body)).text).woken, false);
    }
    const answer = JSON.parse((await post('/events', wake)).text);
    assert.deepEqual([answer.accepted, answer.woken], [true, true]);
    assert.match(answer.turnId, /^[0-9a-f]{32}$/);
    let history;
    for (let i = 0; i < 200; i++) {
      history = JSON.parse((await call(host.pipe, 'GET', `/history?zadavuId=z1&sessionId=${encodeURIComponent(sessionId)}`, host.auth)).text);
      if (!history.active && history.turns.length === 2) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const woken = history.turns[1];
    assert.deepEqual([woken.turnId, woken.userText, woken.text, woken.status, woken.requestId],
      [answer.turnId, wake.userText, '脚本输出了 42，已完成', 'completed', 'script-run-p1']);
    // The model heard the session so far and then the script's result.
    const heard = provider.seen[1].messages;
    assert.deepEqual(heard.slice(1).map((m) => [m.role, m.content]), [['user', '算一下'], ['assistant', '我建议运行脚本'], ['user', wake.message]]);
    assert.match(heard[0].content, /版本 7/);
    // The turn was opened in the workspace in the session's mode and closed after.
    const opened = workspace.seen.find((q) => q.url === '/api/assistant/runtime/turns');
    assert.deepEqual([opened.token, opened.body], ['tok', { turnId: answer.turnId, zadavuId: 'z1', permissionMode: 'read', sessionId }]);
    for (let i = 0; i < 100 && !workspace.seen.some((q) => q.url.endsWith('/complete')); i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(workspace.seen.filter((q) => q.url === `/api/assistant/runtime/turns/${answer.turnId}/complete`).length, 1);
    // The same event again (a finished run confirmed once more) wakes nothing.
    const again = JSON.parse((await post('/events', wake)).text);
    assert.deepEqual([again.accepted, again.woken, again.reason], [false, false, 'already_woken']);
    assert.equal(provider.seen.length, 2);
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('a running turn is reported active, takes a steer and stops on cancel with a turn end', async () => {
  const provider = await scriptedProvider([{ hold: true }]);
  const host = await startChild({ ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x' });
  const json = { ...host.auth, 'Content-Type': 'application/json' };
  try {
    const s1 = JSON.parse((await call(host.pipe, 'POST', '/sessions', json, JSON.stringify({ zadavuId: 'z1' }))).text).sessionId;
    const running = call(host.pipe, 'POST', '/chat', json, JSON.stringify({ turnId: 't9', zadavuId: 'z1', sessionId: s1, requestId: 'r1', message: 'hi' }));
    let active;
    for (let i = 0; i < 400; i++) {
      active = JSON.parse((await call(host.pipe, 'GET', `/active?zadavuId=z1&sessionId=${s1}`, host.auth)).text);
      if (active.busy && provider.seen.length > 0) break;
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.deepEqual(active, { busy: true, turnId: 't9', sessionId: s1, requestId: 'r1' });
    const other = JSON.parse((await call(host.pipe, 'GET', `/active?zadavuId=z2&sessionId=${s1}`, host.auth)).text);
    assert.equal(other.busy, false);
    // The running turn shows in the session's history while it runs.
    const during = JSON.parse((await call(host.pipe, 'GET', `/history?zadavuId=z1&sessionId=${s1}`, host.auth)).text);
    assert.deepEqual([during.turns, during.active.turnId, during.active.userText], [[], 't9', 'hi']);
    // A second turn in the same session waits for none: it is refused.
    const second = await call(host.pipe, 'POST', '/chat', json, JSON.stringify({ turnId: 't10', zadavuId: 'z1', sessionId: s1, message: 'too' }));
    assert.deepEqual([second.status, JSON.parse(second.text).reason], [409, 'session_busy']);
    const steer = await call(host.pipe, 'POST', '/steer', json, JSON.stringify({ zadavuId: 'z1', sessionId: s1, message: 'more' }));
    assert.equal(steer.status, 200);
    const late = await call(host.pipe, 'POST', '/steer', json, JSON.stringify({ zadavuId: 'z1', sessionId: 'other', message: 'x' }));
    assert.equal(late.status, 409);

    const cancel = await call(host.pipe, 'POST', '/cancel', json, JSON.stringify({ zadavuId: 'z1', sessionId: s1, requestId: 'r1' }));
    assert.deepEqual(JSON.parse(cancel.text), { accepted: true, state: 'stopped' });
    const events = (await running).text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    assert.deepEqual(events.at(-1), { type: 'turn_end', turnId: 't9', status: 'cancelled', text: '' });
    const idle = await call(host.pipe, 'POST', '/cancel', json, JSON.stringify({ zadavuId: 'z1' }));
    assert.deepEqual(JSON.parse(idle.text), { accepted: true, state: 'finished' });
  } finally {
    host.cleanup();
    provider.server.closeAllConnections();
    provider.server.close();
  }
});

test('the turn time limit is read from the environment with its default and bounds', () => {
  const cases = [
    [undefined, TURN_TIMEOUT_DEFAULT_MS], ['', TURN_TIMEOUT_DEFAULT_MS], ['abc', TURN_TIMEOUT_DEFAULT_MS],
    ['0', TURN_TIMEOUT_DEFAULT_MS], ['-5', TURN_TIMEOUT_DEFAULT_MS], ['1e3', TURN_TIMEOUT_DEFAULT_MS],
    ['12.5', TURN_TIMEOUT_DEFAULT_MS], ['500', TURN_TIMEOUT_MIN_MS], [' 90000 ', 90000],
    ['99999999999', TURN_TIMEOUT_MAX_MS],
  ];
  for (const [value, want] of cases) assert.equal(turnTimeoutMs(value), want, String(value));
  assert.equal(TURN_TIMEOUT_DEFAULT_MS, 600000);
});

test('a turn that runs past its time limit is stopped and ends failed', async () => {
  const provider = await scriptedProvider([{ hold: true }, { text: '好了' }]);
  const dir = mkdtempSync(join(tmpdir(), 'agent-host-'));
  const pipe = join(dir, 'a.sock');
  const scheduled = [];
  const cleared = [];
  const timers = { set: (fn, ms) => { scheduled.push({ fn, ms }); return scheduled.length; }, clear: (t) => cleared.push(t) };
  const nonce = 'fedcba9876543210';
  const host = startHost({
    ZOLVEX_AGENT_PIPE: pipe, ZOLVEX_AGENT_INSTANCE_NONCE: nonce, ZOLVEX_AGENT_HOST_TOKEN: 'tok',
    ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x',
    ZOLVEX_AGENT_TURN_TIMEOUT_MS: '1500',
  }, { stdin: null, exit: () => {}, timers });
  const json = { 'X-Zolvex-Agent-Token': 'tok', 'X-Zolvex-Instance-Nonce': nonce, 'Content-Type': 'application/json' };
  try {
    await new Promise((resolve) => (host.server.listening ? resolve() : host.server.once('listening', resolve)));
    const running = call(pipe, 'POST', '/chat', json, JSON.stringify({ turnId: 't7', zadavuId: 'z1', message: 'hi' }));
    for (let i = 0; i < 400 && provider.seen.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    assert.equal(provider.seen.length, 1);
    assert.deepEqual(scheduled.map((t) => t.ms), [1500]);
    scheduled[0].fn(); // the limit is reached while the model has not answered
    const events = (await running).text.split('\n').filter(Boolean).map((e) => JSON.parse(e));
    const message = '这一轮运行超过时间上限（1.5 秒），已停止';
    assert.deepEqual(events.slice(-2), [
      { type: 'error', turnId: 't7', reason: 'turn_timeout', message },
      { type: 'turn_end', turnId: 't7', status: 'failed', reason: 'turn_timeout', error: message, text: '' },
    ]);
    const idle = JSON.parse((await call(pipe, 'GET', '/active?zadavuId=z1&sessionId=', json)).text);
    assert.equal(idle.busy, false);

    // A turn that ends in time clears its limit and is not cut short.
    const next = await call(pipe, 'POST', '/chat', json, JSON.stringify({ turnId: 't8', zadavuId: 'z1', message: 'again' }));
    const end = next.text.split('\n').filter(Boolean).map((e) => JSON.parse(e)).at(-1);
    assert.deepEqual(end, { type: 'turn_end', turnId: 't8', status: 'completed', text: '好了' });
    assert.deepEqual(cleared, [1, 2]);
  } finally {
    host.close();
    provider.server.closeAllConnections();
    provider.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

const chatEvents = (host, body) => call(host.pipe, 'POST', '/chat', { ...host.auth, 'Content-Type': 'application/json' }, JSON.stringify(body))
  .then((r) => ({ status: r.status, events: r.text.split('\n').filter(Boolean).map((e) => JSON.parse(e)) }));
const getJSON = (host, path) => call(host.pipe, 'GET', path, host.auth).then((r) => ({ status: r.status, body: JSON.parse(r.text) }));
// With its length: a DELETE is not sent in chunks, as the desktop's is not.
const sendJSON = (host, method, path, body) => call(host.pipe, method, path,
  { ...host.auth, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(JSON.stringify(body)) }, JSON.stringify(body))
  .then((r) => ({ status: r.status, body: JSON.parse(r.text) }));
const modelEnv = (provider) => ({ ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}/v1`, ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x' });

test('a session remembers its turns for the model and keeps them across a host restart', async () => {
  const provider = await scriptedProvider([{ text: '好的，记住了：蓝色。' }, { text: '你说的是蓝色。' }, { text: '新会话' }]);
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  let host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_DATA_DIR: data });
  try {
    const first = await chatEvents(host, { turnId: 'a1', zadavuId: 'z1', message: '我喜欢蓝色', requestId: 'r1' });
    const sessionId = first.events[0].sessionId;
    assert.equal(first.events.at(-1).status, 'completed');
    const second = await chatEvents(host, { turnId: 'a2', zadavuId: 'z1', sessionId, message: '我喜欢什么颜色？' });
    assert.equal(second.events[0].sessionId, sessionId);
    // The second request carries the first turn before the new message.
    const heard = provider.seen[1].messages.filter((m) => m.role !== 'system');
    assert.deepEqual(heard, [
      { role: 'user', content: '我喜欢蓝色' },
      { role: 'assistant', content: '好的，记住了：蓝色。' },
      { role: 'user', content: '我喜欢什么颜色？' },
    ]);

    // The session's files: owner-only, with the descriptor the workspace's
    // diagnostics read.
    const folder = join(data, 'sessions', createHash('sha256').update('z1').digest('hex').slice(0, 24), 'durable');
    const uuid = sessionId.slice('durable:'.length);
    assert.deepEqual(JSON.parse(readFileSync(join(folder, `${uuid}.json`), 'utf8')), { zadavuId: 'z1', sessionId, version: '1.0.4' });
    assert.equal(statSync(join(folder, `${uuid}.turns.jsonl`)).mode & 0o777, 0o600);
    assert.equal(statSync(folder).mode & 0o777, 0o700);

    // A new host on the same folder lists the session as active and gives
    // its history; a chat without a session goes on in it.
    host.cleanup();
    await host.exited;
    host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_DATA_DIR: data });
    const listed = await getJSON(host, '/sessions?zadavuId=z1');
    assert.equal(listed.body.activeSessionId, sessionId);
    assert.deepEqual(listed.body.sessions.map((x) => [x.sessionId, x.title, x.turnCount]), [[sessionId, '我喜欢蓝色', 2]]);
    const history = await getJSON(host, `/history?zadavuId=z1&sessionId=${encodeURIComponent(sessionId)}`);
    assert.equal(history.body.active, null);
    assert.deepEqual(history.body.turns.map((t) => [t.turnId, t.userText, t.text, t.status]), [
      ['a1', '我喜欢蓝色', '好的，记住了：蓝色。', 'completed'],
      ['a2', '我喜欢什么颜色？', '你说的是蓝色。', 'completed'],
    ]);
    assert.deepEqual((await getJSON(host, '/history?zadavuId=z1')).body.turns.length, 2);

    // Another session hears nothing of the first.
    const made = await sendJSON(host, 'POST', '/sessions', { zadavuId: 'z1' });
    const fresh = await chatEvents(host, { turnId: 'a3', zadavuId: 'z1', message: '你好' });
    assert.equal(fresh.events[0].sessionId, made.body.sessionId);
    assert.deepEqual(provider.seen[2].messages.filter((m) => m.role !== 'system'), [{ role: 'user', content: '你好' }]);
  } finally {
    host.cleanup();
    provider.server.close();
    rmSync(data, { recursive: true, force: true });
  }
});

// Per kind: a request read back as one transcript, [role, text] for words,
// ["call", id, name, arguments] and ["result", id, content] for the tools,
// checking on the way that each sits where its kind wants it.
const parsed = (text) => JSON.parse(text);
const kTranscripts = {
  'openai-completions': (b) => b.messages.filter((m) => m.role !== 'system').flatMap((m) => {
    if (m.role === 'tool') return [['result', m.tool_call_id, parsed(m.content)]];
    const out = m.content ? [[m.role, m.content]] : [];
    for (const c of m.tool_calls ?? []) {
      assert.equal(m.role, 'assistant');
      out.push(['call', c.id, c.function.name, parsed(c.function.arguments)]);
    }
    return out;
  }),
  'openai-responses': (b) => b.input.map((i) => {
    if (i.type === 'function_call') return ['call', i.call_id, i.name, parsed(i.arguments)];
    if (i.type === 'function_call_output') return ['result', i.call_id, parsed(i.output)];
    return [i.role, i.content];
  }),
  'anthropic-messages': (b) => b.messages.flatMap((m) => m.content.map((c) => {
    if (c.type === 'tool_use') {
      assert.equal(m.role, 'assistant');
      return ['call', c.id, c.name, c.input];
    }
    if (c.type === 'tool_result') {
      assert.equal(m.role, 'user');
      const content = parsed(c.content);
      assert.equal(c.is_error === true, 'error' in content, JSON.stringify(c));
      return ['result', c.tool_use_id, content];
    }
    return [m.role, c.text];
  })),
  'google-generative-ai': (b) => b.contents.flatMap((m) => m.parts.map((p) => {
    if (p.functionCall) {
      assert.equal(m.role, 'model');
      return ['call', p.functionCall.id, p.functionCall.name, p.functionCall.args];
    }
    if (p.functionResponse) {
      assert.equal(m.role, 'user');
      assert.equal(p.functionResponse.name, 'zadavu_node_move');
      return ['result', p.functionResponse.id, p.functionResponse.response];
    }
    return [m.role === 'model' ? 'assistant' : 'user', p.text];
  })),
};

const kMoveArgs = { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 };
const kMoved = { op: 'zadavu.node.move', opId: 'x', replayed: false, result: { moved: true }, revision: 4 };
const kConflict = { error: { reason: 'revision_conflict', msg: '画布已被修改' } };

// Gemini's older models give their calls no id; none goes back then.
const kGeminiUnnamed = {
  ...kStreams['google-generative-ai'],
  call: (say, name, args) => say({ candidates: [{ content: { role: 'model', parts: [{ functionCall: { name, args: JSON.parse(args) } }] }, finishReason: 'STOP' }] }),
};
const kMemoryKinds = [
  ...Object.keys(kTranscripts).map((api) => ({ api, name: api, stream: kStreams[api], ids: true })),
  { api: 'google-generative-ai', name: 'google-generative-ai without call ids', stream: kGeminiUnnamed, ids: false },
];

for (const { api, name, stream, ids } of kMemoryKinds) {
  test(`on kind ${name} a later turn, after a host restart, hears the earlier turn's tool calls and results in its own form`, async () => {
    // The first turn moves A, tries again and is refused, and answers; the
    // second asks about it.
    const provider = await scriptedProvider([
      { call: { name: 'zadavu_node_move', args: kMoveArgs } },
      { call: { name: 'zadavu_node_move', args: { ...kMoveArgs, expectedRevision: 4 } } },
      { text: '好了' },
      { text: '移动的是 A' },
    ], api, stream);
    const workspace = await fakeWorkspace();
    const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
    const env = {
      ZOLVEX_AGENT_API: api,
      ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}${api === 'anthropic-messages' ? '' : '/v1'}`,
      ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x', ZOLVEX_AGENT_DATA_DIR: data,
      ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
    };
    let host = await startChild(env);
    try {
      const first = await chatEvents(host, { turnId: 'm1', zadavuId: 'z1', message: '把 A 移到右边', revisionBefore: 3 });
      assert.equal(first.events.at(-1).status, 'completed', JSON.stringify(first.events));
      const sessionId = first.events[0].sessionId;
      host.cleanup();
      await host.exited;
      host = await startChild(env);
      const second = await chatEvents(host, { turnId: 'm2', zadavuId: 'z1', sessionId, message: '刚才移动的是哪个节点？' });
      assert.equal(second.events.at(-1).text, '移动的是 A');
      assert.equal(provider.seen.length, 4);
      // Each call right before its result, both under one fresh id; the
      // refused call's result is an error.
      const [one, two] = ids ? ['past_1_1', 'past_1_2'] : [undefined, undefined];
      assert.deepEqual(kTranscripts[api](provider.seen[3]), [
        ['user', '把 A 移到右边'],
        ['call', one, 'zadavu_node_move', kMoveArgs],
        ['result', one, kMoved],
        ['call', two, 'zadavu_node_move', { ...kMoveArgs, expectedRevision: 4 }],
        ['result', two, kConflict],
        ['assistant', '好了'],
        ['user', '刚才移动的是哪个节点？'],
      ]);
      // The panel's history is the turns without the model's messages.
      const history = await getJSON(host, `/history?zadavuId=z1&sessionId=${encodeURIComponent(sessionId)}`);
      assert.deepEqual(history.body.turns.map((t) => [t.turnId, 'messages' in t]), [['m1', false], ['m2', false]]);
    } finally {
      host.cleanup();
      provider.server.close();
      workspace.server.close();
      rmSync(data, { recursive: true, force: true });
    }
  });
}

// A request that goes without tools (the model refused them, or the
// operations list could not be read) cannot carry tool calls on any kind:
// the earlier turn's calls and results are told in words.
test('a later turn without tools hears the earlier calls and results in words', async () => {
  const cases = [
    { name: 'tools refused', api: 'anthropic-messages', answer: { refuseTools: true, text: '移动的是 A' }, notice: 'tools_refused', requests: 4 },
    { name: 'operations unreadable', api: 'openai-completions', answer: { text: '移动的是 A' }, opsDown: true, notice: 'tools_unavailable', requests: 3 },
  ];
  for (const c of cases) {
    const provider = await scriptedProvider([{ call: { name: 'zadavu_node_move', args: kMoveArgs } }, { text: '好了' }, c.answer], c.api);
    const workspace = await fakeWorkspace();
    const host = await startChild({
      ZOLVEX_AGENT_API: c.api,
      ZOLVEX_AGENT_BASE_URL: `http://127.0.0.1:${provider.port}${c.api === 'anthropic-messages' ? '' : '/v1'}`,
      ZOLVEX_AGENT_MODEL: 'm1', ZOLVEX_AGENT_API_KEY: 'sk-x', ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/`,
    });
    try {
      const first = await chatEvents(host, { turnId: 'w1', zadavuId: 'z1', message: '把 A 移到右边' });
      workspace.opsDown = c.opsDown === true;
      const second = await chatEvents(host, { turnId: 'w2', zadavuId: 'z1', sessionId: first.events[0].sessionId, message: '移动的是哪个？' });
      assert.deepEqual([second.events.find((e) => e.type === 'notice')?.reason, second.events.at(-1).status], [c.notice, 'completed'],
        `${c.name}: ${JSON.stringify(second.events)}`);
      assert.equal(provider.seen.length, c.requests, c.name);
      const plain = provider.seen.at(-1);
      assert.equal(plain.tools, undefined, c.name);
      const words = kTranscripts[c.api](plain);
      assert.ok(words.every(([role, text]) => (role === 'user' || role === 'assistant') && typeof text === 'string'), `${c.name}: ${JSON.stringify(words)}`);
      const answer = words.find(([role]) => role === 'assistant')[1];
      assert.match(answer, /调用了工具 zadavu_node_move，参数：\{"zadavuId":"z1","nodeId":"a","expectedRevision":3\}/, c.name);
      assert.match(answer, /zadavu_node_move 的结果：\{[^）]*"revision":4/, c.name);
      assert.match(answer, /好了$/, c.name);
    } finally {
      host.cleanup();
      provider.server.close();
      workspace.server.close();
    }
  }
});

test('earlier tool turns are trimmed to the window oldest first, a call never without its result', () => {
  const at = 1;
  // Words longer than the note that stands in for them.
  const kLook = `看看画布${'，'.repeat(40)}`;
  const kAgain = `再读一次${'，'.repeat(40)}`;
  const result = (id, content, extra = {}) => ({ role: 'toolResult', timestamp: at, toolName: 'zadavu.get', toolCallId: id, isError: false, content, ...extra });
  const read = { role: 'assistant', timestamp: at, stopReason: 'toolUse', content: '', toolCalls: [{ id: 'c1', name: 'zadavu_get', arguments: '{"zadavuId":"z1"}' }] };
  const turns = [
    // Read the canvas (a long result), then answered.
    { turnId: 't1', userText: kLook, status: 'completed', messages: [
      { role: 'user', timestamp: at, content: kLook }, read, result('c1', `{"nodes":"${'n'.repeat(400)}"}`),
      { role: 'assistant', timestamp: at, stopReason: 'stop', content: '画布上有 A' }] },
    // The same call id again, and a second call that was stopped before
    // its result.
    { turnId: 't2', userText: kAgain, status: 'cancelled', messages: [
      { role: 'user', timestamp: at, content: kAgain },
      { ...read, content: '好的', toolCalls: [...read.toolCalls, { id: 'c2', name: 'zadavu_node_move', arguments: '{}' }] },
      result('c1', '{"revision":5}')] },
  ];
  const tail = [
    { role: 'user', content: kAgain },
    { role: 'assistant', content: '好的', calls: [{ id: 'past_2_1', name: 'zadavu_get', arguments: '{"zadavuId":"z1"}' }] },
    { role: 'tool', callId: 'past_2_1', givenId: false, name: 'zadavu_get', content: '{"revision":5}' },
  ];
  const whole = historyWithin(turns);
  assert.deepEqual(whole, [
    { role: 'user', content: kLook },
    { role: 'assistant', content: '', calls: [{ id: 'past_1_1', name: 'zadavu_get', arguments: '{"zadavuId":"z1"}' }] },
    { role: 'tool', callId: 'past_1_1', givenId: false, name: 'zadavu_get', content: turns[0].messages[2].content },
    { role: 'assistant', content: '画布上有 A' },
    ...tail,
  ]);
  // Budgets counted in the estimate's tokens: the second turn, the first
  // turn's answer, its call with the result, its words.
  const second = estimateTokens(kAgain) + estimateTokens('好的') + estimateTokens('zadavu_get{"zadavuId":"z1"}') + estimateTokens('{"revision":5}');
  const answer = estimateTokens('画布上有 A');
  const call = estimateTokens('zadavu_get{"zadavuId":"z1"}') + estimateTokens(turns[0].messages[2].content);
  const note = estimateTokens(HISTORY_CUT_NOTE);
  const within = (budget) => historyWithin(turns, { contextWindow: budget + 1, maxTokens: 1 });
  const cases = [
    // The long read does not fit: the first turn keeps its answer, opened
    // by the note that its start was left out.
    [second + answer + call - 1, [{ role: 'user', content: HISTORY_CUT_NOTE }, { role: 'assistant', content: '画布上有 A' }, ...tail]],
    [second + answer + call + note, [{ role: 'user', content: HISTORY_CUT_NOTE }, ...whole.slice(1)]],
    // The note does not fit beside the answer either: the answer goes.
    [second + answer, tail],
    // Only the second turn's call and result fit: they stay together.
    [second - estimateTokens(kAgain) + note, [{ role: 'user', content: HISTORY_CUT_NOTE }, ...tail.slice(1)]],
    // Not even the note beside them: nothing.
    [second - estimateTokens(kAgain) + note - 1, []],
  ];
  for (const [budget, want] of cases) assert.deepEqual(within(budget), want, String(budget));

  // A failed turn says so; a turn of words only keeps its question with its
  // answer; a turn that kept no messages is told as before.
  const failed = { turnId: 't3', error: '模型服务请求失败（HTTP 500）', messages: [
    { role: 'user', timestamp: at, content: '再试' }, { role: 'assistant', timestamp: at, stopReason: 'error', content: '' }] };
  assert.deepEqual(historyWithin([failed]), [{ role: 'user', content: '再试' }, { role: 'assistant', content: '（这一轮没有完成：模型服务请求失败（HTTP 500））' }]);
  const words = { turnId: 't4', messages: [{ role: 'user', timestamp: at, content: 'a'.repeat(80) }, { role: 'assistant', timestamp: at, stopReason: 'stop', content: '好' }] };
  assert.deepEqual(historyWithin([words], { contextWindow: estimateTokens('a'.repeat(80)) + 1, maxTokens: 1 }), []);
  assert.deepEqual(historyWithin([{ turnId: 't5', userText: '从前', text: '从前的回答' }]), [{ role: 'user', content: '从前' }, { role: 'assistant', content: '从前的回答' }]);
});

// Every turn of a session sends its earlier turns again: they are laid out
// once while the window holds them where they were, and laid out anew when
// it moves; the request made of them is the same bytes either way.
test('the earlier turns are laid out once while the window keeps them in place', () => {
  const at = '2026-01-01T00:00:00.000Z';
  const turn = (i) => ({ turnId: `t${i}`, status: 'completed', messages: [
    { role: 'user', timestamp: at, content: `移动 ${i}` },
    { role: 'assistant', timestamp: at, stopReason: 'toolUse', content: '', toolCalls: [{ id: 'call_1', name: 'zadavu_node_move', arguments: `{"x":${i}}` }] },
    { role: 'toolResult', timestamp: at, toolCallId: 'call_1', toolName: 'zadavu_node_move', content: `{"revision":${i}}` },
    { role: 'assistant', timestamp: at, stopReason: 'stop', content: `已移动 ${i}` }] });
  const turns = [turn(1), turn(2), turn(3)];
  const first = historyWithin(turns);
  const four = turn(4);
  const next = historyWithin([...turns, four]);
  assert.equal(next.length, first.length + 4);
  first.forEach((m, i) => assert.equal(next[i], m, `message ${i} laid out again`));
  // The window moved past the first turn: its calls keep the names their
  // place in the session gives them, so the later turns' messages are the
  // very ones laid out before the move.
  let moved = [];
  for (let window = 2; moved[0]?.content !== '移动 2'; window++) moved = historyWithin(turns, { contextWindow: window, maxTokens: 1 });
  assert.equal(moved.length, 8);
  assert.equal(moved[1].calls[0].id, 'past_2_1');
  moved.forEach((m, i) => assert.equal(m, first[i + 4], `message ${i + 4} laid out again after the move`));
  // A session that lets its oldest turn go keeps the others' places.
  const kept = historyWithin([...turns.slice(1), four]);
  assert.equal(kept.length, 12);
  kept.forEach((m, i) => assert.equal(m, next[i + 4], `message ${i + 4} laid out again after the oldest turn went`));
  assert.equal(kept[1].calls[0].id, 'past_2_1');
  const tools = [{ name: 'zadavu_node_move', description: '移动节点', parameters: { type: 'object' } }];
  for (const api of ['openai-completions', 'openai-responses', 'anthropic-messages', 'google-generative-ai']) {
    const model = { api, baseURL: 'https://api.example/v1', apiKey: 'k', model: 'm' };
    const body = (history) => String(modelRequest(model, [{ role: 'system', content: '提示' }, ...history, { role: 'user', content: '再移' }], tools).body);
    const fresh = body(structuredClone(next));
    assert.equal(body(next), fresh, api);
    assert.equal(body(historyWithin([...turns, turn(4)])), fresh, `${api}, laid out again`);
  }
});

// A request's text with its past_<turn>_<n> call names given in the order
// they first appear, so a long-running host's names and a fresh host's
// compare.
const named = (text) => {
  const names = new Map();
  return text.replace(/past_\d+_\d+/g, (id) => {
    if (!names.has(id)) names.set(id, `call_${names.size + 1}`);
    return names.get(id);
  });
};
// The request a fresh host (a module of its own, which has kept nothing)
// makes of copies of the same messages.
let freshHosts = 0;
const fresh = async (model, messages, tools) => {
  const { modelRequest: request } = await import(`./server.mjs?fresh=${++freshHosts}`);
  return String(request(model, structuredClone(messages), tools).body);
};

// The history a turn sends is taken from the last turns' where it begins
// as theirs did: two sessions taking turns, each turn's system prompt
// naming a new revision, and a window that soon cuts the oldest turns
// away, give every request the bytes a fresh host gives for the same
// messages (a module of its own, which has kept nothing).
// A long-running host names a turn's calls by the turn's place as it first
// saw it, so once a session lets its oldest turns go its names differ from
// a fresh host's: the two are compared with the names taken in the order
// they first appear, and within one request no two calls share a name.
test('a session\'s next turn sends what a fresh host sends for its turns', async () => {
  const calls = (messages) => messages.flatMap((m) => (m.calls ?? []).map((c) => c.id));
  const turn = (s, i) => ({ turnId: `${s}${i}`, status: 'completed', messages: [
    { role: 'user', content: `${s} 移动 ${i}` },
    { role: 'assistant', stopReason: 'toolUse', content: '', toolCalls: [{ id: 'call_1', name: 'zadavu_node_move', arguments: `{"x":${i}}` }] },
    { role: 'toolResult', toolCallId: 'call_1', toolName: 'zadavu_node_move', content: `{"revision":${i},"note":"${'长'.repeat(i * 7)}"}` },
    { role: 'assistant', stopReason: 'stop', content: `${s} 已移动 ${i}` }] });
  const tools = [{ name: 'zadavu_node_move', description: '移动节点', parameters: { type: 'object' } }];
  const sessions = { a: [], b: [] };
  let cut = 0;
  for (let i = 1; i <= 12; i++) {
    for (const s of ['a', 'b']) {
      sessions[s] = [...sessions[s], turn(s, i)].slice(-10);
      const window = { contextWindow: 500, maxTokens: 1, used: 20 };
      const past = historyWithin(sessions[s], window);
      assert.deepEqual(JSON.parse(named(JSON.stringify(past))), JSON.parse(named(JSON.stringify(historyWithin(structuredClone(sessions[s]), window)))), `${s}${i}`);
      assert.equal(new Set(calls(past)).size, calls(past).length, `${s}${i}: a name given twice`);
      if (past.length < 4 * sessions[s].length) cut++;
      for (const api of ['openai-completions', 'openai-responses']) {
        const model = { api, baseURL: 'https://api.example/v1', apiKey: 'k', model: 'm' };
        const messages = [{ role: 'system', content: `画布版本 ${i}` }, ...past, { role: 'user', content: `${s} 再移 ${i}` }];
        assert.equal(named(String(modelRequest(model, messages, tools).body)), named(await fresh(model, messages, tools)), `${api} ${s}${i}`);
        // The turn's next round adds its call and the call's result.
        messages.push({ role: 'assistant', content: '', calls: [{ id: 'c1', name: 'zadavu_node_move', arguments: '{}' }] },
          { role: 'tool', callId: 'c1', name: 'zadavu_node_move', content: `{"revision":${i + 1}}` });
        assert.equal(named(String(modelRequest(model, messages, tools).body)), named(await fresh(model, messages, tools)), `${api} ${s}${i}, second round`);
      }
    }
  }
  assert.ok(cut > 0, 'the window never cut the history');
});

// A long session lets its oldest turns go, one or a few at a time, while
// the window still holds all it keeps: each turn's history is the last
// one's less the messages of the turns that went, with the new turns'
// after it, and its request the bytes a fresh host makes of the same
// turns. Turns of words only, a turn that kept nothing the model heard and
// one that failed are among them.
test('a session that lets its oldest turns go sends what a fresh host sends', async () => {
  const turn = (i) => {
    if (i % 7 === 3) return { turnId: `w${i}`, status: 'completed', messages: [{ role: 'user', content: `说 ${i}` }, { role: 'assistant', content: `答 ${i}` }] };
    if (i % 7 === 5) return { turnId: `e${i}`, status: 'failed', messages: [] };
    return { turnId: `t${i}`, status: i % 7 === 6 ? 'failed' : 'completed', ...(i % 7 === 6 ? { error: '模型服务请求失败' } : {}), messages: [
      { role: 'user', content: `移动 ${i}` },
      { role: 'assistant', stopReason: 'toolUse', content: '', toolCalls: [{ id: 'call_1', name: 'zadavu_node_move', arguments: `{"x":${i}}` }, { id: 'call_2', name: 'zadavu_get', arguments: '{}' }] },
      { role: 'toolResult', toolCallId: 'call_1', toolName: 'zadavu_node_move', content: `{"revision":${i}}` },
      { role: 'toolResult', toolCallId: 'call_2', toolName: 'zadavu_get', content: `{"nodes":${i}}` },
      { role: 'assistant', stopReason: 'stop', content: `已移动 ${i}` }] };
  };
  const tools = [{ name: 'zadavu_node_move', description: '移动节点', parameters: { type: 'object' } }];
  const window = { contextWindow: 100000, maxTokens: 1, used: 20 };
  let session = [];
  let last = null;
  let reused = 0;
  for (let i = 1; i <= 40; i++) {
    // Kept: at most 8 turns, then 6 for a while, then 8 again.
    const keep = i > 20 && i <= 26 ? 6 : 8;
    session = [...session, turn(i)].slice(-keep);
    const past = historyWithin(session, window);
    assert.deepEqual(JSON.parse(named(JSON.stringify(past))), JSON.parse(named(JSON.stringify(historyWithin(structuredClone(session), window)))), `turn ${i}`);
    if (last) {
      // The messages that stay are the ones laid out before.
      const staying = new Set(last);
      reused += past.filter((m) => staying.has(m)).length;
    }
    last = past;
    for (const api of ['openai-completions', 'openai-responses']) {
      const model = { api, baseURL: 'https://api.example/v1', apiKey: 'k', model: 'm' };
      const messages = [{ role: 'system', content: `画布版本 ${i}` }, ...past, { role: 'user', content: `再移 ${i}` }];
      assert.equal(named(String(modelRequest(model, messages, tools).body)), named(await fresh(model, messages, tools)), `${api} turn ${i}`);
    }
  }
  assert.ok(reused > 0);
});

// The same, with turns of many sizes and windows that the kept turns
// sometimes fill and sometimes overflow: a history carried on without the
// turns that went is taken only while what stays and what came fits, and
// is otherwise cut where a fresh host cuts it.
test('a session that lets its oldest turns go is cut where a fresh host cuts it', () => {
  const turn = (i) => ({ turnId: `t${i}`, status: 'completed', messages: [
    { role: 'user', content: `移动 ${i}` },
    { role: 'assistant', stopReason: 'toolUse', content: '', toolCalls: [{ id: 'call_1', name: 'zadavu_node_move', arguments: `{"x":${i}}` }] },
    { role: 'toolResult', toolCallId: 'call_1', toolName: 'zadavu_node_move', content: `{"note":"${'长'.repeat((i * 37) % 60)}"}` },
    { role: 'assistant', stopReason: 'stop', content: `已移动 ${i}` }] });
  let whole = 0;
  let cut = 0;
  for (let contextWindow = 300; contextWindow <= 1500; contextWindow += 60) {
    const window = { contextWindow, maxTokens: 1, used: 20 };
    let session = [];
    for (let i = 1; i <= 30; i++) {
      session = [...session, turn(i)].slice(-6);
      const past = historyWithin(session, window);
      const again = historyWithin(structuredClone(session), window);
      assert.deepEqual(JSON.parse(named(JSON.stringify(past))), JSON.parse(named(JSON.stringify(again))), `window ${contextWindow}, turn ${i}`);
      if (again.length === 4 * session.length) whole++;
      else cut++;
    }
  }
  assert.ok(whole > 0 && cut > 0, `${whole} whole, ${cut} cut`);
});

test('a replayed Gemini call keeps its thought signature and sends ids only where the model gave them', () => {
  const turn = { turnId: 'g1', messages: [
    { role: 'user', content: '挪 A' },
    { role: 'assistant', content: '', toolCalls: [{ id: 'call-0-0', name: 'zadavu_node_move', arguments: '{"nodeId":"a"}', signature: 'sig-1' }] },
    { role: 'toolResult', toolName: 'zadavu.node.move', toolCallId: 'call-0-0', isError: false, content: '[1,2]' },
    { role: 'assistant', content: '', toolCalls: [{ id: 'fc9', name: 'zadavu_get', arguments: '{}', given: true }] },
    { role: 'toolResult', toolName: 'zadavu.get', toolCallId: 'fc9', isError: false, content: '{"revision":5}' },
  ] };
  const model = { api: 'google-generative-ai', baseURL: 'http://x/v1', model: 'g', apiKey: 'k' };
  const body = JSON.parse(modelRequest(model, [...historyWithin([turn]), { role: 'user', content: '接着' }], [{ name: 'zadavu_get', description: '', parameters: {} }]).body);
  assert.deepEqual(body.contents, [
    { role: 'user', parts: [{ text: '挪 A' }] },
    { role: 'model', parts: [{ functionCall: { name: 'zadavu_node_move', args: { nodeId: 'a' } }, thoughtSignature: 'sig-1' }] },
    { role: 'user', parts: [{ functionResponse: { name: 'zadavu_node_move', response: { result: [1, 2] } } }] },
    { role: 'model', parts: [{ functionCall: { id: 'past_1_2', name: 'zadavu_get', args: {} } }] },
    { role: 'user', parts: [{ functionResponse: { id: 'past_1_2', name: 'zadavu_get', response: { revision: 5 } } }, { text: '接着' }] },
  ]);
});

test('what a turn keeps of a long result or long arguments is cut with a note', () => {
  const long = 'x'.repeat(KEPT_TEXT_LIMIT + 1);
  assert.equal(keptText('{"a":1}'), '{"a":1}');
  assert.equal(keptText(long), long.slice(0, KEPT_TEXT_LIMIT) + KEPT_TEXT_CUT);
  assert.deepEqual(keptCall({ id: 'c1', name: 'n', arguments: '' }), { id: 'c1', name: 'n', arguments: '{}' });
  assert.deepEqual(keptCall({ id: 'c1', name: 'n', arguments: `{"d":"${long}"}`, signature: 's', given: true }),
    { id: 'c1', name: 'n', arguments: KEPT_ARGUMENTS_CUT, signature: 's', given: true });
  assert.deepEqual(JSON.parse(KEPT_ARGUMENTS_CUT), { note: '参数过长，没有保留' });
});

// Every file under `dir`, with its path.
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true }).filter((e) => e.isFile()).map((e) => join(e.parentPath ?? e.path, e.name));
}

test('the host keeps its model requests, their outcomes and each session turn\'s messages, and a session kept before gets a store', async () => {
  const provider = await scriptedProvider([
    { call: { name: 'zadavu_node_move', args: { zadavuId: 'z1', nodeId: 'a', expectedRevision: 3 } } },
    { text: '移好了' },
    { text: '还在' },
    { status: 429 },
    { text: '旧会话接着说' },
  ]);
  const workspace = await fakeWorkspace();
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  // A session as the host kept it before it had the store: its list, its
  // descriptor and its turns file.
  const legacyId = 'durable:11111111-2222-4333-8444-555555555555';
  const folder = join(data, 'sessions', createHash('sha256').update('z1').digest('hex').slice(0, 24), 'durable');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const at = new Date().toISOString();
  writeFileSync(join(folder, '..', 'index.json'), JSON.stringify({ zadavuId: 'z1', activeSessionId: legacyId, sessions: [{ sessionId: legacyId, title: '旧的', createdAt: at, updatedAt: at }] }));
  writeFileSync(join(folder, '11111111-2222-4333-8444-555555555555.json'), JSON.stringify({ zadavuId: 'z1', sessionId: legacyId, version: '1.0.4' }));
  writeFileSync(join(folder, '11111111-2222-4333-8444-555555555555.turns.json'), JSON.stringify({ turns: [{ turnId: 'ee01', userText: '从前', text: '从前的回答', status: 'completed', operations: [], startedAt: at, endedAt: at }] }));
  const host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_API_KEY: 'sk-secret-never-written', ZOLVEX_AGENT_DATA_DIR: data, ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/` });
  try {
    const made = (await sendJSON(host, 'POST', '/sessions', { zadavuId: 'z1' })).body.sessionId;
    for (const [turnId, message] of [['aa01', '把 A 移到右边'], ['aa02', 'A 还在吗'], ['aa03', '再来']]) {
      await chatEvents(host, { turnId, zadavuId: 'z1', sessionId: made, message, requestId: `r-${turnId}` });
    }
    await chatEvents(host, { turnId: 'aa04', zadavuId: 'z1', sessionId: legacyId, message: '接着说' });

    const lines = (name) => readFileSync(join(data, name), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const requests = lines('agent-requests.jsonl');
    const outcomes = lines('agent-model-outcomes.jsonl');
    assert.deepEqual(requests.map((l) => Object.keys(l)), Array(5).fill(['id', 'at', 'turnId', 'zadavuId', 'sessionId', 'requestId', 'model']));
    assert.deepEqual(requests.map((l) => [l.turnId, l.sessionId, l.requestId, l.model]), [
      ['aa01', made, 'r-aa01', 'm1'], ['aa01', made, 'r-aa01', 'm1'], ['aa02', made, 'r-aa02', 'm1'], ['aa03', made, 'r-aa03', 'm1'], ['aa04', legacyId, '', 'm1'],
    ]);
    // Each request has its outcome under the same id, with a reason word.
    assert.deepEqual(outcomes.map((l) => l.id), requests.map((l) => l.id));
    assert.deepEqual(outcomes.map((l) => [l.status, l.reason]), [['ok', 'http_200'], ['ok', 'http_200'], ['ok', 'http_200'], ['error', 'http_429'], ['ok', 'http_200']]);
    for (const l of [...requests, ...outcomes]) assert.ok(!Number.isNaN(Date.parse(l.at)) && l.zadavuId === 'z1', JSON.stringify(l));
    assert.ok(outcomes.every((l) => Number.isInteger(l.durationMs) && l.durationMs >= 0));

    // The session's store, read as the program reads it.
    const Database = createRequire(import.meta.url)('better-sqlite3');
    const uuid = made.slice('durable:'.length);
    const db = new Database(join(folder, `${uuid}.sqlite`), { readonly: true });
    assert.equal(db.prepare('SELECT version FROM durable_schema WHERE singleton = 1').get().version, 1);
    const rows = db.prepare(`SELECT e.id AS entry, json_extract(e.record, '$.turnId') AS turn, j.key AS i,
        json_extract(j.value, '$.role') AS role, json_extract(j.value, '$.stopReason') AS stop,
        json_extract(j.value, '$.toolName') AS tool, json_extract(j.value, '$.toolCallId') AS callId,
        json_extract(j.value, '$.timestamp') AS ms, json_extract(j.value, '$.model') AS model,
        json_extract(j.value, '$.turnId') AS own
      FROM entries AS e, json_each(e.record, '$.model') AS j ORDER BY e.commit_seq, j.key`).all();
    db.close();
    assert.deepEqual(rows.map((r) => [r.turn, r.role, r.stop ?? r.tool]), [
      ['aa01', 'user', null], ['aa01', 'assistant', 'toolUse'], ['aa01', 'toolResult', 'zadavu.node.move'], ['aa01', 'assistant', 'stop'],
      ['aa02', 'user', null], ['aa02', 'assistant', 'stop'],
      ['aa03', 'user', null], ['aa03', 'assistant', 'error'],
    ]);
    assert.ok(rows.every((r) => Math.abs(r.ms - Date.now()) < 60000 && (r.role !== 'assistant' || r.model === 'm1')), JSON.stringify(rows));
    assert.equal(rows[2].callId, 'c1');
    // Each message names the desktop's turn it belongs to.
    assert.deepEqual(rows.map((r) => r.own), rows.map((r) => r.turn));
    assert.equal(statSync(join(folder, `${uuid}.sqlite`)).mode & 0o777, 0o600);
    // The older session's store holds its earlier turn first; its turns
    // file still gives the whole history.
    const old = new Database(join(folder, '11111111-2222-4333-8444-555555555555.sqlite'), { readonly: true });
    assert.deepEqual(old.prepare("SELECT json_extract(record, '$.turnId') AS t FROM entries ORDER BY commit_seq").all().map((r) => r.t), ['ee01', 'aa04']);
    assert.deepEqual(old.prepare(`SELECT DISTINCT json_extract(j.value, '$.turnId') AS t FROM entries AS e, json_each(e.record, '$.model') AS j
      ORDER BY e.commit_seq`).all().map((r) => r.t), ['ee01', 'aa04']);
    old.close();
    const history = await getJSON(host, `/history?zadavuId=z1&sessionId=${encodeURIComponent(legacyId)}`);
    assert.deepEqual(history.body.turns.map((t) => t.text), ['从前的回答', '旧会话接着说']);

    // The key is in none of the host's files.
    for (const f of filesUnder(data)) assert.ok(!readFileSync(f).includes('sk-secret-never-written'), f);
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
    rmSync(data, { recursive: true, force: true });
  }
});

test('a ledger moves to its rotations past its size and keeps three of them', async () => {
  const data = mkdtempSync(join(tmpdir(), 'agent-host-ledger-'));
  try {
    const ledger = new Ledger(data, REQUEST_LEDGER, { rotateBytes: 300 });
    for (let i = 0; i < 40; i++) ledger.append({ id: `line-${i}`, pad: 'x'.repeat(40) });
    await ledger.queue;
    const names = readdirSync(data).sort();
    assert.deepEqual(names, ['agent-requests.jsonl', 'agent-requests.jsonl.1', 'agent-requests.jsonl.2', 'agent-requests.jsonl.3']);
    const ids = [3, 2, 1].map((n) => `${REQUEST_LEDGER}.${n}`).concat(REQUEST_LEDGER)
      .flatMap((n) => readFileSync(join(data, n), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).id));
    // The newest lines, in their order, with none lost inside the kept files.
    assert.equal(ids.at(-1), 'line-39');
    assert.deepEqual(ids, ids.map((_, i) => `line-${40 - ids.length + i}`));
    for (const n of names) assert.ok(statSync(join(data, n)).size <= 300, n);
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});

test('the session routes list, create, activate and delete, and refuse with a reason', async () => {
  const provider = await scriptedProvider([]);
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  const host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_DATA_DIR: data });
  try {
    assert.deepEqual((await getJSON(host, '/sessions?zadavuId=z1')).body, { zadavuId: 'z1', sessions: [], activeSessionId: '' });
    assert.deepEqual((await getJSON(host, '/history?zadavuId=z1')).body, { zadavuId: 'z1', sessionId: '', turns: [], active: null });
    const a = (await sendJSON(host, 'POST', '/sessions', { zadavuId: 'z1' })).body.sessionId;
    const b = (await sendJSON(host, 'POST', '/sessions', { zadavuId: 'z1' })).body.sessionId;
    assert.equal((await getJSON(host, '/sessions?zadavuId=z1')).body.activeSessionId, b);
    assert.deepEqual((await sendJSON(host, 'POST', '/sessions/activate', { zadavuId: 'z1', sessionId: a })).body, { sessionId: a, activeSessionId: a });
    assert.equal((await getJSON(host, '/sessions?zadavuId=z1')).body.activeSessionId, a);
    // Sessions belong to their canvas.
    assert.deepEqual((await getJSON(host, '/sessions?zadavuId=z2')).body.sessions, []);

    const unknown = 'durable:00000000-0000-4000-8000-000000000000';
    const refusals = [
      ['GET', '/sessions', undefined, 400, 'zadavu_id_required'],
      ['POST', '/sessions', {}, 400, 'zadavu_id_required'],
      ['POST', '/sessions/activate', { zadavuId: 'z1', sessionId: 's1' }, 400, 'session_invalid'],
      ['POST', '/sessions/activate', { zadavuId: 'z1', sessionId: unknown }, 404, 'session_not_found'],
      ['POST', '/sessions/activate', { zadavuId: 'z2', sessionId: a }, 404, 'session_not_found'],
      ['GET', `/history?zadavuId=z1&sessionId=${unknown}`, undefined, 404, 'session_not_found'],
      ['GET', '/history?zadavuId=z1&sessionId=DURABLE:x', undefined, 400, 'session_invalid'],
      ['POST', '/chat', { turnId: 'c1', zadavuId: 'z1', sessionId: unknown, message: 'hi' }, 404, 'session_not_found'],
      ['POST', '/chat', { turnId: 'c1', zadavuId: 'z1', sessionId: 'plain', message: 'hi' }, 400, 'session_invalid'],
      ['GET', '/skill-context?zadavuId=z1&sessionId=plain', undefined, 400, 'session_invalid'],
      ['DELETE', '/sessions', { zadavuId: 'z1' }, 400, 'session_invalid'],
      ['GET', '/no-such-path', undefined, 404, 'not_found'],
    ];
    for (const [method, path, body, status, reason] of refusals) {
      const r = method === 'GET' ? await getJSON(host, path) : await sendJSON(host, method, path, body);
      assert.deepEqual([r.status, r.body.reason], [status, reason], `${method} ${path}`);
    }
    assert.equal(provider.seen.length, 0);

    // Deleting the active session makes the other one active; its files go.
    const deleted = await sendJSON(host, 'DELETE', '/sessions', { zadavuId: 'z1', sessionId: a });
    assert.deepEqual(deleted.body, { deleted: true, sessionId: a, activeSessionId: b });
    assert.deepEqual((await getJSON(host, '/sessions?zadavuId=z1')).body.sessions.map((x) => x.sessionId), [b]);
    assert.equal((await sendJSON(host, 'DELETE', '/sessions', { zadavuId: 'z1', sessionId: a })).body.deleted, false);
    const folder = join(data, 'sessions', createHash('sha256').update('z1').digest('hex').slice(0, 24), 'durable');
    assert.throws(() => statSync(join(folder, `${a.slice(8)}.json`)), /ENOENT/);
  } finally {
    host.cleanup();
    provider.server.close();
    rmSync(data, { recursive: true, force: true });
  }
});

test('the skill context is read and changed through the workspace and its refusal relayed', async () => {
  const context = { zadavuId: 'z1', sessionId: 'durable:0b4e7c1a-2f3d-4e5a-8b6c-7d8e9f0a1b2c', revision: 4, pins: [] };
  const workspace = await fakeWorkspace({
    GET: { status: 200, body: { code: 0, data: context } },
    POST: { status: 409, body: { code: 409, reason: 'skill_context_revision_conflict', msg: '技能状态已变化' } },
  });
  const host = await startChild({ ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api` });
  try {
    const read = await getJSON(host, `/skill-context?zadavuId=z%201&sessionId=${encodeURIComponent(context.sessionId)}`);
    assert.deepEqual([read.status, read.body], [200, context]);
    assert.equal(workspace.seen[0].url, `/api/assistant/runtime/canvases/z%201/skill-context?sessionId=${encodeURIComponent(context.sessionId)}`);
    assert.equal(workspace.seen[0].token, 'tok');
    const change = { zadavuId: 'z1', sessionId: context.sessionId, action: 'clear', expectedRevision: 4, requestId: 'q1' };
    const refused = await sendJSON(host, 'POST', '/skill-context', change);
    assert.deepEqual([refused.status, refused.body.reason, refused.body.msg], [409, 'skill_context_revision_conflict', '技能状态已变化']);
    // The canvas goes in the path, the rest in the body.
    assert.deepEqual([workspace.seen[1].url, workspace.seen[1].body],
      ['/api/assistant/runtime/canvases/z1/skill-context', { sessionId: context.sessionId, action: 'clear', expectedRevision: 4, requestId: 'q1' }]);
  } finally {
    host.cleanup();
    workspace.server.close();
  }
});

test('earlier turns are given to the model newest first as far as the context window holds them', () => {
  const turn = (n, words) => ({ turnId: `t${n}`, userText: words, text: `答${n}` });
  const turns = [turn(1, 'a'.repeat(400)), turn(2, '第二'), turn(3, '第三')];
  const texts = (messages) => messages.filter((m) => m.role === 'user').map((m) => m.content.slice(0, 4));
  const cases = [
    // window, max tokens, used, user messages kept
    [0, 0, 0, ['aaaa', '第二', '第三']],
    // 160 tokens less a quarter reserve leaves 120: the long first turn
    // (about 120 with its answer) no longer fits, the two after it do.
    [160, 0, 0, ['第二', '第三']],
    [160, 100, 40, ['第三']],
    [160, 150, 0, []],
    [DEFAULT_CONTEXT_WINDOW, 0, DEFAULT_CONTEXT_WINDOW, []],
  ];
  for (const [contextWindow, maxTokens, used, want] of cases) {
    assert.deepEqual(texts(historyWithin(turns, { contextWindow, maxTokens, used })), want, `${contextWindow}/${maxTokens}/${used}`);
  }
  // A turn without an answer still tells what it did; one without words is left out.
  const did = historyWithin([{ userText: '挪一下', text: '', operations: [{ name: 'zadavu.node.move' }] }, { userText: '', text: 'x' }]);
  assert.deepEqual(did, [{ role: 'user', content: '挪一下' }, { role: 'assistant', content: '（这一轮调用了：zadavu.node.move）' }]);
});

test('a session keeps its newest turns, and a history answer its newest that fit', async () => {
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  try {
    const store = new SessionStore(data);
    const { sessionId } = await store.create('z1');
    // Turns ending together are all kept, in the order they ended.
    await Promise.all(Array.from({ length: MAX_TURNS_PER_SESSION + 3 }, (_, i) =>
      store.appendTurn('z1', sessionId, { turnId: `t${i}`, userText: `第 ${i} 句`, text: 'x'.repeat(100) })));
    const again = new SessionStore(data);
    const kept = await again.turns('z1', sessionId);
    assert.equal(kept.length, MAX_TURNS_PER_SESSION);
    assert.deepEqual([kept[0].turnId, kept.at(-1).turnId], ['t3', `t${MAX_TURNS_PER_SESSION + 2}`]);

    const each = Buffer.byteLength(JSON.stringify(kept.at(-1))) + 1;
    const page = newestTurnsWithin(kept, each * 10 + 5);
    assert.equal(page.turns.length, 10);
    assert.equal(page.omitted, MAX_TURNS_PER_SESSION - 10);
    assert.equal(page.turns.at(-1).turnId, kept.at(-1).turnId);
    assert.deepEqual(newestTurnsWithin(kept.slice(0, 3)), { turns: kept.slice(0, 3), omitted: 0 });
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});

test('a session\'s turns log keeps every whole turn past a line cut short, and is written whole when it grows', async () => {
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  let now = Date.parse('2026-03-01T10:00:00Z');
  const clock = () => (now += 1000);
  try {
    const store = new SessionStore(data, { clock });
    const { sessionId } = await store.create('z1');
    const folder = join(data, 'sessions', createHash('sha256').update('z1').digest('hex').slice(0, 24));
    const log = join(folder, 'durable', `${sessionId.slice('durable:'.length)}.turns.jsonl`);
    for (const i of [1, 2, 3]) await store.appendTurn('z1', sessionId, { turnId: `t${i}`, userText: `第 ${i} 句`, text: `答 ${i}` });
    // One line a turn, added at the end; the list is not written again for
    // a turn once the session has its title, yet a new store knows when the
    // session last changed.
    const lines = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => [l.turn.turnId, l.keptAt]), [
      ['t1', '2026-03-01T10:00:02.000Z'], ['t2', '2026-03-01T10:00:03.000Z'], ['t3', '2026-03-01T10:00:04.000Z']]);
    const index = JSON.parse(readFileSync(join(folder, 'index.json'), 'utf8'));
    assert.equal(index.sessions[0].title, '第 1 句');
    assert.equal(index.sessions[0].updatedAt, '2026-03-01T10:00:02.000Z');
    const listed = (await new SessionStore(data).list('z1')).sessions[0];
    assert.deepEqual([listed.title, listed.updatedAt, listed.turnCount], ['第 1 句', '2026-03-01T10:00:04.000Z', 3]);

    // A kill while a line was being added leaves part of it; an unreadable
    // line is passed over too, and every whole turn is read.
    writeFileSync(log, `${readFileSync(log, 'utf8')}not a turn\n{"keptAt":"2026-03-01T10:00:05.000Z","turn":{"turnId":"t4","use`);
    const reopened = new SessionStore(data, { clock });
    assert.deepEqual((await reopened.turns('z1', sessionId)).map((t) => t.turnId), ['t1', 't2', 't3']);
    // The next turn writes the log whole, so it is not glued to the cut line;
    // a turn kept again under its id replaces the earlier one.
    await reopened.appendTurn('z1', sessionId, { turnId: 't5', userText: '第 5 句', text: '答 5' });
    await reopened.appendTurn('z1', sessionId, { turnId: 't2', userText: '第 2 句', text: '改过的答 2' });
    assert.ok(readFileSync(log, 'utf8').split('\n').filter(Boolean).every((l) => JSON.parse(l).turn));
    const read = await new SessionStore(data).turns('z1', sessionId);
    assert.deepEqual(read.map((t) => [t.turnId, t.text]), [['t1', '答 1'], ['t3', '答 3'], ['t5', '答 5'], ['t2', '改过的答 2']]);

    // After many turns the log holds at most twice the turns a session
    // keeps, and a new store reads the newest it keeps, every one whole.
    for (let i = 0; i < 2 * MAX_TURNS_PER_SESSION + 10; i++) {
      await reopened.appendTurn('z1', sessionId, { turnId: `n${i}`, userText: `句 ${i}`, text: `答 ${i}` });
    }
    const count = readFileSync(log, 'utf8').split('\n').filter(Boolean).length;
    assert.ok(count <= 2 * MAX_TURNS_PER_SESSION, `${count} lines`);
    const last = await new SessionStore(data).turns('z1', sessionId);
    assert.equal(last.length, MAX_TURNS_PER_SESSION);
    assert.deepEqual(last.map((t) => t.turnId), Array.from({ length: MAX_TURNS_PER_SESSION }, (_, i) => `n${MAX_TURNS_PER_SESSION + 10 + i}`));
    assert.equal(statSync(log).mode & 0o777, 0o600);
    assert.deepEqual(readdirSync(join(folder, 'durable')).filter((n) => n.endsWith('.tmp')), []);
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});

test('a session kept in the older whole turns file is read and moves to the log at its next turn', async () => {
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  try {
    const sessionId = 'durable:11111111-2222-4333-8444-555555555555';
    const folder = join(data, 'sessions', createHash('sha256').update('z1').digest('hex').slice(0, 24), 'durable');
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    const at = '2026-02-01T00:00:00.000Z';
    writeFileSync(join(folder, '..', 'index.json'), JSON.stringify({ zadavuId: 'z1', activeSessionId: sessionId, sessions: [{ sessionId, title: '旧的', createdAt: at, updatedAt: at }] }));
    const old = join(folder, '11111111-2222-4333-8444-555555555555.turns.json');
    writeFileSync(old, JSON.stringify({ turns: [{ turnId: 'o1', userText: '从前', text: '从前的回答', endedAt: at }] }));
    const store = new SessionStore(data);
    assert.deepEqual((await store.turns('z1', sessionId)).map((t) => t.turnId), ['o1']);
    await store.appendTurn('z1', sessionId, { turnId: 'o2', userText: '现在', text: '现在的回答' });
    assert.equal(existsSync(old), false);
    assert.deepEqual((await new SessionStore(data).turns('z1', sessionId)).map((t) => t.turnId), ['o1', 'o2']);
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});

test('a session store a power cut left damaged or behind its turns is made whole from the session\'s turns at its next turn', async () => {
  const Database = createRequire(import.meta.url)('better-sqlite3');
  // Not a database at all, a database cut short after its first page, and
  // one whose last commits never reached the disk.
  const damages = {
    overwritten: (path) => writeFileSync(path, 'x'.repeat(8192)),
    cut: (path) => writeFileSync(path, readFileSync(path).subarray(0, 4096)),
    behind: (path) => {
      const db = new Database(path);
      db.prepare("DELETE FROM entries WHERE turn_id IN ('t5', 't6')").run();
      db.close();
    },
  };
  for (const [name, damage] of Object.entries(damages)) {
    const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
    try {
      const logged = [];
      const store = new SessionStore(data, { log: (line) => logged.push(line) });
      const { sessionId } = await store.create('z1');
      const path = store.storePath('z1', sessionId);
      // Enough turns that the store spans several pages.
      for (let i = 1; i <= 6; i++) {
        await store.appendTurn('z1', sessionId, { turnId: `t${i}`, userText: `第 ${i} 句 ${'长'.repeat(800)}`, text: `答 ${i}` },
          [{ role: 'user', timestamp: 1, content: `第 ${i} 句` }, { role: 'assistant', timestamp: 2, content: `答 ${i}`, stopReason: 'stop' }]);
      }
      DurableStore.forget(path);
      damage(path);

      const again = new SessionStore(data, { log: (line) => logged.push(line) });
      await again.appendTurn('z1', sessionId, { turnId: 't7', userText: '第 7 句', text: '答 7' },
        [{ role: 'user', timestamp: 3, content: '第 7 句' }, { role: 'assistant', timestamp: 4, content: '答 7', stopReason: 'stop' }]);
      DurableStore.forget(path);
      const db = new Database(path, { readonly: true });
      const entries = db.prepare("SELECT json_extract(record, '$.turnId') AS t, json_extract(record, '$.model') AS m FROM entries ORDER BY commit_seq").all();
      db.close();
      assert.deepEqual(entries.map((e) => e.t), ['t1', 't2', 't3', 't4', 't5', 't6', 't7'], name);
      // The new turn keeps its own messages; the earlier ones are made from
      // their kept turns.
      assert.deepEqual(JSON.parse(entries.at(-1).m).map((m) => m.content), ['第 7 句', '答 7'], name);
      assert.deepEqual(JSON.parse(entries[0].m).map((m) => m.role), ['user', 'assistant'], name);
      assert.equal(logged.some((l) => l.includes('session store damaged')), name !== 'behind', `${name}: ${logged.join('; ')}`);
      // The turns themselves were never in doubt.
      assert.deepEqual((await new SessionStore(data).turns('z1', sessionId)).map((t) => t.turnId), ['t1', 't2', 't3', 't4', 't5', 't6', 't7']);
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  }
});

// A chat whose answer may be cut by the host's death: its events so far
// and whether the answer came whole.
const chatUntilClosed = (host, body) => new Promise((resolve) => {
  const req = request({ socketPath: host.pipe, method: 'POST', path: '/chat', headers: { ...host.auth, 'Content-Type': 'application/json' } }, (res) => {
    let text = '';
    let complete = false;
    res.on('data', (c) => { text += c; });
    res.on('end', () => { complete = true; });
    res.on('close', () => resolve({ complete, events: text.split('\n').filter(Boolean).flatMap((e) => { try { return [JSON.parse(e)]; } catch { return []; } }) }));
  });
  req.on('error', () => resolve({ complete: false, events: [] }));
  req.end(JSON.stringify(body));
});

test('a host killed at any moment of its turns keeps every turn it reported ended', async () => {
  const provider = await scriptedProvider([]);
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  const ended = [];
  let sessionId = '';
  let n = 0;
  try {
    for (let round = 0; round < 4; round++) {
      const host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_DATA_DIR: data });
      // Turns one after the other until a real kill stops the process,
      // wherever it is in a turn.
      const turns = (async () => {
        for (;;) {
          const turnId = `k${++n}`;
          const got = await chatUntilClosed(host, { turnId, zadavuId: 'z1', message: `第 ${n} 句` });
          if (!got.complete || got.events.at(-1)?.type !== 'turn_end') return;
          sessionId ||= got.events[0].sessionId;
          ended.push(turnId);
        }
      })();
      // Two turns in, then a kill at some point of a later one.
      const before = ended.length;
      let stopped = false;
      turns.finally(() => { stopped = true; });
      while (!stopped && ended.length < before + 2) await new Promise((r) => setTimeout(r, 2));
      assert.equal(stopped, false, 'the turns stopped before the kill');
      await new Promise((r) => setTimeout(r, [0, 3, 7, 11][round]));
      host.child.kill('SIGKILL');
      await host.exited;
      await turns;
      rmSync(host.pipe, { force: true });
    }
    const host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_DATA_DIR: data });
    try {
      const history = await getJSON(host, `/history?zadavuId=z1&sessionId=${encodeURIComponent(sessionId)}`);
      const kept = history.body.turns.map((t) => t.turnId);
      for (const turnId of ended) assert.ok(kept.includes(turnId), `${turnId} lost`);
      // And the session goes on.
      const next = await chatEvents(host, { turnId: 'after', zadavuId: 'z1', message: '还在吗' });
      assert.equal(next.events.at(-1).status, 'completed');
      const again = await getJSON(host, `/history?zadavuId=z1&sessionId=${encodeURIComponent(sessionId)}`);
      assert.equal(again.body.turns.at(-1).turnId, 'after');
    } finally {
      host.cleanup();
    }
  } finally {
    provider.server.close();
    rmSync(data, { recursive: true, force: true });
  }
});

// A chat-completions provider spoken by hand over TCP, so that it can
// drop a kept connection as the next request arrives without reading any
// of it, as a server does that closes an idle connection just then.
// `answered` holds the messages of each request it read.
async function handSpokenProvider() {
  const answered = [];
  const connections = [];
  let dropNext = null;
  const server = createNetServer((socket) => {
    connections.push(socket);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      if (dropNext === socket) {
        dropNext = null;
        socket.resetAndDestroy();
        return;
      }
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const head = pending.indexOf('\r\n\r\n');
        if (head < 0) return;
        const length = Number(/content-length: *(\d+)/i.exec(pending.subarray(0, head).toString())?.[1] ?? 0);
        if (pending.length < head + 4 + length) return;
        const body = JSON.parse(pending.subarray(head + 4, head + 4 + length).toString());
        pending = pending.subarray(head + 4 + length);
        answered.push(body.messages.filter((m) => m.role === 'user').map((m) => m.content));
        const text = `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: `答 ${answered.length}` } }] })}\n\ndata: [DONE]\n\n`;
        socket.write(`HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: keep-alive\r\n\r\n${text}`);
      }
    });
    socket.on('error', () => {});
  });
  const port = await listen(server);
  return { server, port, answered, connections, dropNextOn: (socket) => { dropNext = socket; } };
}

test('a turn reuses its connection to the model, and a request on one the server dropped while idle goes again on a new one', async () => {
  const provider = await handSpokenProvider();
  const host = await startChild(modelEnv(provider));
  try {
    const first = await chatEvents(host, { message: '第一句' });
    assert.deepEqual(first.events.at(-1), { type: 'turn_end', turnId: 'turn-1', status: 'completed', text: '答 1' });
    const second = await chatEvents(host, { message: '第二句' });
    assert.equal(second.events.at(-1).text, '答 2');
    assert.equal(provider.connections.length, 1);
    // The kept connection is dropped as the third request arrives: that
    // request goes once more on a new connection and is answered once.
    provider.dropNextOn(provider.connections[0]);
    const third = await chatEvents(host, { message: '第三句' });
    assert.deepEqual(third.events.at(-1), { type: 'turn_end', turnId: 'turn-3', status: 'completed', text: '答 3' });
    assert.equal(provider.connections.length, 2);
    assert.deepEqual(provider.answered, [['第一句'], ['第二句'], ['第三句']]);
  } finally {
    host.cleanup();
    for (const c of provider.connections) c.destroy();
    provider.server.close();
  }
});

test('a turn the workspace opened bound to its session makes no binding call; any other turn binds', async () => {
  const provider = await scriptedProvider(Array.from({ length: 6 }, (_, i) => ({ text: `答 ${i}` })));
  const workspace = await fakeWorkspace();
  const host = await startChild({ ...modelEnv(provider), ZOLVEX_OPS_URL: `http://127.0.0.1:${workspace.port}/api/` });
  const bindings = (turnId) => workspace.seen.filter((s) => s.url === `/api/assistant/runtime/turns/${turnId}/bind-session`);
  try {
    const first = await chatEvents(host, { turnId: 'b0', zadavuId: 'z1', message: '你好' });
    const sessionId = first.events[0].sessionId;
    assert.deepEqual(bindings('b0').map((s) => s.body), [{ sessionId }]);
    const cases = [
      { what: 'bound to the session it runs in', turnId: 'b1', boundSessionId: sessionId, binds: 0 },
      { what: 'bound to another session', turnId: 'b2', boundSessionId: 'durable:0f8e2d3c-1111-4222-8333-944455557777', binds: 1 },
      { what: 'not bound', turnId: 'b3', binds: 1 },
    ];
    for (const c of cases) {
      const got = await chatEvents(host, { turnId: c.turnId, zadavuId: 'z1', sessionId, message: c.what, boundSessionId: c.boundSessionId });
      assert.equal(got.events.at(-1).status, 'completed', c.what);
      assert.equal(got.events[0].sessionId, sessionId, c.what);
      assert.equal(bindings(c.turnId).length, c.binds, c.what);
    }
  } finally {
    host.cleanup();
    provider.server.close();
    workspace.server.close();
  }
});

test('a turn_end line leaves before the turn is kept in its session, and the stream ends once it is', async () => {
  const provider = await scriptedProvider([{ text: '第一' }, { text: '第二' }]);
  const data = mkdtempSync(join(tmpdir(), 'agent-host-data-'));
  const host = await startChild({ ...modelEnv(provider), ZOLVEX_AGENT_DATA_DIR: data });
  try {
    const first = await chatEvents(host, { turnId: 'f1', zadavuId: 'z1', message: '一' });
    const uuid = first.events[0].sessionId.slice('durable:'.length);
    const folder = createHash('sha256').update('z1').digest('hex').slice(0, 24);
    // The session's turns log becomes a pipe no one reads: keeping the next
    // turn holds the host at its opening until the test reads it.
    const log = join(data, 'sessions', folder, 'durable', `${uuid}.turns.jsonl`);
    rmSync(log);
    assert.equal(spawnSync('mkfifo', [log]).status, 0);
    let reader = null;
    const release = () => { reader ??= createReadStream(log).on('error', () => {}).resume(); };
    const held = setTimeout(release, 3000);
    const got = await new Promise((resolve, reject) => {
      const req = request({ socketPath: host.pipe, method: 'POST', path: '/chat', headers: { ...host.auth, 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        let endedFirst = false;
        res.on('data', (c) => {
          text += c;
          if (text.includes('"turn_end"') && reader === null) {
            endedFirst = true;
            release();
          }
        });
        res.on('end', () => resolve({ endedFirst, events: text.split('\n').filter(Boolean).map((e) => JSON.parse(e)) }));
      });
      req.on('error', reject);
      req.end(JSON.stringify({ turnId: 'f2', zadavuId: 'z1', sessionId: first.events[0].sessionId, message: '二' }));
    });
    clearTimeout(held);
    assert.ok(got.endedFirst, 'the turn_end line waited for the turn to be kept');
    assert.equal(got.events.at(-1).status, 'completed');
  } finally {
    host.cleanup();
    provider.server.close();
    rmSync(data, { recursive: true, force: true });
  }
});

test('a request put together from the parts kept for a list and a turn says what one made afresh says', () => {
  const tools = [
    { name: 'zadavu_get', description: '读取画布', parameters: { type: 'object', properties: { zadavuId: { type: 'string' } } } },
    { name: 'zadavu_node_move', description: '移动节点', parameters: { type: 'object', additionalProperties: true } },
  ];
  for (const api of ['openai-completions', 'openai-responses', 'anthropic-messages', 'google-generative-ai']) {
    const model = { api, baseURL: 'http://127.0.0.1:9/v1', model: 'm1', apiKey: 'sk-x', maxTokens: 0 };
    const messages = [
      { role: 'system', content: '系统' },
      ...historyWithin([{ turnId: 'p', userText: '之前', messages: [
        { role: 'user', content: '之前' },
        { role: 'assistant', content: '', toolCalls: [{ id: 'c0', name: 'zadavu_get', arguments: '{"zadavuId":"z1"}' }] },
        { role: 'toolResult', toolCallId: 'c0', toolName: 'zadavu_get', content: '{"revision":2}' },
        { role: 'assistant', content: '看过了' },
      ] }]),
      { role: 'user', content: '把 A 移到右边' },
    ];
    let offered = tools;
    const same = (step) => {
      const kept = JSON.parse(modelRequest(model, messages, offered).body);
      const fresh = JSON.parse(modelRequest(model, structuredClone(messages), structuredClone(offered)).body);
      assert.deepEqual(kept, fresh, `${api}: ${step}`);
    };
    same('the first round');
    messages.push({ role: 'assistant', content: '', calls: [{ id: 'c1', name: 'zadavu_node_move', arguments: '{"nodeId":"a"}' }] },
      { role: 'tool', callId: 'c1', name: 'zadavu_node_move', content: '{"revision":3}' });
    same('a round after a call');
    messages[0].content = '这一轮没有工具';
    offered = [];
    same('the system prompt written again, without tools');
    messages.splice(1, 3, { role: 'user', content: '之前（用文字说）' });
    same('the history laid out anew');
    offered = tools;
    same('the tools again');
  }
});

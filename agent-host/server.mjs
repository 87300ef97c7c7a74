// The agent host: the built-in assistant's process. The desktop program
// starts it with a private endpoint, a host token and an instance nonce,
// and trusts it only after /health reports the digest of that nonce. Every
// request must carry the token and the nonce; the model is reached over
// one of four streaming API kinds.
//
// Runs on Node's built-ins only (Node 18 and later).
import { createHash, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { rename, writeFile } from 'node:fs/promises';
import { unlinkSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const HEALTH_LIMIT = 16 * 1024;

// Secrets are read once and taken out of the environment, so nothing this
// process starts can inherit them.
function takeSecrets(env) {
  const secrets = {
    apiKey: env.ZOLVEX_AGENT_API_KEY ?? '',
    hostToken: env.ZOLVEX_AGENT_HOST_TOKEN ?? '',
    desktopToken: env.ZOLVEX_AGENT_DESKTOP_TOKEN ?? '',
    nonce: env.ZOLVEX_AGENT_INSTANCE_NONCE ?? '',
  };
  for (const name of ['ZOLVEX_AGENT_API_KEY', 'ZOLVEX_AGENT_HOST_TOKEN',
    'ZOLVEX_AGENT_DESKTOP_TOKEN', 'ZOLVEX_AGENT_INSTANCE_NONCE']) {
    delete env[name];
  }
  return secrets;
}

export function instanceProof(nonce) {
  if (!nonce) return '';
  return createHash('sha256').update(nonce).digest('hex').slice(0, 16);
}

// Equal texts, compared in constant time over their digests.
export function sameSecret(given, expected) {
  if (typeof given !== 'string' || !expected) return false;
  const a = createHash('sha256').update(given).digest();
  const b = createHash('sha256').update(expected).digest();
  return timingSafeEqual(a, b) && given.length === expected.length;
}

// Writes a file of this process by a temporary file renamed over it, so a
// kill never leaves half a file.
export async function writeFileAtomic(path, data) {
  const tmp = `${path}.${process.pid}.${Date.now()}.tmp`;
  await writeFile(tmp, data, { mode: 0o600 });
  await rename(tmp, path);
}

function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

async function readBody(req, limit = 8 * 1024 * 1024) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new Error('request body too large');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}

// The request of one API kind for a list of {role, content} messages.
export function modelRequest(model, messages) {
  const base = model.baseURL.replace(/#$/, '').replace(/\/+$/, '');
  const json = (url, headers, body) => ({ url, headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body) });
  switch (model.api) {
    case 'anthropic-messages': {
      const url = model.baseURL.endsWith('#') ? `${base}/messages` : `${base}/v1/messages`;
      return json(url, { 'x-api-key': model.apiKey, 'anthropic-version': '2023-06-01' }, {
        model: model.model, stream: true, max_tokens: model.maxTokens || 4096, messages,
      });
    }
    case 'google-generative-ai':
      return json(`${base}/models/${encodeURIComponent(model.model)}:streamGenerateContent?alt=sse`,
        { 'x-goog-api-key': model.apiKey }, {
          contents: messages.map((m) => ({ role: m.role === 'assistant' ? 'model' : 'user', parts: [{ text: m.content }] })),
        });
    case 'openai-responses':
      return json(`${base}/responses`, { Authorization: `Bearer ${model.apiKey}` }, {
        model: model.model, stream: true, input: messages,
      });
    default:
      return json(`${base}/chat/completions`, { Authorization: `Bearer ${model.apiKey}` }, {
        model: model.model, stream: true, messages,
      });
  }
}

// The text of one streamed event of an API kind, or ''.
export function eventText(api, data) {
  let event;
  try { event = JSON.parse(data); } catch { return ''; }
  switch (api) {
    case 'anthropic-messages':
      return event.type === 'content_block_delta' ? (event.delta?.text ?? '') : '';
    case 'google-generative-ai':
      return (event.candidates?.[0]?.content?.parts ?? []).map((p) => p.text ?? '').join('');
    case 'openai-responses':
      return event.type === 'response.output_text.delta' ? (event.delta ?? '') : '';
    default:
      return event.choices?.[0]?.delta?.content ?? '';
  }
}

// Streams the model's answer as server-sent events {"text": ...} and a
// final {"done": true}.
async function streamChat(model, messages, res, signal) {
  const r = modelRequest(model, messages);
  const answer = await fetch(r.url, { method: 'POST', headers: r.headers, body: r.body, signal, redirect: 'manual' });
  if (!answer.ok || !answer.body) {
    sendJSON(res, 502, { ok: false, reason: 'model_request_failed', status: answer.status });
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
  const decoder = new TextDecoder();
  let pending = '';
  for await (const chunk of answer.body) {
    pending += decoder.decode(chunk, { stream: true });
    let cut;
    while ((cut = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, cut).replace(/\r$/, '');
      pending = pending.slice(cut + 1);
      if (!line.startsWith('data:')) continue;
      const data = line.slice(5).trim();
      if (data === '[DONE]') continue;
      const text = eventText(model.api, data);
      if (text) res.write(`data: ${JSON.stringify({ text })}\n\n`);
    }
  }
  res.end(`data: ${JSON.stringify({ done: true })}\n\n`);
}

export function startHost(env = process.env, { stdin = process.stdin, exit = (code) => process.exit(code) } = {}) {
  const secrets = takeSecrets(env);
  const model = {
    api: env.ZOLVEX_AGENT_API || 'openai-completions',
    baseURL: env.ZOLVEX_AGENT_BASE_URL || '',
    model: env.ZOLVEX_AGENT_MODEL || '',
    apiKey: secrets.apiKey,
    maxTokens: Number.parseInt(env.ZOLVEX_AGENT_MAX_TOKENS || '0', 10) || 0,
  };
  const ready = Boolean(model.baseURL && model.model && model.apiKey);
  const active = new Map();
  let seq = 0;

  const server = createServer(async (req, res) => {
    // Without a host token the nonce alone proves the caller.
    const tokenOk = secrets.hostToken === ''
      ? !req.headers['x-zolvex-agent-token']
      : sameSecret(req.headers['x-zolvex-agent-token'], secrets.hostToken);
    if (!tokenOk || !sameSecret(req.headers['x-zolvex-instance-nonce'], secrets.nonce)) {
      sendJSON(res, 401, { ok: false, reason: 'unauthorized' });
      return;
    }
    const path = new URL(req.url, 'http://host').pathname;
    try {
      if (req.method === 'GET' && path === '/health') {
        const body = { instance: instanceProof(secrets.nonce), ok: ready, busy: active.size > 0,
          model: model.model, reason: ready ? '' : 'model_not_configured' };
        const text = JSON.stringify(body);
        sendJSON(res, 200, text.length <= HEALTH_LIMIT ? body : { instance: body.instance, ok: false });
        return;
      }
      if (req.method === 'GET' && path === '/active') {
        sendJSON(res, 200, { active: [...active.keys()] });
        return;
      }
      if (req.method === 'POST' && path === '/cancel') {
        const { id } = JSON.parse((await readBody(req)) || '{}');
        const turn = active.get(id);
        if (turn) turn.abort();
        sendJSON(res, 200, { ok: true, cancelled: Boolean(turn) });
        return;
      }
      if (req.method === 'POST' && path === '/events') {
        await readBody(req);
        sendJSON(res, 200, { ok: true });
        return;
      }
      if (req.method === 'POST' && path === '/chat') {
        if (!ready) {
          sendJSON(res, 503, { ok: false, reason: 'model_not_configured' });
          return;
        }
        const request = JSON.parse(await readBody(req));
        const id = typeof request.id === 'string' && request.id ? request.id : `turn-${++seq}`;
        const messages = Array.isArray(request.messages) ? request.messages
          : [{ role: 'user', content: String(request.message ?? '') }];
        const abort = new AbortController();
        active.set(id, abort);
        res.on('close', () => abort.abort());
        try {
          await streamChat(model, messages, res, abort.signal);
        } finally {
          active.delete(id);
        }
        return;
      }
      sendJSON(res, 404, { ok: false, reason: 'not_found' });
    } catch (err) {
      if (!res.headersSent) sendJSON(res, 400, { ok: false, reason: 'bad_request', msg: String(err?.message ?? err) });
      else res.end();
    }
  });

  const pipe = (env.ZOLVEX_AGENT_PIPE || '').trim();
  const fd = (env.ZOLVEX_AGENT_LISTEN_FD || '').trim();
  const close = () => {
    server.close();
    if (pipe) { try { unlinkSync(pipe); } catch { /* already gone */ } }
  };
  if (pipe) {
    // The socket is made owner-only from its first moment.
    const previous = process.umask(0o177);
    server.listen(pipe, () => process.umask(previous));
  } else if (fd) {
    server.listen({ fd: Number.parseInt(fd, 10) });
  } else {
    server.listen(Number.parseInt(env.ZOLVEX_AGENT_PORT || '0', 10), '127.0.0.1');
  }
  if (env.ZOLVEX_AGENT_LIFETIME_STDIN === '1' && stdin) {
    stdin.on('end', () => { close(); exit(0); });
    stdin.on('error', () => { close(); exit(0); });
    stdin.resume();
  }
  return { server, close };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) startHost();

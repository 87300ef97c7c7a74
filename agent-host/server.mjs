// The agent host: the built-in assistant's process. The desktop program
// starts it with a private endpoint, a host token and an instance nonce,
// and trusts it only after /health reports the digest of that nonce. Every
// request must carry the token and the nonce; the model is reached over
// one of four streaming API kinds.
//
// A chat is one turn: the model is offered the workspace's operations as
// tools in the form of its API kind, each call it makes runs through the
// workspace's operations interface under the turn's id, and the turn is
// streamed as JSON lines (delta, tool_call, tool_result, error) that always
// end with one turn_end. /steer adds a message to a running turn, /cancel
// stops the turns it names, /active tells which turn runs. A turn that
// runs past its time limit (ZOLVEX_AGENT_TURN_TIMEOUT_MS) is stopped and
// ends failed with the reason turn_timeout.
//
// A chat on a canvas runs in a durable session of that canvas (sessions.mjs):
// the one named, else the canvas's active one, else a new one; the stream
// opens with turn_start naming it, the model hears the session's earlier
// turns, their tool calls and results among them, as far as the context
// window allows, and the finished turn is kept in the session. /sessions lists, creates and deletes sessions,
// /sessions/activate picks one, /history gives a session's turns and the
// running one, and /skill-context reads and changes the session's pinned
// skills, which the workspace keeps. /events takes the desktop's word that a
// script the user confirmed has ended and continues the session once.
//
// Every model request and its outcome go to the ledgers of records.mjs.
// Runs on Node 20 and later, with the better-sqlite3 package for the
// session stores.
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { rename, writeFile } from 'node:fs/promises';
import { unlinkSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { setFlagsFromString } from 'node:v8';
import { ModelLedgers, outcomeReason } from './records.mjs';
import { bodyText, send, succeeded } from './transport.mjs';
import {
  SessionError, SessionStore, answerReserve, estimateTokens, historyCost, historyWithin, isDurableSessionId, newestTurnsWithin,
  plainHistory,
} from './sessions.mjs';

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

// The check of a text against `expected`, in constant time over their
// digests. Every request is checked against the same two secrets, so
// their digests are made once.
export function secretCheck(expected) {
  if (!expected) return () => false;
  const want = createHash('sha256').update(expected).digest();
  return (given) => typeof given === 'string'
    && timingSafeEqual(createHash('sha256').update(given).digest(), want) && given.length === expected.length;
}

// Equal texts, compared in constant time over their digests.
export function sameSecret(given, expected) {
  return secretCheck(expected)(given);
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

// A request's body as text. Read by its events rather than iterated: the
// iterator's machinery costs a chat more than the few bytes it reads. Past
// `limit` the rest is let go unread and the request refused.
function readBody(req, limit = 8 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      if (over) return;
      size += chunk.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        reject(new SessionError(413, 'body_too_large', '请求体超过限制'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => { if (!over) resolve(Buffer.concat(chunks).toString('utf8')); });
    req.on('error', (err) => { over = true; reject(err); });
    req.on('close', () => {
      if (!over && !req.complete) {
        over = true;
        reject(Object.assign(new Error('aborted'), { code: 'ECONNRESET' }));
      }
    });
  });
}

// The conversation of a turn is kept in one form whatever the kind: messages
// {role: "system" | "user" | "assistant", content}, an assistant message may
// carry the tool calls it made (`calls`: [{id, name, arguments, signature}],
// arguments as JSON text), and a tool's answer is {role: "tool", callId,
// name, content, isError}. Tools are {name, description, parameters}. Each
// kind's request is made from that form.

// Merges neighbours of one role, which the Claude and Gemini kinds want
// alternating.
function alternate(list, same) {
  const out = [];
  for (const m of list) {
    const last = out.at(-1);
    if (last && same(last, m)) {
      if (Array.isArray(last.content)) last.content.push(...m.content);
      else last.parts.push(...m.parts);
    } else {
      out.push(m);
    }
  }
  return out;
}

const callArgs = (call) => {
  try {
    const v = JSON.parse(call.arguments || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch { return {}; }
};

function completionsMessage(m) {
  if (m.role === 'tool') return [{ role: 'tool', tool_call_id: m.callId, content: m.content }];
  if (m.role === 'assistant' && Array.isArray(m.calls)) {
    return [{
      role: 'assistant', content: m.content || null,
      tool_calls: m.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })),
    }];
  }
  return [m];
}

function responsesItems(m) {
  if (m.role === 'system') return [];
  if (m.role === 'tool') return [{ type: 'function_call_output', call_id: m.callId, output: m.content }];
  const items = [];
  if (typeof m.content === 'string' && m.content !== '') items.push({ role: m.role, content: m.content });
  for (const c of m.calls ?? []) items.push({ type: 'function_call', call_id: c.id, name: c.name, arguments: c.arguments || '{}' });
  return items;
}

// A request's JSON is put together from parts kept where the same part is
// sent again: a list's tools, as bytes in each kind's form, for every turn
// shown that list, and the bytes of the messages after the system prompt,
// for the turn's next round and the session's next turn (kinds whose
// messages stand each for itself). A turn only adds messages, but may lay
// out its history anew: bytes are taken again only for the messages that
// are the same objects as before.
class RawJSON {
  // `bytes`: a Buffer, or a list of Buffers sent one after another.
  constructor(bytes) { this.bytes = bytes; }
}
const keptTools = new WeakMap();
function toolsJSON(kind, tools, form) {
  let kinds = keptTools.get(tools);
  if (!kinds) keptTools.set(tools, (kinds = new Map()));
  let raw = kinds.get(kind);
  if (!raw) kinds.set(kind, (raw = new RawJSON(Buffer.from(JSON.stringify(form(tools))))));
  return raw;
}
// The JSON bytes of one message's items in a kind's form, kept with a
// message that cannot change: the earlier turns' messages as the history
// lays them out, which every turn of the session sends again. Kept as
// bytes, a long history is turned from text into UTF-8 once, not in every
// round of every later turn.
const keptItems = new WeakMap();
const NO_BYTES = Buffer.alloc(0);
const COMMA = Buffer.from(',');
const OPEN_LIST = Buffer.from('[');
const CLOSE_LIST = Buffer.from(']');
function itemsBytes(kind, m, items) {
  const frozen = Object.isFrozen(m);
  const before = frozen ? keptItems.get(m) : undefined;
  if (before?.kind === kind) return before.bytes;
  const list = items(m);
  const bytes = list.length > 0 ? Buffer.from(JSON.stringify(list).slice(1, -1)) : NO_BYTES;
  if (frozen) keptItems.set(m, { kind, bytes });
  return bytes;
}
// The messages of the last requests after their system prompt, with their
// bytes and where each message's bytes end. A request whose messages begin
// with a run of the same objects as a kept list (from its start, or from
// further in) takes the bytes of that run as they are: the next round of a
// turn (which only adds messages), the session's next turn (whose history
// begins as the last one's did), and the turn after a session let its
// oldest turns go or the window moved past them. The system prompt names
// the canvas's revision, so it is written each time.
const keptLists = [];
const KEPT_LIST_COUNT = 8;
function messagesJSON(kind, messages, items) {
  const head = messages[0]?.role === 'system' ? 1 : 0;
  let from = null;
  let at = 0;
  let shared = 0;
  const first = messages[head];
  // The newest lists first: the turn's last round, or the session's last
  // turn, usually carries the longest run, and a list too short to carry
  // a longer one than found is not gone through.
  for (let k = first === undefined ? -1 : keptLists.length - 1; k >= 0; k--) {
    const kept = keptLists[k];
    if (kept.kind !== kind || kept.messages.length <= shared) continue;
    const start = kept.messages.indexOf(first);
    if (start < 0) continue;
    const most = Math.min(kept.messages.length - start, messages.length - head);
    if (most <= shared) continue;
    let n = 0;
    while (n < most && kept.messages[start + n] === messages[head + n]) n++;
    if (n > shared) {
      from = kept;
      at = start;
      shared = n;
    }
  }
  const parts = [];
  let ends = [];
  let size = 0;
  if (shared > 0) {
    // The run's bytes begin after the comma that follows the bytes before it.
    const before = at > 0 ? from.ends[at - 1] : 0;
    const begin = before > 0 ? before + 1 : 0;
    const end = from.ends[at + shared - 1];
    ends = from.ends.slice(at, at + shared);
    if (begin > 0) for (let i = 0; i < ends.length; i++) ends[i] = Math.max(0, ends[i] - begin);
    size = Math.max(0, end - begin);
    if (size > 0) parts.push(from.bytes.subarray(begin, end));
  }
  for (let i = head + shared; i < messages.length; i++) {
    const bytes = itemsBytes(kind, messages[i], items);
    if (bytes.length > 0) {
      if (size > 0) parts.push(COMMA);
      parts.push(bytes);
      size += bytes.length + (size > 0 ? 1 : 0);
    }
    ends.push(size);
  }
  const rest = parts.length === 1 ? parts[0] : Buffer.concat(parts, size);
  const list = { kind, messages: messages.slice(head), bytes: rest, ends };
  // A list this one carries on whole is no longer needed beside it.
  const replaced = from && at === 0 && shared === from.messages.length ? keptLists.indexOf(from) : -1;
  if (replaced >= 0) keptLists.splice(replaced, 1);
  keptLists.push(list);
  if (keptLists.length > KEPT_LIST_COUNT) keptLists.shift();
  const system = head === 1 ? itemsBytes(kind, messages[0], items) : NO_BYTES;
  if (system.length === 0) return new RawJSON([OPEN_LIST, rest, CLOSE_LIST]);
  return new RawJSON(rest.length === 0 ? [OPEN_LIST, system, CLOSE_LIST] : [OPEN_LIST, system, COMMA, rest, CLOSE_LIST]);
}

// The bytes of a JSON object whose members may be kept parts, as the
// list of pieces they are sent as: a request carries a session's whole
// history, which is not copied into one buffer again to be sent.
function objectJSON(members) {
  const parts = [];
  let text = '';
  for (const [key, value] of Object.entries(members)) {
    if (value === undefined) continue;
    text += `${text === '' && parts.length === 0 ? '{' : ','}${JSON.stringify(key)}:`;
    if (value instanceof RawJSON) {
      parts.push(Buffer.from(text), ...(Array.isArray(value.bytes) ? value.bytes : [value.bytes]));
      text = '';
    } else {
      text += JSON.stringify(value);
    }
  }
  parts.push(Buffer.from(text === '' && parts.length === 0 ? '{}' : `${text}}`));
  return parts;
}

function claudeMessages(messages) {
  const list = [];
  for (const m of messages) {
    if (m.role === 'system') continue;
    if (m.role === 'tool') {
      list.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: m.callId, content: m.content, ...(m.isError ? { is_error: true } : {}) }] });
      continue;
    }
    const blocks = [];
    if (typeof m.content === 'string' && m.content !== '') blocks.push({ type: 'text', text: m.content });
    for (const c of m.calls ?? []) blocks.push({ type: 'tool_use', id: c.id, name: c.name, input: callArgs(c) });
    if (blocks.length > 0) list.push({ role: m.role, content: blocks });
  }
  return alternate(list, (a, b) => a.role === b.role);
}

function geminiContents(messages) {
  const list = [];
  for (const m of messages) {
    if (m.role === 'system') continue;
    if (m.role === 'tool') {
      let response;
      try { response = JSON.parse(m.content); } catch { response = { result: m.content }; }
      if (!response || typeof response !== 'object' || Array.isArray(response)) response = { result: response };
      list.push({ role: 'user', parts: [{ functionResponse: { ...(m.givenId ? { id: m.callId } : {}), name: m.name, response } }] });
      continue;
    }
    const parts = [];
    if (typeof m.content === 'string' && m.content !== '') parts.push({ text: m.content });
    for (const c of m.calls ?? []) {
      parts.push({
        functionCall: { ...(c.given ? { id: c.id } : {}), name: c.name, args: callArgs(c) },
        ...(c.signature ? { thoughtSignature: c.signature } : {}),
      });
    }
    if (parts.length > 0) list.push({ role: m.role === 'assistant' ? 'model' : 'user', parts });
  }
  return alternate(list, (a, b) => a.role === b.role);
}

const KINDS_WITH_SYSTEM = new Set(['anthropic-messages', 'google-generative-ai', 'openai-responses']);
// The request of one API kind for the turn's messages and tools: its
// body sent as `parts`, and as one buffer in `body`.
export function modelRequest(model, messages, tools = []) {
  const base = model.baseURL.replace(/#$/, '').replace(/\/+$/, '');
  const json = (url, headers, body) => ({
    url, headers: { 'Content-Type': 'application/json', ...headers }, parts: objectJSON(body),
    get body() { return Buffer.concat(this.parts); },
  });
  // The chat completions kind sends its system prompt among the messages;
  // the others take it apart, read from the whole list.
  const system = !KINDS_WITH_SYSTEM.has(model.api) ? ''
    : messages.filter((m) => m.role === 'system' && typeof m.content === 'string' && m.content !== '')
      .map((m) => m.content).join('\n\n');
  switch (model.api) {
    case 'anthropic-messages': {
      const url = model.baseURL.endsWith('#') ? `${base}/messages` : `${base}/v1/messages`;
      return json(url, { 'x-api-key': model.apiKey, 'anthropic-version': '2023-06-01' }, {
        model: model.model, stream: true, max_tokens: model.maxTokens || answerReserve(model.contextWindow),
        ...(system ? { system } : {}), messages: claudeMessages(messages),
        ...(tools.length > 0 ? {
          tools: toolsJSON(model.api, tools, (list) => list.map((t) => ({ name: t.name, description: t.description, input_schema: t.parameters }))),
        } : {}),
      });
    }
    case 'google-generative-ai':
      return json(`${base}/models/${encodeURIComponent(model.model)}:streamGenerateContent?alt=sse`,
        { 'x-goog-api-key': model.apiKey }, {
          ...(system ? { systemInstruction: { parts: [{ text: system }] } } : {}),
          contents: geminiContents(messages),
          ...(tools.length > 0 ? {
            tools: toolsJSON(model.api, tools, (list) => [{
              functionDeclarations: list.map((t) => ({ name: t.name, description: t.description, parametersJsonSchema: t.parameters })),
            }]),
          } : {}),
          ...(model.maxTokens ? { generationConfig: { maxOutputTokens: model.maxTokens } } : {}),
        });
    case 'openai-responses':
      return json(`${base}/responses`, { Authorization: `Bearer ${model.apiKey}` }, {
        model: model.model, stream: true, ...(system ? { instructions: system } : {}), input: messagesJSON(model.api, messages, responsesItems),
        ...(tools.length > 0 ? {
          tools: toolsJSON(model.api, tools, (list) => list.map((t) => ({ type: 'function', name: t.name, description: t.description, parameters: t.parameters }))),
        } : {}),
        ...(model.maxTokens ? { max_output_tokens: model.maxTokens } : {}),
      });
    default:
      return json(`${base}/chat/completions`, { Authorization: `Bearer ${model.apiKey}` }, {
        model: model.model, stream: true, messages: messagesJSON('openai-completions', messages, completionsMessage),
        ...(tools.length > 0 ? { tools: toolsJSON('openai-completions', tools, (list) => list.map((t) => ({ type: 'function', function: t }))) } : {}),
        ...(model.maxTokens ? { max_tokens: model.maxTokens } : {}),
      });
  }
}

// The text of one streamed event of an API kind, or ''.
export function eventText(api, event) {
  switch (api) {
    case 'anthropic-messages':
      return event.type === 'content_block_delta' ? (event.delta?.text ?? '') : '';
    case 'google-generative-ai':
      return (event.candidates?.[0]?.content?.parts ?? []).map((p) => (p.thought ? '' : p.text ?? '')).join('');
    case 'openai-responses':
      return event.type === 'response.output_text.delta' ? (event.delta ?? '') : '';
    default:
      return event.choices?.[0]?.delta?.content ?? '';
  }
}

// Folds the tool-call pieces of one streamed event of an API kind into
// `calls` ({id, name, arguments, signature}, by the index the stream gives).
export function foldToolCalls(api, event, calls) {
  const at = (index) => calls[index] ?? (calls[index] = { id: '', name: '', arguments: '' });
  switch (api) {
    case 'anthropic-messages': {
      const index = Number.isInteger(event.index) ? event.index : calls.length;
      if (event.type === 'content_block_start' && event.content_block?.type === 'tool_use') {
        const call = at(index);
        call.id = String(event.content_block.id ?? '');
        call.name = String(event.content_block.name ?? '');
        const input = event.content_block.input;
        call.preset = input && typeof input === 'object' && Object.keys(input).length > 0 ? JSON.stringify(input) : '';
      } else if (event.type === 'content_block_delta' && event.delta?.type === 'input_json_delta' && calls[index]) {
        calls[index].arguments += String(event.delta.partial_json ?? '');
      } else if (event.type === 'content_block_stop' && calls[index] && !calls[index].arguments) {
        calls[index].arguments = calls[index].preset || '';
      }
      return;
    }
    case 'google-generative-ai':
      // Gemini sends each call whole.
      for (const part of event.candidates?.[0]?.content?.parts ?? []) {
        if (!part.functionCall?.name) continue;
        const call = at(calls.length);
        call.id = String(part.functionCall.id ?? '');
        call.given = call.id !== '';
        call.name = String(part.functionCall.name);
        call.arguments = JSON.stringify(part.functionCall.args ?? {});
        if (part.thoughtSignature) call.signature = String(part.thoughtSignature);
      }
      return;
    case 'openai-responses': {
      const index = Number.isInteger(event.output_index) ? event.output_index : calls.length;
      const item = event.item;
      if ((event.type === 'response.output_item.added' || event.type === 'response.output_item.done') && item?.type === 'function_call') {
        const call = at(index);
        call.id = String(item.call_id ?? item.id ?? call.id);
        call.name = String(item.name ?? call.name);
        if (event.type === 'response.output_item.done' && typeof item.arguments === 'string') call.arguments = item.arguments;
      } else if (event.type === 'response.function_call_arguments.delta' && calls[index]) {
        calls[index].arguments += String(event.delta ?? '');
      } else if (event.type === 'response.function_call_arguments.done' && calls[index] && typeof event.arguments === 'string') {
        calls[index].arguments = event.arguments;
      }
      return;
    }
    default:
      for (const piece of event.choices?.[0]?.delta?.tool_calls ?? []) {
        const index = Number.isInteger(piece.index) ? piece.index : calls.length;
        const call = at(index);
        if (piece.id) call.id = piece.id;
        if (piece.function?.name) call.name += piece.function.name;
        if (piece.function?.arguments) call.arguments += piece.function.arguments;
      }
  }
}

// The failure a kind streams in place of an answer, as a message, or ''.
function eventFailure(api, event) {
  if (api === 'anthropic-messages' && event.type === 'error') return String(event.error?.message ?? 'error');
  if (api === 'openai-responses' && (event.type === 'error' || event.type === 'response.failed')) {
    return String(event.message ?? event.response?.error?.message ?? 'error');
  }
  return '';
}

// A function name may hold letters, digits, "_" and "-" only.
export function toolNameOf(op) {
  return op.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 64);
}

// The workspace's operations as the model's tools, with the way back from
// a tool name to its operation and the tokens the tools take (estimated
// once here, since a kept list serves many turns).
export function operationTools(ops) {
  const tools = [];
  const byName = new Map();
  for (const op of ops) {
    if (typeof op?.id !== 'string' || !op.id) continue;
    const name = toolNameOf(op.id);
    if (byName.has(name)) continue;
    byName.set(name, op);
    const params = op.params && typeof op.params === 'object' && !Array.isArray(op.params) && op.params.type === 'object'
      ? op.params : { type: 'object', additionalProperties: true };
    tools.push({ name, description: String(op.summary ?? op.id), parameters: params });
  }
  return { tools, byName, tokens: tools.length > 0 ? estimateTokens(JSON.stringify(tools)) : 0 };
}

// The operations lists the host has read, by the digest the workspace
// gives each: a turn names the digest of the list it is shown, and a list
// read once serves every later turn that names it. A list that changes
// (another permission mode, operations added) has another digest and is
// read again. Few are kept: one a mode for each set of operations seen.
export const KEPT_LISTS = 8;
export class OperationLists {
  #lists = new Map();

  // The tools of the turn and the way back to their operations; null when
  // the list cannot be read, and the turn then goes on in text only.
  async forTurn(callWorkspace, digest, turnId, signal) {
    const known = typeof digest === 'string' && digest ? this.#lists.get(digest) : undefined;
    if (known) return known;
    const listed = await callWorkspace('GET', '/ops', turnId, undefined, signal)
      .then(workspaceAnswer, () => ({ ok: false }));
    if (!listed.ok) return null;
    const made = operationTools(Array.isArray(listed.data?.ops) ? listed.data.ops : []);
    // Kept under the digest of what was read, which names this list even
    // when the operations changed since the turn was forwarded.
    const read = listed.data?.digest;
    if (typeof read === 'string' && read) {
      this.#lists.delete(read);
      this.#lists.set(read, made);
      if (this.#lists.size > KEPT_LISTS) this.#lists.delete(this.#lists.keys().next().value);
    }
    return made;
  }
}

class ModelFailure extends Error {
  // `said` is a failure the model's stream reported after a 200 answer;
  // `words`, when given, what the turn ends with instead.
  constructor(status, said = '', words = '') {
    super(words || (said ? '模型服务在回答中报告了错误' : `模型服务请求失败（HTTP ${status}）`));
    this.status = status;
  }
}

// One model round: its text streamed to `onText` as it comes, and the
// tool calls it asked for.
async function modelRound(model, messages, tools, signal, onText) {
  const r = modelRequest(model, messages, tools);
  const answer = await send(r.url, { method: 'POST', headers: r.headers, body: r.parts, signal });
  if (!succeeded(answer)) {
    answer.resume();
    throw new ModelFailure(answer.statusCode);
  }
  const decoder = new TextDecoder();
  const calls = [];
  let text = '';
  let pending = '';
  let failure = '';
  const take = (line) => {
    line = line.replace(/\r$/, '');
    if (!line.startsWith('data:')) return;
    const data = line.slice(5).trim();
    if (data === '[DONE]') return;
    let event;
    try { event = JSON.parse(data); } catch { return; }
    if (!event || typeof event !== 'object') return;
    const piece = eventText(model.api, event);
    if (piece) {
      text += piece;
      onText(piece);
    }
    foldToolCalls(model.api, event, calls);
    failure ||= eventFailure(model.api, event);
  };
  for await (const chunk of answer) {
    pending += decoder.decode(chunk, { stream: true });
    let cut;
    while ((cut = pending.indexOf('\n')) >= 0) {
      take(pending.slice(0, cut));
      pending = pending.slice(cut + 1);
    }
  }
  take(pending + decoder.decode());
  if (failure) throw new ModelFailure(0, failure);
  return { text, calls: calls.filter((c) => c && c.name) };
}

// Calls back the workspace's operations interface over the local socket
// ZOLVEX_OPS_PIPE when it is given (the workspace checks its caller's user
// there, and a call costs less than over TCP), else at ZOLVEX_OPS_URL
// (which ends in "/api"), with the host token and the turn the call belongs
// to. Answers {status, body}. The workspace stops the host when its socket
// goes, so a host is never left calling a socket that is gone.
function workspaceCaller(env, secrets) {
  const base = (env.ZOLVEX_OPS_URL || '').trim().replace(/\/+$/, '');
  const pipe = (env.ZOLVEX_OPS_PIPE || '').trim();
  const callWorkspace = (method, path, turnId, body, signal) => {
    const headers = { 'X-Zolvex-Agent-Token': secrets.hostToken };
    if (turnId) headers['X-Zolvex-Agent-Turn'] = turnId;
    if (secrets.desktopToken) headers['X-Desktop-Token'] = secrets.desktopToken;
    const text = body === undefined ? undefined : JSON.stringify(body);
    if (text !== undefined) headers['Content-Type'] = 'application/json';
    if (!base && !pipe) return Promise.reject(new Error('工作区地址未配置'));
    return send(pipe ? { socketPath: pipe, path: `/api${path}` } : base + path, { method, headers, body: text, signal })
      .then(async (r) => ({ status: r.statusCode, body: await bodyText(r) }));
  };
  callWorkspace.configured = Boolean(base || pipe);
  return callWorkspace;
}

// The answer of the workspace: its "data" on success, else its message.
function workspaceAnswer(answer) {
  let parsed = null;
  try { parsed = JSON.parse(answer.body); } catch { parsed = null; }
  const ok = answer.status >= 200 && answer.status < 300;
  if (ok) return { ok: true, data: parsed && typeof parsed === 'object' && 'data' in parsed ? parsed.data : parsed };
  const msg = parsed?.msg || parsed?.message || parsed?.error?.message || `HTTP ${answer.status}`;
  return { ok: false, reason: String(parsed?.reason ?? ''), msg: String(msg) };
}

// The turn's instructions; tools are promised only when the turn has them.
function systemPrompt(request, withTools = true) {
  const lines = ['你是 Zolvex 的创作助手，帮助用户在画布上完成影视与短剧创作。',
    withTools ? '需要查看或修改工作区时，调用提供的工具；写操作要带上画布当前的 expectedRevision。'
      : '这一轮没有可用的工具，不能查看或修改工作区；请只用文字回答，需要改动时告诉用户怎样在画布上操作。'];
  if (request.zadavuId) lines.push(`当前画布：${request.zadavuId}，版本 ${Number(request.revisionBefore ?? 0)}。`);
  if (request.permissionMode) lines.push(`本轮权限：${request.permissionMode}。`);
  if (Array.isArray(request.selectedNodeIds) && request.selectedNodeIds.length > 0) {
    lines.push(`用户选中的节点：${request.selectedNodeIds.join('、')}。`);
  }
  return lines.join('\n');
}

const MAX_ROUNDS = 12;
export const TOOLS_UNAVAILABLE = '这一轮拿不到工作区的操作列表，助手只能用文字回答，不会改动画布';
export const TOOLS_REFUSED = '当前模型不支持使用工作区的工具，这一轮只用文字回答，不会改动画布；需要助手操作画布时，请在模型设置中换一个支持工具调用的模型';
export const TOOLS_REFUSED_FAILURE = '模型服务拒绝了带工作区工具的请求（HTTP 400），这个模型可能不支持使用工具；请在模型设置中换一个支持工具调用的模型';
// A model whose context window cannot hold the workspace's tools beside
// the prompt, the message and the answer; a request the window cannot
// hold at all, on the turn's first round or a later one.
export const toolsTooLarge = (window, count, tokens) =>
  `当前模型的上下文窗口（${window} tokens）放不下工作区的 ${count} 个工具（约 ${tokens} tokens），这一轮只用文字回答，不会改动画布；需要助手操作画布时，请在模型设置中换一个上下文窗口更大的模型`;
export const messageTooLarge = (window, tokens, reserve) =>
  `这条消息超出了当前模型的上下文窗口（约 ${tokens} tokens，窗口 ${window} tokens，其中 ${reserve} 留给回答），没有发给模型；请缩短消息，或在模型设置中换一个上下文窗口更大的模型`;
export const windowFull = (window, tokens, reserve) =>
  `这一轮的对话超出了当前模型的上下文窗口（约 ${tokens} tokens，窗口 ${window} tokens，其中 ${reserve} 留给回答），没有再发给模型；请把要求拆小一些，或在模型设置中换一个上下文窗口更大的模型`;

// A turn's messages that already hold tool calls or their results: no kind
// takes them in a request without tools.
function carriesToolHistory(messages) {
  return messages.some((m) => m.role === 'tool' || (Array.isArray(m.calls) && m.calls.length > 0));
}

// A turn's time limit in milliseconds, from ZOLVEX_AGENT_TURN_TIMEOUT_MS: a
// decimal count of milliseconds, held between one second and two hours. A
// value that is missing, not a whole number or not above 0 gives the
// default: ten minutes, long enough for a turn of many tool calls, short
// enough that a model that stops answering does not hold the canvas's turn
// for good.
export const TURN_TIMEOUT_DEFAULT_MS = 10 * 60 * 1000;
export const TURN_TIMEOUT_MIN_MS = 1000;
export const TURN_TIMEOUT_MAX_MS = 2 * 60 * 60 * 1000;

export function turnTimeoutMs(value) {
  const text = String(value ?? '').trim();
  if (!/^[0-9]+$/.test(text)) return TURN_TIMEOUT_DEFAULT_MS;
  const ms = Number(text);
  if (!(ms > 0)) return TURN_TIMEOUT_DEFAULT_MS;
  return Math.min(Math.max(ms, TURN_TIMEOUT_MIN_MS), TURN_TIMEOUT_MAX_MS);
}

export function turnTimeoutMessage(ms) {
  return `这一轮运行超过时间上限（${Number((ms / 1000).toFixed(1))} 秒），已停止`;
}

// What a turn keeps of a tool call and a tool's result for the turns after
// it, which hear them again: a result past KEPT_TEXT_LIMIT characters is cut
// there with a note, and arguments past it (a whole document written) are
// replaced by a note, since arguments cut short are no JSON a kind takes.
export const KEPT_TEXT_LIMIT = 16 * 1024;
export const KEPT_TEXT_CUT = '……（后面的部分过长，没有保留）';
export const KEPT_ARGUMENTS_CUT = JSON.stringify({ note: '参数过长，没有保留' });
export const keptText = (text) => (text.length <= KEPT_TEXT_LIMIT ? text : text.slice(0, KEPT_TEXT_LIMIT) + KEPT_TEXT_CUT);
export function keptCall(c) {
  const args = c.arguments || '{}';
  return {
    id: c.id, name: c.name, arguments: args.length <= KEPT_TEXT_LIMIT ? args : KEPT_ARGUMENTS_CUT,
    ...(c.signature ? { signature: c.signature } : {}), ...(c.given ? { given: true } : {}),
  };
}

// One turn: the model with the workspace's operations as its tools, each
// call run through the operations interface, every step written as one JSON
// line, and always a closing turn_end.
// `earlier` are the session's earlier turns as it keeps them.
async function runTurn({ model, callWorkspace, lists, request, turn, write, earlier = [], ledgers = null }) {
  const { turnId, signal } = turn;
  // What needs the turn bound to its session (its operations, its end,
  // after which the workspace takes no binding) waits for the binding;
  // the list and the model's first round do not.
  const bound = turn.bound ?? Promise.resolve();
  const end = async (event) => {
    await bound;
    write(event);
  };
  // The turn's messages as the session store keeps them.
  const native = turn.native ?? [];
  const said = (m) => native.push({ timestamp: Date.now(), ...m });
  // One model round, written to the ledgers when the turn is a session's.
  // A call the model gave no id (Gemini's may have none) is named here, so
  // that the kept call and its kept result name each other.
  let rounds = 0;
  // The window the provider names (none: nothing is refused here), what
  // of it the answer keeps, and the estimated tokens of the request the
  // next round sends.
  const limit = model.contextWindow > 0 ? model.contextWindow : 0;
  const reserve = answerReserve(model.contextWindow, model.maxTokens);
  let spent = 0;
  const round = async () => {
    // A request the window cannot hold is not sent: a provider refuses it,
    // or forgets its beginning without a word.
    if (limit > 0 && spent + reserve > limit) {
      throw new ModelFailure(0, '', (rounds === 0 ? messageTooLarge : windowFull)(limit, spent, reserve));
    }
    const k = rounds++;
    const id = ledgers ? ledgers.dispatched(turn, model.model) : '';
    const started = Date.now();
    const ended = (status, reason) => {
      if (ledgers) ledgers.ended(id, turn, model.model, { status, reason, durationMs: Date.now() - started });
    };
    try {
      const answer = await modelRound(model, messages, tools, signal, (piece) => {
        text += piece;
        write({ type: 'delta', turnId, text: piece });
      });
      ended('ok', outcomeReason());
      answer.calls.forEach((c, i) => { c.id ||= `call-${k}-${i}`; });
      said({
        role: 'assistant', model: model.model, stopReason: answer.calls.length > 0 ? 'toolUse' : 'stop',
        durationMs: Date.now() - started, content: answer.text,
        ...(answer.calls.length > 0 ? { toolCalls: answer.calls.map(keptCall) } : {}),
      });
      return answer;
    } catch (err) {
      const failure = signal.aborted ? { aborted: true }
        : err instanceof ModelFailure ? { status: err.status, failed: true } : { network: true };
      ended('error', outcomeReason(failure));
      said({ role: 'assistant', model: model.model, stopReason: signal.aborted ? 'aborted' : 'error', durationMs: Date.now() - started, content: '' });
      throw err;
    }
  };
  const messages = [{ role: 'system', content: '' }];
  // How many messages of the earlier turns follow the system prompt.
  let heard = 0;
  let tools = [];
  let byName = new Map();
  let toolTokens = 0;
  let toolsTaken = false;
  let text = '';
  let calls = 0;
  try {
    if (request.zadavuId) {
      // Without the operations list the turn goes on in text only.
      const listed = await lists.forTurn(callWorkspace, request.opsDigest, turnId, signal);
      if (listed) ({ tools, byName, tokens: toolTokens } = listed);
      if (tools.length === 0) write({ type: 'notice', turnId, reason: 'tools_unavailable', message: TOOLS_UNAVAILABLE });
    }
    const given = Array.isArray(request.messages);
    const message = given ? '' : String(request.message ?? '');
    // Tools the window cannot hold beside the prompt, the new message and
    // the answer are not offered: the turn answers in words, and the panel
    // says why and what the user can do.
    if (limit > 0 && tools.length > 0 && !given
        && estimateTokens(systemPrompt(request, true)) + toolTokens + estimateTokens(message) + reserve > limit) {
      write({ type: 'notice', turnId, reason: 'tools_too_large', message: toolsTooLarge(limit, tools.length, toolTokens) });
      tools = [];
      byName = new Map();
    }
    messages[0].content = systemPrompt(request, tools.length > 0);
    if (given) {
      messages.push(...request.messages);
      spent = estimateTokens(messages[0].content) + (tools.length > 0 ? toolTokens : 0) + estimateTokens(JSON.stringify(request.messages));
    } else {
      // The earlier turns fill what the window leaves beside the prompt,
      // the tools and the new message; without tools they are told in
      // words.
      const used = estimateTokens(messages[0].content) + (tools.length > 0 ? toolTokens : 0) + estimateTokens(message);
      const past = historyWithin(earlier, { contextWindow: model.contextWindow, maxTokens: model.maxTokens, used });
      const told = tools.length > 0 ? past : plainHistory(past);
      messages.push(...told, { role: 'user', content: message });
      heard = told.length;
      spent = used + historyCost(past);
    }
    said({ role: 'user', content: String(request.userText ?? request.message ?? '') });
    for (let n = 0; n < MAX_ROUNDS; n++) {
      while (turn.steers.length > 0) {
        const steer = turn.steers.shift();
        messages.push({ role: 'user', content: steer });
        spent += estimateTokens(steer);
        said({ role: 'user', content: steer });
      }
      let answer;
      try {
        answer = await round();
      } catch (err) {
        // A model that refuses a request carrying tools is asked again
        // without them, where the turn's messages allow it; the panel is
        // told why this turn cannot change the canvas. A refusal of the
        // plain request too was not about the tools, and stands.
        if (!(err instanceof ModelFailure) || err.status !== 400 || tools.length === 0 || toolsTaken || signal.aborted) throw err;
        if (carriesToolHistory(messages.slice(1 + heard))) throw new ModelFailure(400, '', TOOLS_REFUSED_FAILURE);
        // The earlier turns' calls and results are told in words instead.
        const told = plainHistory(messages.slice(1, 1 + heard));
        messages.splice(1, heard, ...told);
        heard = told.length;
        tools = [];
        byName = new Map();
        spent -= toolTokens;
        messages[0].content = systemPrompt(request, false);
        answer = await round();
        write({ type: 'notice', turnId, reason: 'tools_refused', message: TOOLS_REFUSED });
      }
      // Once a request with tools is taken, a later refusal is not theirs.
      toolsTaken ||= tools.length > 0;
      if (answer.calls.length === 0 && turn.steers.length === 0) {
        await end({ type: 'turn_end', turnId, status: 'completed', text });
        return;
      }
      if (answer.calls.length === 0) continue;
      messages.push({ role: 'assistant', content: answer.text, calls: answer.calls });
      spent += estimateTokens(answer.text) + answer.calls.reduce((n, c) => n + estimateTokens(c.name) + estimateTokens(c.arguments), 0);
      for (const [i, call] of answer.calls.entries()) {
        const callId = call.id;
        const op = byName.get(call.name);
        const name = op?.id ?? call.name;
        write({ type: 'tool_call', turnId, callId, name });
        let outcome;
        let params = null;
        try { params = call.arguments.trim() === '' ? {} : JSON.parse(call.arguments); } catch { params = null; }
        if (!op) {
          outcome = { ok: false, reason: 'unknown_tool', msg: `没有这个工具：${call.name}` };
        } else if (params === null || typeof params !== 'object' || Array.isArray(params)) {
          outcome = { ok: false, reason: 'invalid_arguments', msg: '工具参数不是 JSON 对象' };
        } else {
          const body = { params };
          // A write needs an idempotency key; one per call of this turn.
          if (!op.readOnly && typeof params.operationId !== 'string') body.opId = `${turnId}-${++calls}`;
          await bound;
          outcome = await callWorkspace('POST', `/ops/${encodeURIComponent(op.id)}`, turnId, body, signal)
            .then(workspaceAnswer, (err) => {
              if (signal.aborted) throw err;
              return { ok: false, reason: 'workspace_unreachable', msg: '无法连接工作区' };
            });
        }
        if (outcome.ok) {
          const data = outcome.data ?? {};
          write({ type: 'tool_result', turnId, callId, name, ok: true, ...(data.revision ? { revision: data.revision } : {}), result: data.result ?? null });
          const content = JSON.stringify(data);
          messages.push({ role: 'tool', callId, givenId: call.given, name: call.name, content });
          spent += estimateTokens(content);
          said({ role: 'toolResult', toolName: name, toolCallId: callId, isError: false, content: keptText(content) });
        } else {
          write({ type: 'tool_result', turnId, callId, name, ok: false, error: outcome.msg, reason: outcome.reason });
          const content = JSON.stringify({ error: { reason: outcome.reason, msg: outcome.msg } });
          messages.push({ role: 'tool', callId, givenId: call.given, name: call.name, isError: true, content });
          spent += estimateTokens(content);
          said({ role: 'toolResult', toolName: name, toolCallId: callId, isError: true, errorMessage: String(outcome.reason ?? ''), content: keptText(content) });
        }
      }
    }
    await end({ type: 'turn_end', turnId, status: 'failed', error: '这一轮的工具调用次数超过上限', text });
  } catch (err) {
    if (signal.aborted && turn.timedOut) {
      const message = turnTimeoutMessage(turn.limitMs);
      write({ type: 'error', turnId, reason: 'turn_timeout', message });
      await end({ type: 'turn_end', turnId, status: 'failed', reason: 'turn_timeout', error: message, text });
      return;
    }
    if (signal.aborted) {
      await end({ type: 'turn_end', turnId, status: 'cancelled', text });
      return;
    }
    const message = err instanceof ModelFailure ? err.message : `助手出错了：${String(err?.message ?? err)}`;
    write({ type: 'error', turnId, message });
    await end({ type: 'turn_end', turnId, status: 'failed', error: message, text });
  }
}

// What a turn's stream leaves in its session: the words, the operations
// with their outcome, and how the turn ended. `fold` takes each event as
// it is written.
const RESULT_KEEP_LIMIT = 16 * 1024;
export function turnRecorder(base) {
  const record = { ...base, text: '', status: 'running', operations: [] };
  const opOf = (event) => {
    let op = record.operations.find((o) => o.callId === event.callId);
    if (!op) {
      op = { callId: String(event.callId ?? ''), name: String(event.name ?? '') };
      record.operations.push(op);
    }
    return op;
  };
  const fold = (event) => {
    switch (event.type) {
      case 'delta':
        record.text += String(event.text ?? '');
        break;
      case 'tool_call':
        opOf(event);
        break;
      case 'notice':
        record.notice = String(event.message ?? '');
        break;
      case 'tool_result': {
        const op = opOf(event);
        op.ok = event.ok === true;
        if (event.revision !== undefined) op.revision = event.revision;
        if (event.error) op.error = String(event.error);
        // A proposal the user confirms later is read back from the result.
        if (event.result != null && JSON.stringify(event.result).length <= RESULT_KEEP_LIMIT) op.result = event.result;
        break;
      }
      case 'turn_end':
        record.status = String(event.status ?? 'completed');
        if (typeof event.text === 'string') record.text = event.text;
        if (event.error) record.error = String(event.error);
        if (event.reason) record.reason = String(event.reason);
        break;
      default:
    }
  };
  return { record, fold };
}

// A kept turn as the history answer gives it: the model's messages stay
// with the host.
const forPanel = ({ messages, ...turn }) => turn;

const refuse = (status, reason, msg) => new SessionError(status, reason, msg);
const needCanvas = (zadavuId) => {
  if (!zadavuId) throw refuse(400, 'zadavu_id_required', 'zadavuId 必填');
};
const needSession = (sessionId) => {
  if (!isDurableSessionId(sessionId)) throw refuse(400, 'session_invalid', 'sessionId 无效');
};
// The canvas and the session a request names, both checked.
const namedSession = (zadavuId, sessionId) => {
  needCanvas(zadavuId);
  needSession(sessionId);
  return { zadavuId, sessionId };
};

async function jsonBody(req, limit) {
  const text = (await readBody(req, limit)).trim();
  if (!text) return {};
  let body;
  try { body = JSON.parse(text); } catch { throw refuse(400, 'bad_request', '请求体不是合法 JSON'); }
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw refuse(400, 'bad_request', '请求体不是 JSON 对象');
  return body;
}

// Relays the workspace's answer: its data on success, else its status
// with its reason and message.
function relayWorkspace(res, answer) {
  const said = workspaceAnswer(answer);
  if (said.ok) {
    sendJSON(res, 200, said.data ?? {});
    return;
  }
  const status = answer.status >= 400 && answer.status < 600 ? answer.status : 502;
  sendJSON(res, status, { ok: false, reason: said.reason || 'workspace_refused', msg: said.msg });
}

// Resolves once the lines written so far have left for the socket: a
// response corks its socket at each write until the next tick.
const flushed = () => new Promise((resolve) => process.nextTick(resolve));

// `timers` ({set, clear}) schedules the turns' time limits; tests pass
// their own to end a turn without waiting.
export function startHost(env = process.env, {
  stdin = process.stdin, exit = (code) => process.exit(code),
  timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) },
} = {}) {
  const secrets = takeSecrets(env);
  const turnLimitMs = turnTimeoutMs(env.ZOLVEX_AGENT_TURN_TIMEOUT_MS);
  const model = {
    api: env.ZOLVEX_AGENT_API || 'openai-completions',
    baseURL: env.ZOLVEX_AGENT_BASE_URL || '',
    model: env.ZOLVEX_AGENT_MODEL || '',
    apiKey: secrets.apiKey,
    maxTokens: Number.parseInt(env.ZOLVEX_AGENT_MAX_TOKENS || '0', 10) || 0,
    contextWindow: Number.parseInt(env.ZOLVEX_AGENT_CONTEXT_WINDOW || '0', 10) || 0,
  };
  const ready = Boolean(model.baseURL && model.model && model.apiKey);
  const active = new Map();
  const callWorkspace = workspaceCaller(env, secrets);
  const log = (line) => process.stderr.write(`${line}\n`);
  const dataDir = (env.ZOLVEX_AGENT_DATA_DIR || '').trim();
  const store = new SessionStore(dataDir, { log });
  const ledgers = new ModelLedgers(dataDir, { log });
  const lists = new OperationLists();
  // The wake events this process has answered, by session and request id.
  const woken = new Set();
  let seq = 0;

  // The running turns of one canvas (and session, and request, when named).
  const matching = (zadavuId, sessionId, requestId) => [...active.values()].filter((t) =>
    t.zadavuId === zadavuId && (sessionId === undefined || t.sessionId === sessionId) &&
    (requestId === undefined || t.requestId === requestId));
  const stopTurns = async (turns) => {
    for (const turn of turns) turn.abort.abort();
    // Aborted turns end at once: their model and workspace calls stop
    // with the signal.
    await Promise.all(turns.map((t) => t.done));
  };

  const routes = {
    'GET /active': async (req, res, url) => {
      const zadavuId = url.searchParams.get('zadavuId') ?? '';
      const sessionId = url.searchParams.get('sessionId') ?? '';
      const turn = matching(zadavuId, sessionId)[0];
      sendJSON(res, 200, turn ? { busy: true, turnId: turn.turnId, sessionId: turn.sessionId, requestId: turn.requestId }
        : { busy: false, turnId: '', sessionId });
    },
    'POST /cancel': async (req, res) => {
      const body = await jsonBody(req, 16 * 1024);
      const turns = matching(String(body.zadavuId ?? ''),
        typeof body.sessionId === 'string' ? body.sessionId : undefined,
        typeof body.requestId === 'string' ? body.requestId : undefined);
      await stopTurns(turns);
      sendJSON(res, 200, { accepted: true, state: turns.length > 0 ? 'stopped' : 'finished' });
    },
    'POST /steer': async (req, res) => {
      const body = await jsonBody(req, 1024 * 1024);
      const message = String(body.message ?? '').trim();
      const turn = matching(String(body.zadavuId ?? ''), String(body.sessionId ?? ''))[0];
      if (!turn || !message) {
        sendJSON(res, 409, { accepted: false, reason: 'no_active_turn', msg: '这一轮已经结束，请发送新消息' });
        return;
      }
      turn.steers.push(message);
      sendJSON(res, 200, { accepted: true, turnId: turn.turnId });
    },
    'GET /sessions': async (req, res, url) => {
      const zadavuId = url.searchParams.get('zadavuId') ?? '';
      needCanvas(zadavuId);
      sendJSON(res, 200, await store.list(zadavuId));
    },
    'POST /sessions': async (req, res) => {
      const zadavuId = String((await jsonBody(req, 64 * 1024)).zadavuId ?? '');
      needCanvas(zadavuId);
      const session = await store.create(zadavuId);
      sendJSON(res, 200, { sessionId: session.sessionId, session, activeSessionId: session.sessionId });
    },
    'POST /sessions/activate': async (req, res) => {
      const body = await jsonBody(req, 64 * 1024);
      const { zadavuId, sessionId } = namedSession(String(body.zadavuId ?? ''), String(body.sessionId ?? ''));
      await store.activate(zadavuId, sessionId);
      sendJSON(res, 200, { sessionId, activeSessionId: sessionId });
    },
    'DELETE /sessions': async (req, res) => {
      const body = await jsonBody(req, 64 * 1024);
      const { zadavuId, sessionId } = namedSession(String(body.zadavuId ?? ''), String(body.sessionId ?? ''));
      await stopTurns(matching(zadavuId, sessionId));
      const deleted = await store.remove(zadavuId, sessionId);
      sendJSON(res, 200, { deleted, sessionId, activeSessionId: await store.activeSession(zadavuId) });
    },
    // A session's finished turns, oldest first, and the one running; the
    // active session's when none is named.
    'GET /history': async (req, res, url) => {
      const zadavuId = url.searchParams.get('zadavuId') ?? '';
      needCanvas(zadavuId);
      const sessionId = url.searchParams.get('sessionId') || await store.activeSession(zadavuId);
      if (!sessionId) {
        sendJSON(res, 200, { zadavuId, sessionId: '', turns: [], active: null });
        return;
      }
      needSession(sessionId);
      const turns = await store.turns(zadavuId, sessionId);
      if (turns === null) throw refuse(404, 'session_not_found', '会话不存在');
      const running = matching(zadavuId, sessionId)[0];
      const now = running ? { ...forPanel(running.record), sessionId } : null;
      const page = newestTurnsWithin(turns.map(forPanel));
      sendJSON(res, 200, { zadavuId, sessionId, turns: page.turns, active: now, ...(page.omitted > 0 ? { omittedTurns: page.omitted } : {}) });
    },
    // The session's pinned skills live in the workspace; the host reads and
    // changes them through its own routes there.
    'GET /skill-context': async (req, res, url) => {
      const { zadavuId, sessionId } = namedSession(url.searchParams.get('zadavuId') ?? '', url.searchParams.get('sessionId') ?? '');
      const answer = await callWorkspace('GET',
        `/assistant/runtime/canvases/${encodeURIComponent(zadavuId)}/skill-context?sessionId=${encodeURIComponent(sessionId)}`, '')
        .catch(() => { throw refuse(502, 'workspace_unreachable', '无法连接工作区'); });
      relayWorkspace(res, answer);
    },
    'POST /skill-context': async (req, res) => {
      const body = await jsonBody(req, 64 * 1024);
      const { zadavuId, sessionId } = namedSession(String(body.zadavuId ?? ''), String(body.sessionId ?? ''));
      const change = { sessionId };
      for (const key of ['action', 'expectedRevision', 'requestId']) if (body[key] !== undefined) change[key] = body[key];
      if (Array.isArray(body.pins) && body.pins.length > 0) change.pins = body.pins;
      const answer = await callWorkspace('POST', `/assistant/runtime/canvases/${encodeURIComponent(zadavuId)}/skill-context`, '', change)
        .catch(() => { throw refuse(502, 'workspace_unreachable', '无法连接工作区'); });
      relayWorkspace(res, answer);
    },
    'POST /chat': async (req, res) => {
      if (!ready) {
        sendJSON(res, 503, { ok: false, reason: 'model_not_configured' });
        return;
      }
      const request = await jsonBody(req, 8 * 1024 * 1024);
      const given = typeof request.turnId === 'string' && request.turnId ? request.turnId : '';
      const zadavuId = String(request.zadavuId ?? '');
      let sessionId = String(request.sessionId ?? '');
      if (zadavuId) {
        if (sessionId) needSession(sessionId);
        sessionId = await store.sessionForTurn(zadavuId, sessionId);
      }
      // One turn at a time in a session: the next one hears the last.
      if (zadavuId && matching(zadavuId, sessionId).length > 0) {
        sendJSON(res, 409, { ok: false, reason: 'session_busy', msg: '这个会话还有一轮在运行，请等它结束或先停止' });
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson', 'Cache-Control': 'no-store' });
      const write = (event) => { if (!res.writableEnded) res.write(`${JSON.stringify(event)}\n`); };
      // A turn the workspace opened bound to its session needs no binding.
      const bind = Boolean(given) && request.boundSessionId !== sessionId;
      const turn = beginTurn({ request, turnId: given || `turn-${++seq}`, bind, zadavuId, sessionId, write });
      res.on('close', () => { if (!res.writableFinished) turn.abort.abort(); });
      try {
        await turn.done;
      } finally {
        res.end();
      }
    },
    // The desktop's word that a script the user confirmed has ended: the
    // session's conversation goes on once with the script's result, in a
    // turn the host opens in the workspace itself. The same event again
    // (a confirmation of a finished run) wakes nothing.
    'POST /events': async (req, res) => {
      const event = await jsonBody(req, 1024 * 1024);
      const zadavuId = String(event.zadavuId ?? '');
      const sessionId = String(event.sessionId ?? '');
      const requestId = String(event.requestId ?? '');
      const message = String(event.message ?? '').trim();
      const refused = (reason) => sendJSON(res, 200, { accepted: false, woken: false, reason });
      if (event.kind !== 'skill_script_completed' || !zadavuId || !isDurableSessionId(sessionId) || !message || !requestId) {
        refused('event_invalid');
        return;
      }
      if (!ready) return refused('model_not_configured');
      const turns = await store.turns(zadavuId, sessionId);
      if (turns === null) return refused('session_not_found');
      // Not taken again: the desktop counts an accepted event as woken.
      if (woken.has(`${sessionId} ${requestId}`) || turns.some((t) => t.requestId === requestId)) {
        return refused('already_woken');
      }
      if (matching(zadavuId, sessionId).length > 0) return refused('session_busy');
      if (!callWorkspace.configured) return refused('workspace_unreachable');
      const turnId = randomBytes(16).toString('hex');
      const permissionMode = [...turns].reverse().find((t) => t.permissionMode)?.permissionMode ?? '';
      const opened = await callWorkspace('POST', '/assistant/runtime/turns', '',
        { turnId, zadavuId, permissionMode, sessionId }).then(workspaceAnswer, () => ({ ok: false, msg: '无法连接工作区' }));
      if (!opened.ok) {
        log(`agent-host: woken turn not opened: ${opened.reason || opened.msg}`);
        return refused('turn_not_opened');
      }
      // Checked again: a chat may have begun while the turn was opened.
      if (woken.has(`${sessionId} ${requestId}`) || matching(zadavuId, sessionId).length > 0) {
        await callWorkspace('POST', `/assistant/runtime/turns/${turnId}/complete`, turnId, {}).catch(() => {});
        return refused('session_busy');
      }
      woken.add(`${sessionId} ${requestId}`);
      const request = {
        zadavuId, sessionId, requestId, permissionMode, message,
        userText: String(event.userText ?? '') || message, revisionBefore: Number(event.revisionBefore ?? 0),
      };
      const turn = beginTurn({ request, turnId, bind: false, zadavuId, sessionId, write: () => {} });
      turn.done.then(() => callWorkspace('POST', `/assistant/runtime/turns/${turnId}/complete`, turnId, {}))
        .then((a) => { if (a.status >= 300) log(`agent-host: woken turn ${turnId} not completed: HTTP ${a.status}`); })
        .catch((err) => log(`agent-host: woken turn ${turnId} not completed: ${err.message}`));
      sendJSON(res, 200, { accepted: true, woken: true, turnId });
    },
  };

  // Starts a turn in its session; `write` takes each event of its stream.
  // The turn's `done` settles once it is kept in the session.
  function beginTurn({ request, turnId, bind, zadavuId, sessionId, write: emit }) {
    const abort = new AbortController();
    const { record, fold } = turnRecorder({
      turnId, requestId: String(request.requestId ?? ''), permissionMode: String(request.permissionMode ?? ''),
      userText: String(request.userText ?? request.message ?? ''), startedAt: new Date().toISOString(),
    });
    const turn = {
      turnId, abort, signal: abort.signal, steers: [], record,
      zadavuId, sessionId, requestId: String(request.requestId ?? ''),
      limitMs: turnLimitMs, timedOut: false, native: [],
    };
    active.set(turnId, turn);
    // Past its limit the turn is stopped as a cancel stops it: its model
    // and workspace calls end with the signal, and it ends failed.
    const limit = timers.set(() => {
      turn.timedOut = true;
      abort.abort();
    }, turnLimitMs);
    const write = (event) => {
      fold(event);
      emit(event);
    };
    turn.done = (async () => {
      try {
        const earlier = zadavuId && !Array.isArray(request.messages) ? await store.turns(zadavuId, sessionId) ?? [] : [];
        if (zadavuId) {
          write({ type: 'turn_start', turnId, sessionId });
          // The workspace's turn learns its session, which its skill
          // context and later media checks go by; runTurn waits for it
          // only where those count. It never fails the turn.
          if (bind && callWorkspace.configured) {
            turn.bound = callWorkspace('POST', `/assistant/runtime/turns/${encodeURIComponent(turnId)}/bind-session`,
              turnId, { sessionId }, turn.signal).then(workspaceAnswer, () => ({ ok: false, msg: '无法连接工作区' }))
              .then((bound) => {
                if (!bound.ok) log(`agent-host: turn ${turnId} not bound to its session: ${bound.reason || bound.msg}`);
              });
          }
        }
        // The stream's head, turn_start and the binding go out before the
        // turn's first request is built on this thread.
        await flushed();
        await runTurn({ model, callWorkspace, lists, request, turn, write, earlier, ledgers: zadavuId ? ledgers : null });
      } catch (err) {
        // Reading the session failed before the turn ran; it still ends.
        log(`agent-host: turn ${turnId} failed: ${err?.stack ?? err}`);
        await turn.bound;
        write({ type: 'error', turnId, message: '助手宿主内部错误' });
        write({ type: 'turn_end', turnId, status: 'failed', error: '助手宿主内部错误', text: '' });
      } finally {
        timers.clear(limit);
        if (zadavuId) {
          // The turn_end line goes out before the turn is kept, whose
          // SQLite commit runs on this thread: the desktop settles its side
          // of the turn meanwhile. The stream ends only once it is kept.
          await flushed();
          record.endedAt = new Date().toISOString();
          // The later turns of the session hear what the model heard; a
          // turn that failed before it spoke to the model is told from its
          // words as before.
          if (turn.native.length > 0) record.messages = turn.native;
          await store.appendTurn(zadavuId, sessionId, record, turn.native)
            .catch((err) => log(`agent-host: turn ${turnId} not kept in its session: ${err.message}`));
        }
        await ledgers.flush();
        active.delete(turnId);
      }
    })();
    return turn;
  }

  const hostTokenOk = secretCheck(secrets.hostToken);
  const nonceOk = secretCheck(secrets.nonce);
  const server = createServer(async (req, res) => {
    // Without a host token the nonce alone proves the caller.
    const tokenOk = secrets.hostToken === ''
      ? !req.headers['x-zolvex-agent-token']
      : hostTokenOk(req.headers['x-zolvex-agent-token']);
    if (!tokenOk || !nonceOk(req.headers['x-zolvex-instance-nonce'])) {
      sendJSON(res, 401, { ok: false, reason: 'unauthorized' });
      return;
    }
    const url = new URL(req.url, 'http://host');
    const path = url.pathname;
    try {
      if (req.method === 'GET' && path === '/health') {
        const body = { instance: instanceProof(secrets.nonce), ok: ready, busy: active.size > 0,
          model: model.model, reason: ready ? '' : 'model_not_configured' };
        const text = JSON.stringify(body);
        sendJSON(res, 200, text.length <= HEALTH_LIMIT ? body : { instance: body.instance, ok: false });
        return;
      }
      const route = routes[`${req.method} ${path}`];
      if (!route) {
        sendJSON(res, 404, { ok: false, reason: 'not_found' });
        return;
      }
      await route(req, res, url);
    } catch (err) {
      if (res.headersSent) {
        res.end();
      } else if (err instanceof SessionError) {
        sendJSON(res, err.status, { ok: false, reason: err.reason, msg: err.message });
      } else {
        log(`agent-host: ${req.method} ${path} failed: ${err?.stack ?? err}`);
        sendJSON(res, 500, { ok: false, reason: 'internal', msg: '助手宿主内部错误' });
      }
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

// A host runs each turn's code a few times a minute, too seldom for V8 to
// move it off its interpreter on its own, and a turn spent most of the
// host's time interpreting. Once listening, every function first called
// from then on is compiled by V8's baseline compiler at that call; set
// after the start, so Node's own start-up and the modules' loading run as
// usual and the host is listening as soon as before.
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  startHost();
  setFlagsFromString('--always-sparkplug');
}

// The host's outgoing HTTP: the model's API and the workspace's operations
// interface, over connections kept open between requests (a turn makes
// several calls to each in a row, and a new connection each time costs
// more than the call). A connection is given back after an idle while a
// little shorter than the server announces in its Keep-Alive header, or
// after IDLE_MS when it announces none.
//
// A request that fails on a kept connection before any byte of an answer
// came back (the server closed that connection while it lay idle, so it
// never read the request) is sent once more on a new connection. Redirects
// are not followed, and a body is never decompressed: the host asks for
// none compressed.
//
// Plain HTTP (the workspace on loopback or its local socket, a model served
// on this machine or the network) goes over node:net with the small
// HTTP/1.1 exchange below: node:http spends three to four times a plain
// socket's processor time on each exchange while its code is still cold,
// which is where a host that serves a few turns a minute always is, and
// a turn makes three such exchanges. HTTPS goes through node:https.
import { connect } from 'node:net';
import { Agent as HttpsAgent, request as httpsRequest } from 'node:https';

export const IDLE_MS = 4000;
// An answer's status line and headers may take this many bytes.
export const HEAD_LIMIT = 64 * 1024;
// A kept connection is given back this long before the server's announced
// idle time runs out.
const HINT_MARGIN_MS = 1000;

const httpsAgent = new HttpsAgent({ keepAlive: true, timeout: IDLE_MS, scheduling: 'lifo' });
const STALE = new Set(['ECONNRESET', 'EPIPE', 'ECONNABORTED']);

const TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;
// What node:http refuses in a header value: control bytes but the tab, and
// anything past Latin-1 (the head is written in Latin-1).
const BAD_VALUE = /[^\t\x20-\x7e\x80-\xff]/;
const BAD_PATH = /[\0-\x20\x7f]/;

const failure = (message, code) => Object.assign(new Error(message), { code });
const aborted = () => Object.assign(new Error('The operation was aborted'), { name: 'AbortError', code: 'ABORT_ERR' });

// Sends one request; resolves with the answer's head (`statusCode`,
// `headers` with lower-case names) and its body, read by iterating it (its
// chunks as Buffers) or dropped with `resume()`. `to` is a URL, or
// {socketPath, path} for a local socket. `body` is a text, a Buffer or a
// list of Buffers sent one after another. `signal` aborts the request and
// its body.
export async function send(to, { method = 'GET', headers = {}, body, signal } = {}) {
  const data = body === undefined ? undefined : Array.isArray(body) ? body : [Buffer.isBuffer(body) ? body : Buffer.from(body)];
  const target = typeof to === 'string' ? parsedURL(to) : null;
  if (target && target.protocol !== 'https:' && target.protocol !== 'http:') {
    throw new Error(`不支持的地址协议：${target.protocol}`);
  }
  const all = {
    'User-Agent': 'zolvex-agent-host', Accept: '*/*', ...headers,
    ...(data ? { 'Content-Length': data.reduce((n, b) => n + b.length, 0) } : {}),
  };
  const path = target ? target.path : to.path;
  if (target?.protocol === 'https:') return sendSecure(target, method, path, all, data, signal);
  const head = requestHead(method, path, target ? target.host : 'localhost', all);
  const peer = target ?? localPeer(to.socketPath);
  return new Exchange(peer.key, peer.where, head, data, signal).run(true);
}

function sendSecure(target, method, path, headers, data, signal) {
  const options = {
    method, agent: httpsAgent, headers, signal, protocol: 'https:',
    hostname: target.hostname, port: target.port || undefined, path,
  };
  const attempt = (again) => new Promise((resolve, reject) => {
    let answered = false;
    const req = httpsRequest(options, (answer) => {
      answered = true;
      resolve(answer);
    });
    req.on('error', (err) => {
      if (!answered && again && req.reusedSocket && STALE.has(err.code) && !signal?.aborted) resolve(attempt(false));
      else reject(err);
    });
    for (const piece of data ?? []) req.write(piece);
    req.end();
  });
  return attempt(true);
}

// The addresses the host calls are few (the model's and the workspace's),
// each called several times a turn: each is parsed once, with where its
// connections lead. Only read.
const urls = new Map();
function parsedURL(text) {
  let target = urls.get(text);
  if (!target) {
    const url = new URL(text);
    const hostname = url.hostname.replace(/^\[|\]$/g, '');
    const port = Number(url.port || 80);
    target = {
      protocol: url.protocol, host: url.host, hostname, port: url.port, path: `${url.pathname}${url.search}`,
      key: `tcp ${hostname} ${port}`, where: { host: hostname, port },
    };
    if (urls.size >= 32) urls.clear();
    urls.set(text, target);
  }
  return target;
}
const sockets = new Map();
function localPeer(socketPath) {
  let peer = sockets.get(socketPath);
  if (!peer) {
    peer = { key: `unix ${socketPath}`, where: { path: socketPath } };
    if (sockets.size >= 32) sockets.clear();
    sockets.set(socketPath, peer);
  }
  return peer;
}

// The request line and headers, refused as node:http refuses them when a
// name, a value or the path would break the request's framing or not fit
// in Latin-1.
function requestHead(method, path, host, headers) {
  if (!TOKEN.test(method)) throw new TypeError(`无效的请求方法：${method}`);
  if (typeof path !== 'string' || !path.startsWith('/') || BAD_PATH.test(path)) {
    throw failure('请求路径含有不允许的字符', 'ERR_UNESCAPED_CHARACTERS');
  }
  let head = `${method} ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: keep-alive\r\n`;
  for (const name of Object.keys(headers)) {
    const value = headers[name];
    if (value === undefined) continue;
    const text = String(value);
    if (!TOKEN.test(name)) throw failure(`无效的请求头名称：${name}`, 'ERR_INVALID_HTTP_TOKEN');
    if (BAD_VALUE.test(text)) throw failure(`请求头 ${name} 的值含有不允许的字符`, 'ERR_INVALID_CHAR');
    head += `${name}: ${text}\r\n`;
  }
  return `${head}\r\n`;
}

// Idle connections by where they lead, the most recently used last.
const idle = new Map();

// A connection's listeners are set once, when it is made, and pass each
// event to whoever holds the connection: the exchange on it, or the idle
// list. Handing them over at every exchange cost more than the exchange's
// own reading.
const NOTHING = () => {};
function connection(where) {
  const socket = connect({ ...where });
  socket.setNoDelay(true);
  socket.zx = { data: NOTHING, end: NOTHING, error: NOTHING, close: NOTHING };
  socket.on('data', (bytes) => socket.zx.data(bytes));
  socket.on('end', () => socket.zx.end());
  socket.on('error', (err) => socket.zx.error(err));
  socket.on('close', () => socket.zx.close());
  return socket;
}

// An idle connection keeps one timer for its life, set again (not made
// anew) each time it is given back: a turn gives back a connection at
// each of its calls. The timer runs out harmlessly while the connection
// is in use.
function takeIdle(key) {
  const list = idle.get(key);
  const socket = list?.pop();
  if (list?.length === 0) idle.delete(key);
  if (!socket) return null;
  socket.zxIdle = false;
  socket.zx = { data: NOTHING, end: NOTHING, error: NOTHING, close: NOTHING };
  socket.ref();
  return socket;
}

function giveBack(key, socket, keepMs) {
  if (!socket.zxForget) {
    const forget = () => {
      if (!socket.zxIdle) return;
      socket.zxIdle = false;
      clearTimeout(socket.zxIdleTimer);
      const list = idle.get(key);
      const at = list ? list.indexOf(socket) : -1;
      if (at >= 0) list.splice(at, 1);
      if (list?.length === 0) idle.delete(key);
      socket.destroy();
    };
    socket.zxForget = forget;
    // Bytes on an idle connection answer nothing asked: it is not used again.
    socket.zxIdleEvents = { data: forget, end: forget, error: forget, close: forget };
  }
  socket.zxIdle = true;
  socket.zx = socket.zxIdleEvents;
  if (socket.zxIdleTimer && socket.zxIdleMs === keepMs) {
    socket.zxIdleTimer.refresh();
  } else {
    clearTimeout(socket.zxIdleTimer);
    socket.zxIdleTimer = setTimeout(socket.zxForget, keepMs);
    socket.zxIdleTimer.unref();
    socket.zxIdleMs = keepMs;
  }
  socket.unref();
  let list = idle.get(key);
  if (!list) idle.set(key, (list = []));
  list.push(socket);
}

// How long a connection may lie idle after `headers`' answer: IDLE_MS, or
// less when the server announces a shorter idle time; 0 when it is not to
// be kept.
function keepFor(version, headers) {
  const connection = String(headers.connection ?? '').toLowerCase();
  if (connection.includes('close')) return 0;
  if (version === '1.0' && !connection.includes('keep-alive')) return 0;
  const hint = /(?:^|[\s,])timeout=(\d+)/i.exec(String(headers['keep-alive'] ?? ''))?.[1];
  if (hint === undefined) return IDLE_MS;
  return Math.max(0, Math.min(IDLE_MS, Number(hint) * 1000 - HINT_MARGIN_MS));
}

// An answer's body as it arrives, read by iterating it.
class Answer {
  constructor(statusCode, headers, stop) {
    this.statusCode = statusCode;
    this.headers = headers;
    this.chunks = [];
    this.ended = false;
    this.error = null;
    this.wake = null;
    this.dropped = false;
    this.stop = stop;
  }

  push(chunk) {
    if (!this.dropped) this.chunks.push(chunk);
    this.poke();
  }

  end(err = null) {
    if (this.ended) return;
    this.ended = true;
    this.error = err;
    this.poke();
  }

  poke() {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  // The whole body once it has ended, read without the iterator's
  // machinery: a workspace call reads its small answer whole.
  whole() {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!this.ended) {
          this.wake = check;
        } else if (this.error) {
          reject(this.error);
        } else {
          resolve(Buffer.concat(this.chunks));
        }
      };
      check();
    });
  }

  // Drops the body; the connection is kept when it ends whole.
  resume() {
    this.dropped = true;
    this.chunks = [];
  }

  async *[Symbol.asyncIterator]() {
    try {
      for (;;) {
        if (this.chunks.length > 0) {
          const chunks = this.chunks;
          this.chunks = [];
          yield* chunks;
        } else if (this.ended) {
          if (this.error) throw this.error;
          return;
        } else {
          await new Promise((resolve) => { this.wake = resolve; });
        }
      }
    } finally {
      // A reader that stops early leaves the rest unread: the connection
      // cannot carry another request.
      if (!this.ended) this.stop();
    }
  }
}

// The exchanges running under each signal, told when it aborts. A turn's
// signal carries several exchanges one after another; one listener on it
// for all of them costs less than adding and taking away one for each.
const watched = new WeakMap();
function onAbort(signal, fn) {
  let running = watched.get(signal);
  if (!running) {
    running = new Set();
    watched.set(signal, running);
    signal.addEventListener('abort', () => {
      const told = [...running];
      running.clear();
      for (const f of told) f();
    }, { once: true });
  }
  running.add(fn);
  return () => { running.delete(fn); };
}

// One request and its answer on one connection.
class Exchange {
  constructor(key, where, head, data, signal) {
    Object.assign(this, { key, where, head, data, signal });
  }

  run(again) {
    return new Promise((resolve, reject) => {
      if (this.signal?.aborted) {
        reject(aborted());
        return;
      }
      const kept = takeIdle(this.key);
      const socket = kept ?? connection(this.where);
      const reader = new AnswerReader();
      let answer = null;
      let over = false;
      let unwatch = NOTHING;
      const finish = () => {
        over = true;
        unwatch();
      };
      const fail = (err) => {
        if (over) return;
        finish();
        socket.destroy();
        if (answer) {
          answer.end(err);
        } else if (again && kept && !reader.heard && STALE.has(err.code) && !this.signal?.aborted) {
          resolve(this.run(false));
        } else {
          reject(err);
        }
      };
      if (this.signal) unwatch = onAbort(this.signal, () => fail(aborted()));
      socket.zx.error = fail;
      socket.zx.close = () => {
        if (over) return;
        if (answer && reader.untilClose) {
          finish();
          answer.end();
        } else {
          fail(failure(answer ? 'aborted' : 'socket hang up', 'ECONNRESET'));
        }
      };
      socket.zx.data = (bytes) => {
        let step;
        try {
          step = reader.take(bytes);
        } catch (err) {
          fail(err);
          return;
        }
        if (!answer && reader.status) {
          answer = new Answer(reader.status, reader.headers, () => fail(aborted()));
          resolve(answer);
        }
        for (const chunk of step.body) answer.push(chunk);
        if (step.done) {
          finish();
          const keepMs = step.leftover ? 0 : keepFor(reader.version, reader.headers);
          if (keepMs > 0) giveBack(this.key, socket, keepMs);
          else socket.destroy();
          answer.end();
        }
      };
      // The head and the body leave in one write.
      socket.cork();
      socket.write(this.head, 'latin1');
      for (const piece of this.data ?? []) if (piece.length > 0) socket.write(piece);
      socket.uncork();
    });
  }
}

// Reads one HTTP/1.1 answer from the bytes of its connection: the head (an
// interim 1xx answer skipped), then a body by its length, chunked, or up to
// the connection's close.
class AnswerReader {
  constructor() {
    this.pending = null;
    this.heard = false;
    this.status = 0;
    this.version = '';
    this.headers = null;
    this.left = 0;        // bytes of the body, or of the current chunk, still to come
    this.mode = 'head';   // head, length, chunk-size, chunk-data, chunk-end, trailer, close
    this.untilClose = false;
  }

  // The body bytes in `bytes`, and whether the answer ended with them
  // (`leftover` when more bytes followed its end).
  take(bytes) {
    this.heard = true;
    const body = [];
    let data = this.pending ? Buffer.concat([this.pending, bytes]) : bytes;
    this.pending = null;
    while (data.length > 0) {
      if (this.mode === 'length' || this.mode === 'chunk-data') {
        const n = Math.min(this.left, data.length);
        body.push(data.subarray(0, n));
        this.left -= n;
        data = data.subarray(n);
        if (this.left > 0) break;
        if (this.mode === 'length') return { body, done: true, leftover: data.length > 0 };
        this.mode = 'chunk-end';
        continue;
      }
      if (this.mode === 'close') {
        body.push(data);
        break;
      }
      if (this.mode === 'head') {
        const end = data.indexOf('\r\n\r\n');
        if (end < 0) {
          if (data.length > HEAD_LIMIT) throw failure('模型或工作区的回答头过长', 'HPE_HEADER_OVERFLOW');
          this.pending = data;
          break;
        }
        if (end > HEAD_LIMIT) throw failure('模型或工作区的回答头过长', 'HPE_HEADER_OVERFLOW');
        const interim = this.head(data.subarray(0, end).toString('latin1'));
        data = data.subarray(end + 4);
        if (interim) continue;
        if (this.mode === 'done') return { body, done: true, leftover: data.length > 0 };
        continue;
      }
      const lf = data.indexOf('\r\n');
      if (lf < 0) {
        if (data.length > HEAD_LIMIT) throw failure('模型或工作区的回答分块格式有误', 'HPE_INVALID_CHUNK_SIZE');
        this.pending = data;
        break;
      }
      const line = data.subarray(0, lf).toString('latin1');
      data = data.subarray(lf + 2);
      if (this.mode === 'chunk-end') {
        if (line !== '') throw failure('模型或工作区的回答分块格式有误', 'HPE_INVALID_CHUNK_SIZE');
        this.mode = 'chunk-size';
      } else if (this.mode === 'trailer') {
        if (line === '') return { body, done: true, leftover: data.length > 0 };
      } else {
        const size = /^([0-9A-Fa-f]+)[ \t]*(?:;.*)?$/.exec(line);
        if (!size) throw failure('模型或工作区的回答分块格式有误', 'HPE_INVALID_CHUNK_SIZE');
        this.left = parseInt(size[1], 16);
        this.mode = this.left === 0 ? 'trailer' : 'chunk-data';
      }
    }
    return { body, done: false, leftover: false };
  }

  // Reads a head; true when it was an interim answer.
  head(text) {
    const lines = text.split('\r\n');
    const status = /^HTTP\/(1\.[01]) ([1-9][0-9][0-9])(?: .*)?$/.exec(lines[0]);
    if (!status) throw failure('模型或工作区的回答不是 HTTP/1.1', 'HPE_INVALID_CONSTANT');
    const code = Number(status[2]);
    if (code >= 100 && code < 200 && code !== 101) return true;
    const headers = {};
    for (let i = 1; i < lines.length; i++) {
      const colon = lines[i].indexOf(':');
      if (colon <= 0) throw failure('模型或工作区的回答头格式有误', 'HPE_INVALID_HEADER_TOKEN');
      const name = lines[i].slice(0, colon).trim().toLowerCase();
      const value = lines[i].slice(colon + 1).trim();
      headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
    }
    this.version = status[1];
    this.status = code;
    this.headers = headers;
    const chunked = /(?:^|,)\s*chunked\s*$/i.test(headers['transfer-encoding'] ?? '');
    if (code === 204 || code === 304) {
      this.mode = 'done';
    } else if (chunked) {
      this.mode = 'chunk-size';
    } else if (headers['content-length'] !== undefined) {
      if (!/^[0-9]+$/.test(headers['content-length'])) throw failure('模型或工作区的回答长度有误', 'HPE_INVALID_CONTENT_LENGTH');
      this.left = Number(headers['content-length']);
      this.mode = this.left === 0 ? 'done' : 'length';
    } else {
      this.mode = 'close';
      this.untilClose = true;
    }
    return false;
  }
}

// Whether an answer's status is a success.
export const succeeded = (answer) => answer.statusCode >= 200 && answer.statusCode < 300;

// The whole body of an answer as text.
export async function bodyText(answer) {
  if (answer instanceof Answer) return (await answer.whole()).toString('utf8');
  const chunks = [];
  for await (const chunk of answer) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

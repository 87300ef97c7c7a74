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
import { Agent as HttpAgent, request as httpRequest } from 'node:http';
import { Agent as HttpsAgent, request as httpsRequest } from 'node:https';

export const IDLE_MS = 4000;

const agentOptions = { keepAlive: true, timeout: IDLE_MS, scheduling: 'lifo' };
const agents = { http: new HttpAgent(agentOptions), https: new HttpsAgent(agentOptions) };
const STALE = new Set(['ECONNRESET', 'EPIPE', 'ECONNABORTED']);

// Sends one request; resolves with the answer's head and its streamed body
// (a node:http IncomingMessage). `to` is a URL, or {socketPath, path} for a
// local socket. `signal` aborts the request and its body.
export async function send(to, { method = 'GET', headers = {}, body, signal } = {}) {
  const data = body === undefined || Buffer.isBuffer(body) ? body : Buffer.from(body);
  const target = typeof to === 'string' ? new URL(to) : null;
  const secure = target?.protocol === 'https:';
  if (target && !secure && target.protocol !== 'http:') {
    throw new Error(`不支持的地址协议：${target.protocol}`);
  }
  const options = {
    method,
    agent: secure ? agents.https : agents.http,
    headers: {
      'User-Agent': 'zolvex-agent-host', Accept: '*/*', ...headers,
      ...(data ? { 'Content-Length': data.length } : {}),
    },
    signal,
    ...(target
      ? { protocol: target.protocol, hostname: target.hostname.replace(/^\[|\]$/g, ''), port: target.port || undefined,
        path: `${target.pathname}${target.search}` }
      : { socketPath: to.socketPath, path: to.path }),
  };
  const attempt = (again) => new Promise((resolve, reject) => {
    let answered = false;
    const req = (secure ? httpsRequest : httpRequest)(options, (answer) => {
      answered = true;
      resolve(answer);
    });
    req.on('error', (err) => {
      if (!answered && again && req.reusedSocket && STALE.has(err.code) && !signal?.aborted) resolve(attempt(false));
      else reject(err);
    });
    req.end(data);
  });
  return attempt(true);
}

// Whether an answer's status is a success.
export const succeeded = (answer) => answer.statusCode >= 200 && answer.statusCode < 300;

// The whole body of an answer as text.
export async function bodyText(answer) {
  const chunks = [];
  for await (const chunk of answer) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

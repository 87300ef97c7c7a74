// The host's outgoing HTTP against servers on loopback and a local socket
// that answer byte by byte as the test spells them.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';

import { bodyText, send } from './transport.mjs';

// A server that reads each request whole (its head and Content-Length body)
// and lets `answer(request, socket, n)` write what it likes; `requests`
// holds each request's head and body, `connections` each connection made.
async function spokenServer(answer, where = 0) {
  const requests = [];
  const connections = [];
  const server = createServer((socket) => {
    connections.push(socket);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = pending.subarray(0, end).toString('latin1');
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) return;
        const body = pending.subarray(end + 4, end + 4 + length).toString();
        pending = pending.subarray(end + 4 + length);
        requests.push({ head, body });
        answer({ head, body }, socket, requests.length);
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(where, '127.0.0.1', resolve));
  const close = () => {
    for (const c of connections) c.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  const url = typeof where === 'string' ? '' : `http://127.0.0.1:${server.address().port}`;
  return { url, requests, connections, close };
}

// Writes `text` one piece at a time, each after the last left.
async function dribble(socket, text, sizes) {
  const bytes = Buffer.from(text);
  let at = 0;
  for (let i = 0; at < bytes.length; i++) {
    const n = sizes[i % sizes.length];
    socket.write(bytes.subarray(at, at + n));
    at += n;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

const fetchText = async (to, options) => {
  const answer = await send(to, options);
  return { status: answer.statusCode, headers: answer.headers, text: await bodyText(answer) };
};

test('answers by length, in chunks and up to the close are read whole; only a whole kept answer keeps its connection', async () => {
  const cases = [
    {
      name: 'by length',
      wire: 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello',
      text: 'hello', kept: true,
    },
    {
      name: 'chunked, cut anywhere, with an extension and a trailer',
      wire: 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n8\r\n, 世界\r\n0\r\nX-Trailer: 1\r\n\r\n',
      sizes: [1, 3, 2, 7], text: 'hello, 世界', kept: true,
    },
    {
      name: 'after an interim answer',
      wire: 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok',
      text: 'ok', kept: true,
    },
    {
      name: 'with no body',
      wire: 'HTTP/1.1 204 No Content\r\n\r\n',
      text: '', status: 204, kept: true,
    },
    {
      name: 'closing after it',
      wire: 'HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye',
      text: 'bye', kept: false,
    },
    {
      name: 'of HTTP/1.0',
      wire: 'HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold',
      text: 'old', kept: false,
    },
    {
      name: 'up to the close',
      wire: 'HTTP/1.1 200 OK\r\n\r\nall of it', end: true,
      text: 'all of it', kept: false,
    },
    {
      name: 'whose server gives less than a second of idle',
      wire: 'HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1\r\nContent-Length: 1\r\n\r\nx',
      text: 'x', kept: false,
    },
  ];
  for (const c of cases) {
    const server = await spokenServer(async (request, socket) => {
      await dribble(socket, c.wire, c.sizes ?? [c.wire.length]);
      if (c.end) socket.end();
    });
    try {
      for (const round of [1, 2]) {
        const got = await fetchText(`${server.url}/x`, { method: 'POST', body: `{"round":${round}}` });
        assert.equal(got.text, c.text, `${c.name}, round ${round}`);
        assert.equal(got.status, c.status ?? 200, c.name);
      }
      assert.equal(server.connections.length, c.kept ? 1 : 2, `${c.name}: connections`);
      assert.deepEqual(server.requests.map((r) => r.body), ['{"round":1}', '{"round":2}'], c.name);
    } finally {
      await server.close();
    }
  }
});

test('a request goes out with its headers, its length and the host it is for, on a local socket too', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'zx-transport-'));
  const where = join(dir, 'ops.sock');
  const server = await spokenServer((r, socket) => socket.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}'), where);
  try {
    const got = await fetchText({ socketPath: where, path: '/api/ops?mode=zadavu' },
      { method: 'POST', headers: { 'X-Zolvex-Agent-Token': 't0k' }, body: '{"a":"画"}' });
    assert.equal(got.text, '{}');
    const [line, ...headers] = server.requests[0].head.split('\r\n');
    assert.equal(line, 'POST /api/ops?mode=zadavu HTTP/1.1');
    assert.ok(headers.includes('Host: localhost'));
    assert.ok(headers.includes('X-Zolvex-Agent-Token: t0k'));
    assert.ok(headers.includes(`Content-Length: ${Buffer.byteLength('{"a":"画"}')}`));
    assert.equal(server.requests[0].body, '{"a":"画"}');
  } finally {
    await server.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a header or path that would change the request is refused before anything is sent', async () => {
  const server = await spokenServer((r, socket) => socket.write('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'));
  try {
    const refusals = [
      [{ headers: { Authorization: 'Bearer k\r\nX-Injected: 1' } }, { code: 'ERR_INVALID_CHAR' }],
      [{ headers: { 'X-Title': '画布' } }, { code: 'ERR_INVALID_CHAR' }],
      [{ headers: { 'Bad Name': 'v' } }, { code: 'ERR_INVALID_HTTP_TOKEN' }],
      [{ socketPath: true }, { code: 'ERR_UNESCAPED_CHARACTERS' }],
    ];
    for (const [options, expected] of refusals) {
      const to = options.socketPath ? { socketPath: '/nowhere', path: '/api/x y' } : `${server.url}/x`;
      await assert.rejects(send(to, { method: 'GET', headers: options.headers }), expected);
    }
    assert.equal(server.connections.length, 0);
  } finally {
    await server.close();
  }
});

test('a request on a kept connection the server dropped unanswered goes once more; one cut after its answer began does not', async () => {
  let mode = 'answer';
  const server = await spokenServer((r, socket, n) => {
    if (mode === 'drop') {
      mode = 'answer';
      socket.resetAndDestroy();
    } else if (mode === 'cut') {
      socket.write('HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart');
      setTimeout(() => socket.destroy(), 5);
    } else {
      socket.write(`HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n${n}`);
    }
  });
  try {
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'a' })).text, '1');
    mode = 'drop';
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'b' })).text, '3');
    assert.deepEqual(server.requests.map((r) => r.body), ['a', 'b', 'b']);
    assert.equal(server.connections.length, 2);
    mode = 'cut';
    const answer = await send(`${server.url}/x`, { method: 'POST', body: 'c' });
    await assert.rejects(bodyText(answer), { code: 'ECONNRESET' });
    assert.deepEqual(server.requests.map((r) => r.body), ['a', 'b', 'b', 'c']);
    // A server that never answers on a new connection is not asked again.
    const refused = await spokenServer((r, socket) => socket.destroy());
    await assert.rejects(send(`${refused.url}/x`, { method: 'POST', body: 'd' }), { code: 'ECONNRESET' });
    assert.equal(refused.requests.length, 1);
    await refused.close();
  } finally {
    await server.close();
  }
});

test('an abort ends a request waiting for its answer and one whose body is still coming', async () => {
  const server = await spokenServer((r, socket) => {
    if (r.body === 'late') socket.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n');
  });
  try {
    const waiting = new AbortController();
    const pending = send(`${server.url}/x`, { method: 'POST', body: 'never', signal: waiting.signal });
    setTimeout(() => waiting.abort(), 20);
    await assert.rejects(pending, { name: 'AbortError' });

    const reading = new AbortController();
    const answer = await send(`${server.url}/x`, { method: 'POST', body: 'late', signal: reading.signal });
    const seen = [];
    await assert.rejects((async () => {
      for await (const chunk of answer) {
        seen.push(chunk.toString());
        reading.abort();
      }
    })(), { name: 'AbortError' });
    assert.deepEqual(seen, ['abc']);
  } finally {
    await server.close();
  }
});

test('an answer that is not HTTP, or whose head does not end, fails the request', async () => {
  const wires = [
    ['SSH-2.0-OpenSSH\r\n\r\n', 'HPE_INVALID_CONSTANT'],
    [`HTTP/1.1 200 OK\r\nX-Long: ${'a'.repeat(70 * 1024)}`, 'HPE_HEADER_OVERFLOW'],
    ['HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n', 'HPE_INVALID_CHUNK_SIZE'],
    ['HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n', 'HPE_INVALID_CONTENT_LENGTH'],
  ];
  for (const [wire, code] of wires) {
    const server = await spokenServer((r, socket) => socket.write(wire));
    try {
      await assert.rejects(fetchText(`${server.url}/x`, { method: 'POST', body: '{}' }), { code }, code);
    } finally {
      await server.close();
    }
  }
});

test('calls under one signal: its abort ends the one still waiting and leaves the kept connection of those that ended', async () => {
  const server = await spokenServer((r, socket) => {
    if (r.body !== 'never') socket.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
  });
  try {
    const turn = new AbortController();
    for (const body of ['one', 'two']) assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body, signal: turn.signal })).text, 'ok');
    const waiting = send(`${server.url}/x`, { method: 'POST', body: 'never', signal: turn.signal });
    await new Promise((resolve) => { const look = () => (server.requests.length === 3 ? resolve() : setImmediate(look)); look(); });
    turn.abort();
    await assert.rejects(waiting, { name: 'AbortError' });
    // The waiting call's connection went with it; the next call makes one.
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'after' })).text, 'ok');
    assert.equal(server.connections.length, 2);

    // An abort after its calls ended touches none of their connections.
    const done = new AbortController();
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'ended', signal: done.signal })).text, 'ok');
    done.abort();
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'again' })).text, 'ok');
    assert.equal(server.connections.length, 2);
  } finally {
    await server.close();
  }
});

test('a kept connection is let go once idle, also after a call that took longer than its idle time', { timeout: 30000 }, async () => {
  // The server keeps connections two seconds, so the host keeps one idle
  // for one; the second answer comes after more than that.
  const server = await spokenServer((r, socket) => {
    const answer = () => socket.write('HTTP/1.1 200 OK\r\nKeep-Alive: timeout=2\r\nContent-Length: 2\r\n\r\nok');
    if (r.body === 'slow') setTimeout(answer, 1500);
    else answer();
  });
  try {
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'quick' })).text, 'ok');
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'slow' })).text, 'ok');
    assert.equal(server.connections.length, 1);
    const [kept] = server.connections;
    await new Promise((resolve) => { if (kept.readableEnded || kept.destroyed) resolve(); else kept.once('end', resolve); });
    assert.equal((await fetchText(`${server.url}/x`, { method: 'POST', body: 'later' })).text, 'ok');
    assert.equal(server.connections.length, 2);
  } finally {
    await server.close();
  }
});

// The history an assistant turn sends, put together as the agent host puts
// it together in a long session: each turn read the canvas (a tool result
// of some 2 KiB) and answered, so after a few dozen turns the context
// window holds only the newest turns and moves on by one turn every turn.
// Each turn's history (historyWithin) and its model request (modelRequest)
// are made in the host's own module, which keeps what it laid out and
// wrote for turns it has seen; after the session, the same requests made
// from copies of the same turns, which nothing it kept matches.
// Printed: the mean time a turn over turns 50 to 149 (the window full and
// moving) against the requests made from the copies, and that the two are
// the same bytes. Target: the kept build well under the one made afresh
// once the window moves (each turn lays out and writes only the turn it
// adds).
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { createHash } from 'node:crypto';

const host = join(dirname(fileURLToPath(import.meta.url)), '..', 'agent-host');
const kept = {
  ...(await import(join(host, 'sessions.mjs'))),
  ...(await import(join(host, 'server.mjs'))),
};

const at = '2026-01-01T00:00:00.000Z';
const canvas = JSON.stringify({
  nodes: Array.from({ length: 20 }, (_, i) => ({ id: `n${i}`, type: 'text', data: { text: '画布上的一段文字'.repeat(4) } })),
});
const turn = (i) => ({
  turnId: `t${i}`, status: 'completed', messages: [
    { role: 'user', timestamp: at, content: `读一下画布再移动 ${i}` },
    { role: 'assistant', timestamp: at, stopReason: 'toolUse', content: '', toolCalls: [{ id: 'call_1', name: 'zadavu_get', arguments: '{"zadavuId":"z1"}' }] },
    { role: 'toolResult', timestamp: at, toolCallId: 'call_1', toolName: 'zadavu.get', content: canvas },
    { role: 'assistant', timestamp: at, stopReason: 'stop', content: `已读 ${i}` }],
});
const tools = [{ name: 'zadavu_get', description: '读画布', parameters: { type: 'object' } }];
const model = { api: 'openai-completions', baseURL: 'https://api.example/v1', apiKey: 'k', model: 'm' };

const request = (m, turns, i) => {
  const past = m.historyWithin(turns, { used: 3000 });
  return String(m.modelRequest(model, [{ role: 'system', content: `提示 ${i}` }, ...past, { role: 'user', content: '再移' }], tools).body);
};

const turns = [];
const sent = [];
const digest = (body) => createHash('sha256').update(body).digest('hex');
let bytes = 0;
let keptMs = 0;
let timed = 0;
for (let i = 0; i < 150; i++) {
  const start = process.hrtime.bigint();
  const body = request(kept, turns, i);
  const took = Number(process.hrtime.bigint() - start) / 1e6;
  if (i >= 50) {
    keptMs += took;
    timed++;
  }
  // A digest of each request, to compare with the one made afresh.
  sent.push(digest(body));
  if (i === 149) bytes = body.length;
  turns.push(turn(i));
}
// The same requests made afresh, after the session's run so that the
// copies' garbage does not fall into its time: from copies of the turns,
// which nothing kept by object matches, so every turn is laid out and
// written again.
let freshMs = 0;
let same = true;
for (let i = 50; i < 150; i++) {
  const copy = structuredClone(turns.slice(0, i));
  const start = process.hrtime.bigint();
  const again = request(kept, copy, i);
  freshMs += Number(process.hrtime.bigint() - start) / 1e6;
  same &&= digest(again) === sent[i];
}
const k = keptMs / timed;
const f = freshMs / timed;
console.log(`a turn's history and model request with the window full and moving (turns 50-149, ${(bytes / 1024).toFixed(1)} KiB): kept ${k.toFixed(3)} ms, made afresh ${f.toFixed(3)} ms, ratio ${(k / f).toFixed(2)}; the same bytes: ${same ? 'yes' : 'NO'}`);
if (!same) process.exitCode = 1;

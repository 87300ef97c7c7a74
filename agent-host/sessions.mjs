// The agent host's durable conversations: per canvas a list of sessions
// and the one the user works in, and per session the turns it holds, kept
// in the workspace data folder so that a restarted host and a reloaded page
// find them again.
//
// Layout under the data folder, one folder per canvas named by the first
// 24 hexadecimal digits of the SHA-256 of its id:
//   sessions/<canvas>/index.json              the list and the active session
//   sessions/<canvas>/durable/<uuid>.json     the session's descriptor
//   sessions/<canvas>/durable/<uuid>.turns.jsonl its turns, oldest first
//   sessions/<canvas>/durable/<uuid>.sqlite   its messages (records.mjs)
// Folders are 0700 and files 0600. The list and the descriptor are written
// whole by a temporary file, synced and renamed over the old one. The turns
// file is a log: each finished turn is one line {"keptAt", "turn"} added at
// its end and synced (the turn holds in "messages" what the model heard and
// said, in the store's message form, which later turns hear again), and a
// later line for the same turn id replaces the
// earlier one. A line cut short by a kill is passed over when the log is
// read, and the log is then written whole again, as it is when it holds
// twice the turns a session keeps. Sessions kept before the log hold their
// turns in "<uuid>.turns.json" ({"turns": [...]}, written whole); it is read
// when there is no log and replaced by one at the session's next turn.
// Without a data folder the sessions live in memory only.
//
// The turns log is what the host reads back; the SQLite store is written
// beside it at every turn's end, and the earlier turns a store lacks (kept
// before it existed, lost or damaged by a power cut) are put there at the
// session's first new turn in this process. The list is written again only
// when it changes (a session made, named, chosen or removed): a session's
// last change is the newest "keptAt" of its log.
//
// One store serves one process; the writes of a canvas run one after the
// other, so two turns ending together never lose one another.
import { createHash, randomUUID } from 'node:crypto';
import { mkdir, open, readFile, rename, rm } from 'node:fs/promises';
import { closeSync, fdatasync, openSync, rmSync, writeSync } from 'node:fs';
import { promisify } from 'node:util';
import { dirname, join } from 'node:path';
import { DurableStore, legacyMessages, sqlite } from './records.mjs';

export const SESSION_ID_PATTERN = /^durable:([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})$/;
export const DESCRIPTOR_VERSION = '1.0.4';
// A session keeps its newest turns; older ones leave the history and the
// model's context together.
export const MAX_TURNS_PER_SESSION = 200;
// The history answer stays well inside what the desktop reads of an
// answer (4 MiB): past this many bytes of turns the older ones are left out.
export const HISTORY_ANSWER_BUDGET = 3 * 1024 * 1024;
const TITLE_LIMIT = 40;
const DEFAULT_TITLE = '新对话';

export function isDurableSessionId(id) {
  return typeof id === 'string' && SESSION_ID_PATTERN.test(id);
}

export function newSessionId() {
  return `durable:${randomUUID().toLowerCase()}`;
}

export function canvasFolderName(zadavuId) {
  return createHash('sha256').update(zadavuId).digest('hex').slice(0, 24);
}

// A session's title: the start of its first message, on one line.
export function sessionTitle(text) {
  const line = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (!line) return DEFAULT_TITLE;
  const chars = [...line];
  return chars.length <= TITLE_LIMIT ? line : `${chars.slice(0, TITLE_LIMIT).join('')}…`;
}

export class SessionError extends Error {
  constructor(status, reason, message) {
    super(message);
    this.status = status;
    this.reason = reason;
  }
}

const datasyncFd = promisify(fdatasync);

const notFound = () => new SessionError(404, 'session_not_found', '会话不存在');

// Writes `text` through `file` (a FileHandle) and syncs its data.
async function writeSynced(file, text) {
  try {
    await file.writeFile(text);
    await file.datasync();
  } finally {
    await file.close();
  }
}

let tmpSeq = 0;
// Replaces the file at `path` with `text` whole: a kill or a power cut
// leaves the old file or the new one.
async function writeTextAtomic(path, text) {
  const tmp = `${path}.${process.pid}.${++tmpSeq}.tmp`;
  try {
    await writeSynced(await open(tmp, 'w', 0o600), text);
    await rename(tmp, path);
  } catch (err) {
    await rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
  const folder = await open(dirname(path), 'r');
  try {
    await folder.sync();
  } finally {
    await folder.close();
  }
}

const writeAtomic = (path, value) => writeTextAtomic(path, `${JSON.stringify(value)}\n`);

const logLine = (turn, keptAt) => `${JSON.stringify({ keptAt, turn })}\n`;

// A session's turns as its log holds them: the newest MAX_TURNS_PER_SESSION,
// the lines the log has, its newest "keptAt", and whether it must be
// written whole before a line is added (a line was cut short or unreadable,
// or the log is missing and the turns came from the older file).
async function readTurnsLog(path, legacyPath) {
  let text;
  try {
    text = await readFile(path, 'utf8');
  } catch (err) {
    if (err?.code !== 'ENOENT') throw err;
    const legacy = await readJSON(legacyPath);
    const turns = Array.isArray(legacy?.turns) ? legacy.turns.slice(-MAX_TURNS_PER_SESSION) : [];
    return { turns, lines: 0, keptAt: '', rewrite: true };
  }
  let turns = [];
  let lines = 0;
  let keptAt = '';
  let rewrite = text !== '' && !text.endsWith('\n');
  for (const line of text.split('\n')) {
    if (line === '') continue;
    let entry = null;
    try { entry = JSON.parse(line); } catch { entry = null; }
    if (!entry || typeof entry !== 'object' || !entry.turn || typeof entry.turn !== 'object') {
      rewrite = true;
      continue;
    }
    lines += 1;
    const turnId = entry.turn.turnId;
    if (turnId !== undefined && turns.some((t) => t.turnId === turnId)) turns = turns.filter((t) => t.turnId !== turnId);
    turns.push(entry.turn);
    if (typeof entry.keptAt === 'string' && entry.keptAt > keptAt) keptAt = entry.keptAt;
  }
  return { turns: turns.slice(-MAX_TURNS_PER_SESSION), lines, keptAt, rewrite };
}

async function readJSON(path) {
  let text;
  try {
    text = await readFile(path, 'utf8');
  } catch (err) {
    if (err?.code === 'ENOENT') return null;
    throw err;
  }
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const nowText = (clock) => new Date(clock()).toISOString();

// A kept turn's messages: those it kept itself, or, for a turn kept
// before turns kept them, what its words, answer and operations stand for.
const keptMessages = (turn) => (Array.isArray(turn?.messages) ? turn.messages : legacyMessages(turn));

export class SessionStore {
  // `dataDir` '' keeps everything in memory; `clock` gives milliseconds.
  constructor(dataDir, { clock = () => Date.now(), log = () => {} } = {}) {
    this.root = dataDir ? join(dataDir, 'sessions') : '';
    this.clock = clock;
    this.log = log;
    this.canvases = new Map();
    this.queues = new Map();
    this.folders = new Map();
  }

  // A canvas's folder, named by a digest: each turn finds it again for
  // its log and its store, so the digest is made once a canvas.
  folder(zadavuId) {
    let folder = this.folders.get(zadavuId);
    if (folder === undefined) {
      folder = join(this.root, canvasFolderName(zadavuId));
      if (this.folders.size >= 256) this.folders.clear();
      this.folders.set(zadavuId, folder);
    }
    return folder;
  }

  // Runs `fn` after the canvas's earlier writes.
  serial(zadavuId, fn) {
    const before = this.queues.get(zadavuId) ?? Promise.resolve();
    const run = before.then(fn, fn);
    const settled = run.catch(() => {});
    this.queues.set(zadavuId, settled);
    settled.then(() => { if (this.queues.get(zadavuId) === settled) this.queues.delete(zadavuId); });
    return run;
  }

  // The canvas's state, read from disk once. A list that cannot be read
  // counts as none; the sessions' own files stay for a later look.
  async canvas(zadavuId) {
    let state = this.canvases.get(zadavuId);
    if (state) return state;
    state = { zadavuId, activeSessionId: '', sessions: new Map() };
    if (this.root) {
      const index = await readJSON(join(this.folder(zadavuId), 'index.json')).catch((err) => {
        this.log(`agent-host: session list of a canvas unreadable: ${err.message}`);
        return null;
      });
      if (index && index.zadavuId === zadavuId && Array.isArray(index.sessions)) {
        for (const s of index.sessions) {
          if (!isDurableSessionId(s?.sessionId)) continue;
          const log = await readTurnsLog(this.turnsPath(zadavuId, s.sessionId), this.legacyTurnsPath(zadavuId, s.sessionId))
            .catch((err) => {
              this.log(`agent-host: turns of a session unreadable: ${err.message}`);
              return { turns: [], lines: 0, keptAt: '', rewrite: true };
            });
          const updatedAt = String(s.updatedAt ?? '');
          state.sessions.set(s.sessionId, {
            sessionId: s.sessionId,
            title: typeof s.title === 'string' ? s.title : DEFAULT_TITLE,
            createdAt: String(s.createdAt ?? ''),
            updatedAt: log.keptAt > updatedAt ? log.keptAt : updatedAt,
            turns: log.turns,
            log: { lines: log.lines, rewrite: log.rewrite },
          });
        }
        if (state.sessions.has(index.activeSessionId)) state.activeSessionId = index.activeSessionId;
      }
    }
    // Another call may have read it meanwhile; the first one wins.
    const raced = this.canvases.get(zadavuId);
    if (raced) return raced;
    this.canvases.set(zadavuId, state);
    return state;
  }

  descriptorPath(zadavuId, sessionId) {
    return join(this.folder(zadavuId), 'durable', `${SESSION_ID_PATTERN.exec(sessionId)[1]}.json`);
  }

  storePath(zadavuId, sessionId) {
    return join(this.folder(zadavuId), 'durable', `${SESSION_ID_PATTERN.exec(sessionId)[1]}.sqlite`);
  }

  // Puts a finished turn's messages in the session's SQLite store. When
  // this process first opens the store, the session's earlier turns that it
  // lacks go first: those kept before the store existed, and those whose
  // unsynced commits a power cut lost.
  keepNative(zadavuId, sessionId, earlier, record, native) {
    const Database = this.root ? sqlite(this.log) : null;
    if (!Database) return;
    const path = this.storePath(zadavuId, sessionId);
    const durable = new DurableStore(path, Database);
    // Each message names its turn, so that a support bundle puts it under
    // the desktop's turn without reading the whole entry again.
    const entry = (t, messages) => {
      const turnId = String(t.turnId ?? '');
      return { turnId, requestId: String(t.requestId ?? ''), model: messages.map((m) => ({ ...m, turnId })) };
    };
    const put = () => {
      if (!DurableStore.isOpen(path)) {
        const held = durable.turnIds();
        for (const t of earlier) {
          const turnId = String(t.turnId ?? '');
          if (turnId !== record.turnId && !held.has(turnId)) durable.put(turnId, entry(t, keptMessages(t)), MAX_TURNS_PER_SESSION);
        }
      }
      durable.put(String(record.turnId ?? ''), entry(record, native ?? keptMessages(record)), MAX_TURNS_PER_SESSION);
    };
    try {
      put();
    } catch (err) {
      if (!DurableStore.damaged(err)) {
        this.log(`agent-host: session store not written: ${err.message}`);
        return;
      }
      // A store a power cut left damaged is made again from the session's
      // turns, as a session kept before the store existed gets one.
      this.log(`agent-host: session store damaged, made again from its turns: ${err.message}`);
      try {
        DurableStore.forget(path);
        rmSync(path, { force: true });
        rmSync(`${path}-journal`, { force: true });
        put();
      } catch (again) {
        this.log(`agent-host: session store not written: ${again.message}`);
      }
    }
  }

  turnsPath(zadavuId, sessionId) {
    return join(this.folder(zadavuId), 'durable', `${SESSION_ID_PATTERN.exec(sessionId)[1]}.turns.jsonl`);
  }

  legacyTurnsPath(zadavuId, sessionId) {
    return join(this.folder(zadavuId), 'durable', `${SESSION_ID_PATTERN.exec(sessionId)[1]}.turns.json`);
  }

  // Keeps `turns` (with `record` last, just added) in the session's log:
  // one line added, or the log written whole when it must be or has grown
  // to twice what a session keeps. The older file goes once the log holds
  // its turns.
  async keepTurns(zadavuId, session, turns, record, keptAt) {
    const path = this.turnsPath(zadavuId, session.sessionId);
    const log = session.log ?? { lines: 0, rewrite: true };
    if (log.rewrite || log.lines + 1 > 2 * MAX_TURNS_PER_SESSION) {
      const text = turns.map((t) => logLine(t, t === record ? keptAt : String(t.endedAt ?? ''))).join('');
      await writeTextAtomic(path, text);
      session.log = { lines: turns.length, rewrite: false };
      // Left behind, the older file is never read again while the log is there.
      await rm(this.legacyTurnsPath(zadavuId, session.sessionId), { force: true }).catch(() => {});
      return;
    }
    // The line is written at once on this thread (a few hundred bytes into
    // the system's cache) and only its sync waits on a worker thread, so
    // that the session's SQLite commit runs beside the sync.
    let fd = null;
    try {
      fd = openSync(path, 'a', 0o600);
      const bytes = Buffer.from(logLine(record, keptAt));
      let done = 0;
      while (done < bytes.length) done += writeSync(fd, bytes, done, bytes.length - done);
      await datasyncFd(fd);
    } catch (err) {
      // Part of the line may be in the file: the log is written whole next.
      log.rewrite = true;
      throw err;
    } finally {
      if (fd !== null) closeSync(fd);
    }
    log.lines += 1;
  }

  async saveIndex(state) {
    if (!this.root) return;
    await mkdir(join(this.folder(state.zadavuId), 'durable'), { recursive: true, mode: 0o700 });
    await writeAtomic(join(this.folder(state.zadavuId), 'index.json'), {
      zadavuId: state.zadavuId,
      activeSessionId: state.activeSessionId,
      sessions: [...state.sessions.values()].map(({ sessionId, title, createdAt, updatedAt }) => ({ sessionId, title, createdAt, updatedAt })),
    });
  }

  static summary(s) {
    return { sessionId: s.sessionId, title: s.title, createdAt: s.createdAt, updatedAt: s.updatedAt, turnCount: s.turns.length };
  }

  // Newest first.
  async list(zadavuId) {
    const state = await this.canvas(zadavuId);
    const sessions = [...state.sessions.values()]
      .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))
      .map(SessionStore.summary);
    return { zadavuId, sessions, activeSessionId: state.activeSessionId };
  }

  // A new session, made the active one.
  create(zadavuId) {
    return this.serial(zadavuId, async () => {
      const state = await this.canvas(zadavuId);
      const at = nowText(this.clock);
      const session = { sessionId: newSessionId(), title: DEFAULT_TITLE, createdAt: at, updatedAt: at, turns: [] };
      if (this.root) {
        await mkdir(join(this.folder(zadavuId), 'durable'), { recursive: true, mode: 0o700 });
        await writeAtomic(this.descriptorPath(zadavuId, session.sessionId),
          { zadavuId, sessionId: session.sessionId, version: DESCRIPTOR_VERSION });
        await writeTextAtomic(this.turnsPath(zadavuId, session.sessionId), '');
        session.log = { lines: 0, rewrite: false };
      }
      const previous = state.activeSessionId;
      state.sessions.set(session.sessionId, session);
      state.activeSessionId = session.sessionId;
      try {
        await this.saveIndex(state);
      } catch (err) {
        state.sessions.delete(session.sessionId);
        state.activeSessionId = previous;
        throw err;
      }
      return SessionStore.summary(session);
    });
  }

  activate(zadavuId, sessionId) {
    return this.serial(zadavuId, async () => {
      const state = await this.canvas(zadavuId);
      if (!state.sessions.has(sessionId)) throw notFound();
      if (state.activeSessionId === sessionId) return;
      const previous = state.activeSessionId;
      state.activeSessionId = sessionId;
      try {
        await this.saveIndex(state);
      } catch (err) {
        state.activeSessionId = previous;
        throw err;
      }
    });
  }

  // Removes a session and its files; the newest remaining one becomes
  // active when it was. False when there was no such session.
  remove(zadavuId, sessionId) {
    return this.serial(zadavuId, async () => {
      const state = await this.canvas(zadavuId);
      const session = state.sessions.get(sessionId);
      if (!session) return false;
      state.sessions.delete(sessionId);
      if (state.activeSessionId === sessionId) {
        const newest = [...state.sessions.values()].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : -1))[0];
        state.activeSessionId = newest?.sessionId ?? '';
      }
      await this.saveIndex(state);
      if (this.root) {
        await rm(this.turnsPath(zadavuId, sessionId), { force: true });
        await rm(this.legacyTurnsPath(zadavuId, sessionId), { force: true });
        DurableStore.forget(this.storePath(zadavuId, sessionId));
        await rm(this.storePath(zadavuId, sessionId), { force: true });
        await rm(`${this.storePath(zadavuId, sessionId)}-journal`, { force: true });
        await rm(this.descriptorPath(zadavuId, sessionId), { force: true });
      }
      return true;
    });
  }

  // The session a turn runs in: the one named, else the active one, else
  // a new one. A named session that does not exist is refused.
  async sessionForTurn(zadavuId, sessionId) {
    const state = await this.canvas(zadavuId);
    if (sessionId) {
      if (!state.sessions.has(sessionId)) throw notFound();
      return sessionId;
    }
    if (state.activeSessionId) return state.activeSessionId;
    return (await this.create(zadavuId)).sessionId;
  }

  // The session's turns, oldest first; null when there is no such session.
  async turns(zadavuId, sessionId) {
    const state = await this.canvas(zadavuId);
    return state.sessions.get(sessionId)?.turns ?? null;
  }

  async activeSession(zadavuId) {
    return (await this.canvas(zadavuId)).activeSessionId;
  }

  // Keeps a finished turn at the end of its session (a turn of the same id
  // is replaced). The first turn names the session.
  appendTurn(zadavuId, sessionId, record, native = null) {
    return this.serial(zadavuId, async () => {
      const state = await this.canvas(zadavuId);
      const session = state.sessions.get(sessionId);
      if (!session) throw notFound();
      const turns = session.turns.filter((t) => t.turnId !== record.turnId);
      turns.push(record);
      while (turns.length > MAX_TURNS_PER_SESSION) turns.shift();
      const titled = session.turns.length === 0 && session.title === DEFAULT_TITLE;
      const keptAt = nowText(this.clock);
      if (this.root) {
        // The log's line is synced on the file system's threads while the
        // SQLite store commits on this one.
        const kept = this.keepTurns(zadavuId, session, turns, record, keptAt);
        this.keepNative(zadavuId, sessionId, session.turns, record, native);
        await kept;
      }
      session.turns = turns;
      session.updatedAt = keptAt;
      if (titled) {
        session.title = sessionTitle(record.userText);
        await this.saveIndex(state);
      }
    });
  }
}

// The newest turns whose JSON fits `budget` bytes, oldest first, and how
// many older ones were left out.
export function newestTurnsWithin(turns, budget = HISTORY_ANSWER_BUDGET) {
  const kept = [];
  let left = budget;
  for (let i = turns.length - 1; i >= 0; i--) {
    const size = Buffer.byteLength(JSON.stringify(turns[i])) + 1;
    if (size > left) return { turns: kept, omitted: i + 1 };
    left -= size;
    kept.unshift(turns[i]);
  }
  return { turns: kept, omitted: 0 };
}

// An estimate of the tokens a text takes: a quarter per ASCII character
// (about a word piece of English) and one per other character (CJK text
// is about one token a character), plus a few for the message frame.
export function estimateTokens(text) {
  // Counted over UTF-16 units rather than through the string's iterator,
  // which costs a turn more than the counting: a pair of surrogates is one
  // character, a lone one counts as one too.
  const s = String(text ?? '');
  let ascii = 0;
  let other = 0;
  for (let i = 0; i < s.length; i++) {
    const unit = s.charCodeAt(i);
    if (unit < 128) {
      ascii++;
    } else {
      other++;
      if (unit >= 0xd800 && unit <= 0xdbff) {
        const next = s.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) i++;
      }
    }
  }
  return Math.ceil(ascii * 0.25 + other) + 4;
}

// The context window assumed when the provider names none, and the part
// of any window held back for the answer when no output limit is known.
export const DEFAULT_CONTEXT_WINDOW = 32768;
export const DEFAULT_ANSWER_RESERVE = 4096;

// What a turn kept before its messages were kept tells the model in a
// later turn: the user's words and the assistant's answer (or, without
// one, what it did).
export function turnMessages(turn) {
  const user = String(turn?.userText ?? '').trim();
  if (!user) return [];
  let answer = String(turn.text ?? '').trim();
  if (!answer) {
    const ops = (Array.isArray(turn.operations) ? turn.operations : []).map((o) => o?.name).filter(Boolean);
    if (ops.length > 0) answer = `（这一轮调用了：${ops.join('、')}）`;
    else if (turn.error) answer = `（这一轮没有完成：${turn.error}）`;
  }
  return answer ? [{ role: 'user', content: user }, { role: 'assistant', content: answer }] : [{ role: 'user', content: user }];
}

// What stands first in a history whose oldest turn lost its beginning to
// the window: every kind wants the user to speak first, and the model
// learns why the turn starts halfway.
export const HISTORY_CUT_NOTE = '（更早的对话超出了上下文窗口，已省略）';
const CUT_NOTE_COST = estimateTokens(HISTORY_CUT_NOTE);

// A piece of a kept turn that goes into a later turn's history whole or
// not at all: {user (it opens with the user's words), calls (it holds tool
// calls), ids (how many call ids it takes), cost (tokens), render (gives
// its messages, naming its calls by `next`)}.
const wordsUnit = (messages, user) => ({
  user, calls: false, ids: 0, cost: messages.reduce((sum, m) => sum + estimateTokens(m.content), 0), render: () => messages.map((m) => ({ ...m })),
});

// One answer of the model with the calls it made, each with its result, in
// the form every kind's request is made from. A call's id is given afresh
// when the history is laid out: ids of different turns and models may
// repeat or hold characters a kind refuses.
function answerUnit(content, pairs) {
  let cost = content ? estimateTokens(content) : 0;
  for (const { call, result } of pairs) cost += estimateTokens(call.name + call.arguments) + estimateTokens(result.content);
  return {
    user: false,
    calls: true,
    ids: pairs.length,
    cost,
    render: (next) => {
      const ids = pairs.map(() => next());
      const calls = pairs.map(({ call }, i) => ({
        id: ids[i], name: call.name, arguments: call.arguments,
        ...(call.signature ? { signature: call.signature } : {}), ...(call.given ? { given: true } : {}),
      }));
      return [
        { role: 'assistant', content, calls },
        ...pairs.map(({ call, result }, i) => ({
          role: 'tool', callId: ids[i], givenId: call.given, name: call.name, content: result.content,
          ...(result.isError ? { isError: true } : {}),
        })),
      ];
    },
  };
}

const textOf = (v) => (typeof v === 'string' ? v : '');

// A kept turn's pieces, oldest first, from the messages it kept (its
// words, the model's answers with their tool calls, the tools' results).
// A call whose result was never kept (the turn stopped while it ran) is
// left out with it; a turn of words only is one piece, so a question is
// never parted from its answer. A turn that failed says so at its end.
function heardUnits(turn) {
  const kept = turn.messages;
  const units = [];
  for (let i = 0; i < kept.length; i++) {
    const m = kept[i];
    if (m?.role === 'user') {
      const words = textOf(m.content).trim();
      if (words) units.push(wordsUnit([{ role: 'user', content: words }], true));
      continue;
    }
    if (m?.role !== 'assistant') continue;
    const content = textOf(m.content);
    const pairs = [];
    const taken = new Set();
    for (const c of Array.isArray(m.toolCalls) ? m.toolCalls : []) {
      if (!textOf(c?.name)) continue;
      for (let j = i + 1; j < kept.length && kept[j]?.role !== 'assistant'; j++) {
        const r = kept[j];
        if (r?.role !== 'toolResult' || taken.has(j) || r.toolCallId !== c.id) continue;
        taken.add(j);
        pairs.push({
          call: { name: c.name, arguments: textOf(c.arguments) || '{}', signature: textOf(c.signature), given: c.given === true },
          result: { content: textOf(r.content), isError: r.isError === true },
        });
        break;
      }
    }
    if (pairs.length > 0) units.push(answerUnit(content, pairs));
    else if (content.trim()) units.push(wordsUnit([{ role: 'assistant', content }], false));
  }
  if (units.length === 0 || !units[0].user) return [];
  if (turn.error) units.push(wordsUnit([{ role: 'assistant', content: `（这一轮没有完成：${turn.error}）` }], false));
  if (units.some((u) => u.calls)) return units;
  return [wordsUnit(units.flatMap((u) => u.render()), true)];
}

// A kept turn's pieces, worked out once: a finished turn does not change,
// and each turn of its session reads it again.
const pieces = new WeakMap();
function turnUnits(turn) {
  if (turn === null || typeof turn !== 'object') return [];
  let known = pieces.get(turn);
  if (!known) {
    if (Array.isArray(turn.messages)) {
      known = heardUnits(turn);
    } else {
      const messages = turnMessages(turn);
      known = messages.length > 0 ? [wordsUnit(messages, true)] : [];
    }
    pieces.set(turn, known);
  }
  return known;
}

// A piece's messages as the history lays them out, the calls of the turn
// at place `turn` named past_<turn>_<n>, n counted over the turn's pieces.
// A call is named by its turn's place in the session, not in the window,
// so a piece is laid out as the same frozen objects while its turn keeps
// its place (a window that moves past older turns, or a session that lets
// its oldest turn go, leaves it as it was), and a request's JSON of them
// can be kept with them (`Object.isFrozen`).
const laid = new WeakMap();
const freeze = (m) => {
  for (const c of Array.isArray(m.calls) ? m.calls : []) Object.freeze(c);
  if (Array.isArray(m.calls)) Object.freeze(m.calls);
  return Object.freeze(m);
};
function laidOut({ unit, turn, units }) {
  const before = laid.get(unit);
  if (before && before.turn === turn) return before.messages;
  let n = 0;
  for (const u of units) {
    if (u === unit) break;
    n += u.ids;
  }
  const messages = unit.render(() => `past_${turn}_${++n}`).map(freeze);
  laid.set(unit, { turn, messages });
  return messages;
}

// The earlier turns that fit the window beside `used` tokens (the system
// prompt, the tools and the new message), as the model heard them: its
// tool calls, each with its result, and its answers. The window less the
// answer's reserve is the budget; the oldest pieces go first, a call never
// without its result, and the first piece that does not fit ends the
// history, so the model sees no gap. A turn cut inside is opened by
// HISTORY_CUT_NOTE.
//
// A history that held all of its session's turns is kept by its oldest
// turns (the first KEPT_BY of them): the next turn's history is the same
// with the newest turns' pieces after it, and, once the session lets its
// oldest turns go, without the messages of those, while all of it still
// fits. Each kept history says where each turn's messages and cost end.
// It keeps its messages in a list of its own, not the frozen one it gave:
// V8 copies a frozen array element by element, forty times slower, and
// the next turn copies the kept list.
const wholeHistories = new WeakMap();
const KEPT_BY = 4;

// The places of a session's turns, from 1, each kept with its turn from the
// first history that held it: a turn keeps its place when older turns are
// let go, and a turn the host has not seen comes after the one before it.
// Turns whose kept places do not rise through the list (not a session's
// turns in their order) are placed by their index, and nothing is kept.
const turnPlaces = new WeakMap();
function placesOf(turns) {
  const places = new Array(turns.length);
  // The turns placed here for the first time, kept once the list is known
  // to rise.
  const placed = [];
  let last = 0;
  for (let i = 0; i < turns.length; i++) {
    const t = turns[i];
    const known = t !== null && typeof t === 'object' ? turnPlaces.get(t) : undefined;
    if (known !== undefined && known <= last) return turns.map((_, j) => j + 1);
    places[i] = last = known ?? last + 1;
    if (known === undefined && t !== null && typeof t === 'object') placed.push(i);
  }
  for (const i of placed) turnPlaces.set(turns[i], places[i]);
  return places;
}

// The kept whole history that `turns` carries on: the same window, and the
// turns it held, less up to KEPT_BY - 1 of its oldest, begin `turns` at
// the same places. Gives it with how many of its oldest turns are gone.
function wholeBefore(turns, places, window, reserve) {
  const first = turns[0];
  const before = first !== null && typeof first === 'object' ? wholeHistories.get(first) : undefined;
  if (!before || before.window !== window || before.reserve !== reserve) return null;
  const gone = before.turns.indexOf(first);
  if (gone < 0 || gone >= KEPT_BY || before.turns.length - gone > turns.length) return null;
  for (let i = gone; i < before.turns.length; i++) {
    if (before.turns[i] !== turns[i - gone] || before.places[i] !== places[i - gone]) return null;
  }
  return { before, gone };
}

// Lays out `entries`, in order, each {unit, turn (its turn's place),
// units (its turn's pieces), index (its turn's index)}, for the turns from
// index `from` to `to` after `count` messages and `cost` tokens: the
// messages, and where each turn's messages and cost end (a turn without
// pieces ends where the one before it did).
function layOutTurns(entries, from, to, count = 0, cost = 0) {
  const messages = [];
  const ends = [];
  const costs = [];
  let at = 0;
  for (let i = from; i < to; i++) {
    for (; at < entries.length && entries[at].index === i; at++) {
      messages.push(...laidOut(entries[at]));
      cost += entries[at].unit.cost;
    }
    ends.push(count + messages.length);
    costs.push(cost);
  }
  return { messages, ends, costs };
}

function keepWhole(record) {
  for (const t of record.turns.slice(0, KEPT_BY)) {
    if (t !== null && typeof t === 'object') wholeHistories.set(t, record);
  }
}

// The part of a window held back for the answer: the output limit when
// one is known, else a quarter of the window, at most
// DEFAULT_ANSWER_RESERVE.
export function answerReserve(contextWindow = 0, maxTokens = 0) {
  const window = contextWindow > 0 ? contextWindow : DEFAULT_CONTEXT_WINDOW;
  return maxTokens > 0 ? maxTokens : Math.min(DEFAULT_ANSWER_RESERVE, Math.floor(window / 4));
}

// The estimated tokens of a history historyWithin gave, so a turn counts
// its request without going over its messages again.
const historyCosts = new WeakMap();
export function historyCost(messages) {
  return historyCosts.get(messages) ?? 0;
}
const costed = (messages, cost) => {
  historyCosts.set(messages, cost);
  return messages;
};

export function historyWithin(turns, { contextWindow = 0, maxTokens = 0, used = 0 } = {}) {
  const window = contextWindow > 0 ? contextWindow : DEFAULT_CONTEXT_WINDOW;
  const reserve = answerReserve(contextWindow, maxTokens);
  let budget = window - reserve - used;
  const allowed = budget;
  const places = placesOf(turns);
  const found = turns.length > 0 ? wholeBefore(turns, places, window, reserve) : null;
  if (found) {
    const { before, gone } = found;
    const droppedMessages = gone > 0 ? before.ends[gone - 1] : 0;
    const droppedCost = gone > 0 ? before.costs[gone - 1] : 0;
    let cost = before.cost - droppedCost;
    const from = before.turns.length - gone;
    const added = [];
    for (let i = from; i < turns.length && cost <= budget; i++) {
      const units = turnUnits(turns[i]);
      for (const unit of units) {
        cost += unit.cost;
        added.push({ unit, turn: places[i], units, index: i });
      }
    }
    if (cost <= budget) {
      const kept = gone > 0 ? before.messages.slice(droppedMessages) : before.messages;
      const laid = layOutTurns(added, from, turns.length, kept.length, before.cost - droppedCost);
      const messages = kept.concat(laid.messages);
      const shifted = (list, by) => (by === 0 ? list.slice(gone) : list.slice(gone).map((n) => n - by));
      const ends = shifted(before.ends, droppedMessages).concat(laid.ends);
      const costs = shifted(before.costs, droppedCost).concat(laid.costs);
      keepWhole({ window, reserve, turns: turns.slice(), places, cost, messages, ends, costs });
      return costed(Object.freeze(messages.slice()), cost);
    }
  }
  // From the newest piece back; `kept` is reversed at the end.
  const kept = [];
  let whole = true;
  let cost = 0;
  walk: for (let i = turns.length - 1; i >= 0; i--) {
    if (budget <= 0) {
      whole = false;
      break;
    }
    const units = turnUnits(turns[i]);
    for (let j = units.length - 1; j >= 0; j--) {
      if (units[j].cost > budget) {
        whole = false;
        break walk;
      }
      budget -= units[j].cost;
      cost += units[j].cost;
      kept.push({ unit: units[j], turn: places[i], units, index: i });
    }
  }
  kept.reverse();
  while (kept.length > 0 && !kept[0].unit.user && budget < CUT_NOTE_COST) {
    whole = false;
    budget += kept.shift().unit.cost;
  }
  const laid = layOutTurns(kept, 0, turns.length);
  const { messages } = laid;
  let spent = allowed - budget;
  if (kept.length > 0 && !kept[0].unit.user) {
    whole = false;
    messages.unshift({ role: 'user', content: HISTORY_CUT_NOTE });
    spent += CUT_NOTE_COST;
  }
  if (whole && turns.length > 0) {
    keepWhole({ window, reserve, turns: turns.slice(), places, cost, messages, ends: laid.ends, costs: laid.costs });
  }
  return costed(Object.freeze(messages.slice()), spent);
}

// A history made plain for a request that carries no tools, which no kind
// takes tool calls or results in: each call and its result become words
// of the model, one message of them between two of the user.
export function plainHistory(messages) {
  const out = [];
  const say = (words) => {
    const last = out.at(-1);
    if (last?.role === 'assistant') last.content = last.content ? `${last.content}\n${words}` : words;
    else out.push({ role: 'assistant', content: words });
  };
  for (const m of messages) {
    if (m.role === 'tool') {
      say(`（${m.name} 的结果${m.isError ? '（失败）' : ''}：${m.content}）`);
    } else if (m.role === 'assistant') {
      const calls = Array.isArray(m.calls) ? m.calls : [];
      const words = [m.content, ...calls.map((c) => `（调用了工具 ${c.name}，参数：${c.arguments || '{}'}）`)].filter(Boolean);
      if (words.length > 0) say(words.join('\n'));
    } else {
      out.push({ role: m.role, content: m.content });
    }
  }
  return out;
}

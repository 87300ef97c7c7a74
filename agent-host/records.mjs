// What the agent host keeps of its work for a support bundle, beside the
// conversations themselves (sessions.mjs), in the workspace data folder:
//
//   agent-requests.jsonl        one line per model request sent
//   agent-model-outcomes.jsonl  one line per model request ended
//   sessions/<canvas>/durable/<uuid>.sqlite  the session's messages
//
// The ledgers hold identifiers, the model name, a status, a reason word and
// a duration, never words of the conversation or a key. A ledger past
// LEDGER_ROTATE_BYTES moves to ".1" (".1" to ".2", ".2" to ".3", the oldest
// dropped), so the program reads at most four files of under 1 MiB each.
//
// The session store is SQLite: `durable_schema` (its version in the row
// with singleton 1) and `entries`, one row per finished turn in the order
// the turns ended (`commit_seq`), whose `record` is JSON {"turnId",
// "requestId", "model": [messages]}. A message is {"role" ("user",
// "assistant" or "toolResult"), "timestamp" (ms since 1970), "turnId" (the
// entry's, the desktop's id of the turn), "content"} and,
// for an answer of the model, "model", "stopReason" ("stop", "toolUse",
// "error" or "aborted"), "durationMs" and "toolCalls" ([{"id", "name",
// "arguments"} and Gemini's "signature" and "given"]); for a tool's answer
// "toolName", "toolCallId", "isError" and "errorMessage" (the reason word of
// a refusal), its "content" the result as the model heard it. A result
// past 16 KiB is kept cut and arguments past it are replaced by a note
// (server.mjs, `keptText` and `keptCall`). SQLite comes from the
// better-sqlite3 package installed beside the host; without it the store is
// not written and the rest goes on.
import { closeSync, fstatSync, openSync, renameSync, rmSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

export const REQUEST_LEDGER = 'agent-requests.jsonl';
export const OUTCOME_LEDGER = 'agent-model-outcomes.jsonl';
export const LEDGER_ROTATE_BYTES = 512 * 1024;
export const DURABLE_SCHEMA_VERSION = 1;
const LEDGER_KEEP = 3;
const FIELD_LIMIT = 256;

// The reasons an outcome line may carry; the program keeps only these.
const HTTP_REASONS = new Set([200, 400, 401, 402, 403, 404, 408, 413, 422, 429, 500, 502, 503, 504]);
export function outcomeReason({ status = 0, aborted = false, network = false, failed = false } = {}) {
  if (aborted) return 'aborted';
  if (network) return 'network_error';
  if (status > 0 && status !== 200) {
    if (HTTP_REASONS.has(status)) return `http_${status}`;
    return status >= 500 ? 'http_5xx' : 'http_4xx';
  }
  if (failed) return 'model_error';
  return 'http_200';
}

const field = (v) => String(v ?? '').slice(0, FIELD_LIMIT);

// One append-only ledger file with its rotations. A line is one write(2)
// to the file this process keeps open, made at once on this thread: the
// bytes are then the system's, which keeps them through a kill of the
// process, and a line of a few hundred bytes costs less written here than
// handed to a worker thread and waited for. The ledgers are evidence, not
// the conversation, so they are not synced; the file's size is known here
// after the first line, so rotating needs no look at the disk.
export class Ledger {
  constructor(dataDir, name, { rotateBytes = LEDGER_ROTATE_BYTES, log = () => {} } = {}) {
    this.path = dataDir ? join(dataDir, name) : '';
    this.rotateBytes = rotateBytes;
    this.log = log;
    // Settled: every line is written before append returns.
    this.queue = Promise.resolve();
    this.fd = null;
    this.size = 0;
  }

  append(line) {
    if (!this.path) return this.queue;
    try {
      this.write(`${JSON.stringify(line)}\n`);
    } catch (err) {
      // A file that failed is opened afresh for the next line.
      this.close();
      this.log(`agent-host: ledger not written: ${err.message}`);
    }
    return this.queue;
  }

  close() {
    if (this.fd !== null) {
      try { closeSync(this.fd); } catch { /* already closed */ }
    }
    this.fd = null;
  }

  write(text) {
    const bytes = Buffer.from(text);
    if (this.fd === null) {
      this.fd = openSync(this.path, 'a', 0o600);
      this.size = fstatSync(this.fd).size;
    }
    if (this.size > 0 && this.size + bytes.length > this.rotateBytes) {
      this.close();
      rmSync(`${this.path}.${LEDGER_KEEP}`, { force: true });
      for (let i = LEDGER_KEEP - 1; i >= 1; i--) {
        try {
          renameSync(`${this.path}.${i}`, `${this.path}.${i + 1}`);
        } catch (err) {
          if (err.code !== 'ENOENT') throw err;
        }
      }
      renameSync(this.path, `${this.path}.1`);
      this.fd = openSync(this.path, 'a', 0o600);
      this.size = 0;
    }
    let done = 0;
    while (done < bytes.length) done += writeSync(this.fd, bytes, done, bytes.length - done);
    this.size += bytes.length;
  }
}

// The two ledgers of the model requests.
export class ModelLedgers {
  constructor(dataDir, options = {}) {
    this.requests = new Ledger(dataDir, REQUEST_LEDGER, options);
    this.outcomes = new Ledger(dataDir, OUTCOME_LEDGER, options);
    this.seq = 0;
  }

  // A request about to be sent; gives its id for the outcome.
  dispatched(turn, model) {
    const id = `${field(turn.turnId)}-${++this.seq}-${Date.now().toString(36)}`;
    this.requests.append({ id, at: new Date().toISOString(), ...identity(turn), model: field(model) });
    return id;
  }

  ended(id, turn, model, { status, reason, durationMs }) {
    return this.outcomes.append({
      id, at: new Date().toISOString(), ...identity(turn), model: field(model),
      status, reason, durationMs: Math.max(0, Math.round(durationMs)),
    });
  }

  flush() {
    return Promise.all([this.requests.queue, this.outcomes.queue]);
  }
}

const identity = (turn) => ({
  turnId: field(turn.turnId), zadavuId: field(turn.zadavuId), sessionId: field(turn.sessionId), requestId: field(turn.requestId),
});

let sqliteModule;
// The SQLite binding, or null when it is not installed or does not load.
export function sqlite(log = () => {}) {
  if (sqliteModule !== undefined) return sqliteModule;
  try {
    sqliteModule = createRequire(import.meta.url)('better-sqlite3');
  } catch (err) {
    log(`agent-host: sessions kept without their SQLite store: ${err.message.split('\n')[0]}`);
    sqliteModule = null;
  }
  return sqliteModule;
}

// The open connections of this process, by store path, each with its
// statement of one turn's entry: an entry is then one transaction, not an
// open, a schema check and its statements made again as well.
const connections = new Map();

// The SQLite store of one session at `path` (".sqlite"). Rollback journal
// (the program reads the store read-only, which a write-ahead log would not
// allow without its shared memory file), kept after a commit with its
// header zeroed: a reader takes a zeroed journal as no journal at all, as
// it takes an empty one, and zeroing a few bytes costs a turn less than
// cutting the file to nothing and growing it again. Replacing a turn's
// entry finds it by its id through an index rather than by reading every
// entry. A commit is handed to the system unsynced: the
// session's turns log, synced at each turn, is the record the host reads
// back, and the store is made from the same turn. A kill of the process
// keeps every commit whole (the system holds the written bytes, and a
// journal a kill leaves is rolled back at the next open); a power cut may
// leave the store damaged, and the session then makes it again from its
// turns (`DurableStore.damaged`), as it puts back the turns whose commits
// the cut lost.
export class DurableStore {
  constructor(path, Database) {
    this.path = path;
    this.Database = Database;
  }

  // Whether `err` says the store's file is not a whole SQLite database.
  static damaged(err) {
    return err?.code === 'SQLITE_CORRUPT' || err?.code === 'SQLITE_NOTADB';
  }

  // Closes the connection of a store about to be removed.
  static forget(path) {
    connections.get(path)?.db.close();
    connections.delete(path);
  }

  // Whether this process holds the store at `path` open.
  static isOpen(path) {
    return connections.get(path)?.db.open === true;
  }

  open() {
    const open = connections.get(this.path);
    if (open?.db.open) return open;
    // Owner-only from its first byte; SQLite gives its journal the same mode.
    try { closeSync(openSync(this.path, 'wx', 0o600)); } catch (err) { if (err.code !== 'EEXIST') throw err; }
    const db = new this.Database(this.path);
    db.pragma('journal_mode = PERSIST');
    db.pragma('synchronous = OFF');
    db.exec(`CREATE TABLE IF NOT EXISTS durable_schema (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), version INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY AUTOINCREMENT, commit_seq INTEGER NOT NULL, turn_id TEXT NOT NULL, record TEXT NOT NULL);
      CREATE INDEX IF NOT EXISTS entries_commit ON entries (commit_seq);
      CREATE INDEX IF NOT EXISTS entries_turn ON entries (turn_id);`);
    db.prepare('INSERT OR IGNORE INTO durable_schema (singleton, version) VALUES (1, ?)').run(DURABLE_SCHEMA_VERSION);
    const drop = db.prepare('DELETE FROM entries WHERE turn_id = ?');
    const next = db.prepare('SELECT COALESCE(MAX(commit_seq), 0) + 1 AS n FROM entries');
    const insert = db.prepare('INSERT INTO entries (commit_seq, turn_id, record) VALUES (?, ?, ?)');
    const trim = db.prepare('DELETE FROM entries WHERE commit_seq <= (SELECT MAX(commit_seq) FROM entries) - ?');
    const put = db.transaction((turnId, text, keep) => {
      drop.run(turnId);
      insert.run(next.get().n, turnId, text);
      trim.run(keep);
    });
    const held = { db, put, turnIds: db.prepare('SELECT turn_id FROM entries') };
    connections.set(this.path, held);
    return held;
  }

  // The turn ids the store holds entries of.
  turnIds() {
    try {
      return new Set(this.open().turnIds.pluck().all());
    } catch (err) {
      DurableStore.forget(this.path);
      throw err;
    }
  }

  // Adds or replaces the entry of a turn and keeps the newest `keep`.
  put(turnId, record, keep) {
    try {
      this.open().put(turnId, JSON.stringify(record), keep);
    } catch (err) {
      // A store that failed is opened afresh next time.
      DurableStore.forget(this.path);
      throw err;
    }
  }
}

// The messages a turn that was kept before the store existed stands for:
// the user's words, the answer and the operations it ran.
export function legacyMessages(turn) {
  const at = Date.parse(turn?.endedAt ?? turn?.startedAt ?? '') || 0;
  const out = [];
  if (turn?.userText) out.push({ role: 'user', timestamp: at, content: String(turn.userText) });
  for (const op of Array.isArray(turn?.operations) ? turn.operations : []) {
    out.push({ role: 'toolResult', timestamp: at, toolName: String(op.name ?? ''), toolCallId: String(op.callId ?? ''), isError: op.ok === false });
  }
  if (turn?.text) out.push({ role: 'assistant', timestamp: at, content: String(turn.text), stopReason: 'stop' });
  return out;
}

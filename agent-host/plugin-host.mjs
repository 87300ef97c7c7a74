// The plug-in host: runs exported functions of plug-in modules for the
// program, one JSON object per line on standard input and output.
//
//   {"id":1,"method":"call","params":{"args":{},"fn":"models","module":"/abs/x.mjs","rev":[1700000000,5,120]}}
//   {"id":2,"method":"abort","params":{"id":1}}
//
// Calls run concurrently. Each gets an AbortSignal as its second argument;
// an abort settles the call under its own id and answers under the abort's
// id. An abort that arrives before its call leaves a tombstone, so the call
// never starts (a paid submission must not begin after its abort). Modules
// are cached per path and revision: the file's modification time and its
// size, which the program reads just before it sends the call and brings
// as "rev" (seconds, nanoseconds, size); a call without one (the program
// found no regular file there) has the file looked at here, the calls read
// in one turn sharing one look. Replies settled in one turn leave in one
// write. Console output goes to standard error, never to the reply stream.
// The host exits when its input ends.
import { fstatSync, statSync, writeSync } from "node:fs";
import { StringDecoder } from "node:string_decoder";
import { pathToFileURL } from "node:url";
import { format } from "node:util";

const out = process.stdout;
// A short text goes to the pipe in one write of its own when the stream
// holds nothing: the stream's way (a request object, a tick for its
// callback) costs more than the write itself. On a pipe a write of at most
// 4,096 bytes is whole or nothing (1,024 UTF-16 units are at most 3,072
// bytes), so a full pipe or any other failure leaves the text whole for the
// stream, which waits for room or reports as it always did.
function isPipe(fd) {
  try {
    return fstatSync(fd).isFIFO();
  } catch {
    return false;
  }
}
const shortWrites = isPipe(1);
function send(text) {
  if (shortWrites && text.length <= 1024 && out.writableLength === 0) {
    try {
      writeSync(1, text);
      return;
    } catch {
      // left to the stream
    }
  }
  out.write(text);
}
// Each write to the pipe wakes the program's reader: under many calls at
// once, one write per turn instead of one per reply.
let pending = [];
function flush() {
  const text = pending.length === 1 ? pending[0] : pending.join("");
  pending = [];
  send(text);
}
// What a turn leaves for its end (the replies to write, the file looks to
// forget) is done once. The lines of one read end their turn as the read's
// handling ends, with no tick of its own; a reply settled later (a
// promise) ends its turn in one tick.
let turnEnding = false;
let reading = false; // the lines of a read are being handled
function endTurn() {
  turnEnding = false;
  looked.clear();
  if (pending.length > 0) flush();
}
function atTurnEnd() {
  if (!turnEnding && !reading) {
    turnEnding = true;
    process.nextTick(endTurn);
  }
}
const write = (obj) => {
  atTurnEnd();
  pending.push(JSON.stringify(obj) + "\n");
};
// A call's result as its reply; a result JSON cannot carry (a BigInt, a
// cycle, a toJSON that throws) is answered as the call's error, wherever
// the call settled, and the child goes on serving.
function answer(id, result) {
  let line;
  try {
    line = JSON.stringify({ id, result: result === undefined ? null : result });
  } catch (err) {
    line = JSON.stringify({ id, error: { message: message(err) } });
  }
  atTurnEnd();
  pending.push(line + "\n");
}
for (const name of ["log", "info", "warn", "error", "debug"]) {
  console[name] = (...args) => process.stderr.write(format(...args) + "\n");
}

const modules = new Map(); // path -> {mtimeMs, size, promise, mod}
const running = new Map(); // call id -> {controller, reject} (reject set once the call runs)
const tombstones = new Set(); // call ids aborted before they arrived

// A call without a revision of its own has the module file looked at for
// every turn that reads calls of it; a synchronous stat of a local file
// costs less than the trip through libuv's thread pool.
const looked = new Map(); // path -> Stats, for the calls read in this turn
function statOnce(path) {
  let st = looked.get(path);
  if (st === undefined) {
    st = statSync(path);
    atTurnEnd();
    looked.set(path, st);
  }
  return st;
}

// The revision is the file's modification time and size, compared as the
// numbers they are: writing them out as text for every call costs more
// than the rest of the check but the stat.
const sameRevision = (entry, mtimeMs, size) => entry.mtimeMs === mtimeMs && entry.size === size;

// The revision a call brings as [seconds, nanoseconds, size], or undefined.
const broughtRevision = (rev) =>
  Array.isArray(rev) &&
  rev.length === 3 &&
  typeof rev[0] === "number" &&
  typeof rev[1] === "number" &&
  typeof rev[2] === "number"
    ? rev
    : undefined;
// Milliseconds as node's stat computes mtimeMs from the same two numbers,
// so a revision brought and one looked at here compare equal.
const msOf = (rev) => rev[0] * 1000 + rev[1] / 1000000;

async function load(path, rev) {
  let mtimeMs, size;
  if (rev === undefined) {
    const st = statOnce(path);
    mtimeMs = st.mtimeMs;
    size = st.size;
  } else {
    mtimeMs = msOf(rev);
    size = rev[2];
  }
  const cached = modules.get(path);
  if (cached && sameRevision(cached, mtimeMs, size)) return cached.promise;
  const key = `${mtimeMs}:${size}`;
  const url = pathToFileURL(path).href + `?rev=${encodeURIComponent(key)}`;
  let promise = import(url);
  // A file the program saw may not be there for this process (moved since,
  // or outside what the sandbox shows): the call then answers what a look
  // at the path says, as it would had the look come first.
  if (rev !== undefined) {
    promise = promise.catch((err) => {
      statSync(path);
      throw err;
    });
  }
  const entry = { mtimeMs, size, promise, mod: undefined };
  modules.set(path, entry);
  promise.then(
    (mod) => {
      entry.mod = mod;
    },
    () => modules.delete(path),
  );
  return promise;
}

// The module already imported at the file's current revision (the one the
// call brings, else the file's own), or undefined (not yet imported,
// changed since, or not there: the slow path says why).
function loadedNow(path, rev) {
  const cached = modules.get(path);
  if (cached === undefined || cached.mod === undefined) return undefined;
  if (rev !== undefined) return sameRevision(cached, msOf(rev), rev[2]) ? cached.mod : undefined;
  let st;
  try {
    st = statOnce(path);
  } catch {
    return undefined;
  }
  return sameRevision(cached, st.mtimeMs, st.size) ? cached.mod : undefined;
}

const isThenable = (v) =>
  v !== null && (typeof v === "object" || typeof v === "function") && typeof v.then === "function";

// Each call gets a controller (and signal) of its own that no call had
// before; making one costs a good part of a small call, so the next is made
// once the read that took this one has its replies written, off the way of
// the reply. Only the handling of a read takes one.
let spare = null;
function takeController() {
  const controller = spare ?? new AbortController();
  spare = null;
  return controller;
}
function makeSpare() {
  if (spare === null) {
    spare = new AbortController();
    void spare.signal;
  }
}

function message(err) {
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

function call(id, params) {
  if (tombstones.delete(id)) {
    write({ id, error: { message: "aborted" } });
    return;
  }
  // A function of a module already imported is called in the turn that
  // read its line: no abort can come between, so a plain value is answered
  // at once and only a promise waits for its settling (or its abort). A
  // small call's round trip through this script is about a fifth shorter
  // that way than through the awaits.
  const { module, fn, args, rev } = params || {};
  const mod =
    typeof module === "string" && module.startsWith("/")
      ? loadedNow(module, broughtRevision(rev))
      : undefined;
  if (mod === undefined) return callFirst(id, params);
  const controller = takeController();
  let result;
  try {
    const f = mod[fn] ?? mod.default?.[fn];
    if (typeof f !== "function") throw new Error(`module does not export ${fn}`);
    result = f(args, controller.signal);
  } catch (err) {
    write({ id, error: { message: message(err) } });
    return;
  }
  if (isThenable(result)) return settle(id, controller, result);
  answer(id, result);
}

// A call whose module is not imported yet at this revision: the import is
// awaited (an abort may come meanwhile), then the function runs.
async function callFirst(id, params) {
  const controller = takeController();
  // The abort settles the call through `reject` rather than a listener on
  // the signal, which costs more than the rest of a small call.
  const entry = { controller, reject: null };
  running.set(id, entry);
  try {
    const { module, fn, args, rev } = params || {};
    if (typeof module !== "string" || !module.startsWith("/")) throw new Error("module path must be absolute");
    const mod = await load(module, broughtRevision(rev));
    if (controller.signal.aborted) throw new Error("aborted");
    const f = mod[fn] ?? mod.default?.[fn];
    if (typeof f !== "function") throw new Error(`module does not export ${fn}`);
    await race(id, entry, f(args, controller.signal));
  } catch (err) {
    if (running.get(id) === entry) write({ id, error: { message: message(err) } });
  } finally {
    running.delete(id);
  }
}

// A promise a function returned, answered when it settles unless its abort
// answered first.
async function settle(id, controller, pending) {
  const entry = { controller, reject: null };
  running.set(id, entry);
  try {
    await race(id, entry, pending);
  } catch (err) {
    if (running.get(id) === entry) write({ id, error: { message: message(err) } });
  } finally {
    running.delete(id);
  }
}

async function race(id, entry, pending) {
  const result = await Promise.race([
    Promise.resolve(pending),
    new Promise((_, reject) => {
      entry.reject = reject;
    }),
  ]);
  if (running.get(id) === entry) answer(id, result);
}

function abort(id, params) {
  const target = params && Number.isSafeInteger(params.id) ? params.id : null;
  if (target !== null) {
    const entry = running.get(target);
    if (entry) {
      running.delete(target);
      entry.controller.abort();
      entry.reject?.(new Error("aborted"));
      write({ id: target, error: { message: "aborted" } });
    } else {
      tombstones.add(target);
    }
  }
  write({ id, result: { aborted: target } });
}

function onLine(line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  if (!req || !Number.isSafeInteger(req.id)) return;
  if (req.method === "call") call(req.id, req.params);
  else if (req.method === "abort") abort(req.id, req.params);
}

// Lines end at "\n", "\r\n" or a lone "\r", and a last line without an
// end is still a line, as node's readline gives them; they are cut here
// without its per-line machinery. A "\r" is taken as a "\n": the empty
// line that makes of a "\r\n" (in one read or across two) is no request,
// as an empty line never is. What follows the last end waits for the next
// read, and is kept before any line is handled, as readline keeps it.
let rest = "";
function cutLines(text) {
  if (text.indexOf("\r") !== -1) text = text.replaceAll("\r", "\n");
  let end = text.indexOf("\n");
  if (end === -1) {
    rest += text;
    return;
  }
  if (rest !== "") {
    end += rest.length;
    text = rest + text;
  }
  const last = text.lastIndexOf("\n");
  rest = text.slice(last + 1);
  let start = 0;
  for (;;) {
    onLine(text.slice(start, end));
    if (end === last) return;
    start = end + 1;
    end = text.indexOf("\n", start);
  }
}

// Bytes are decoded as readline decodes them: a character cut between two
// reads is kept whole, and bytes left over at the end are dropped.
const decoder = new StringDecoder("utf8");
process.stdin.on("data", (bytes) => {
  reading = true;
  try {
    cutLines(decoder.write(bytes));
  } finally {
    reading = false;
    endTurn();
    makeSpare();
  }
});
process.stdin.on("end", () => {
  if (rest !== "") onLine(rest);
  if (pending.length > 0) flush();
  process.exit(0);
});

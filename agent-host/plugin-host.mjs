// The plug-in host: runs exported functions of plug-in modules for the
// program, one JSON object per line on standard input and output.
//
//   {"id":1,"method":"call","params":{"args":{},"fn":"models","module":"/abs/x.mjs"}}
//   {"id":2,"method":"abort","params":{"id":1}}
//
// Calls run concurrently. Each gets an AbortSignal as its second argument;
// an abort settles the call under its own id and answers under the abort's
// id. An abort that arrives before its call leaves a tombstone, so the call
// never starts (a paid submission must not begin after its abort). Modules
// are cached per path and revision (the file's modification time and size).
// Console output goes to standard error, never to the reply stream. The
// host exits when its input ends.
import { createInterface } from "node:readline";
import { stat } from "node:fs/promises";
import { pathToFileURL } from "node:url";
import { format } from "node:util";

const out = process.stdout;
const write = (obj) => out.write(JSON.stringify(obj) + "\n");
for (const name of ["log", "info", "warn", "error", "debug"]) {
  console[name] = (...args) => process.stderr.write(format(...args) + "\n");
}

const modules = new Map(); // path -> {key, promise}
const running = new Map(); // call id -> AbortController
const tombstones = new Set(); // call ids aborted before they arrived

async function load(path) {
  const st = await stat(path);
  const key = `${st.mtimeMs}:${st.size}`;
  const cached = modules.get(path);
  if (cached && cached.key === key) return cached.promise;
  const url = pathToFileURL(path).href + `?rev=${encodeURIComponent(key)}`;
  const promise = import(url);
  modules.set(path, { key, promise });
  promise.catch(() => modules.delete(path));
  return promise;
}

function message(err) {
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

async function call(id, params) {
  if (tombstones.delete(id)) {
    write({ id, error: { message: "aborted" } });
    return;
  }
  const controller = new AbortController();
  running.set(id, controller);
  try {
    const { module, fn, args } = params || {};
    if (typeof module !== "string" || !module.startsWith("/")) throw new Error("module path must be absolute");
    const mod = await load(module);
    if (controller.signal.aborted) throw new Error("aborted");
    const f = mod[fn] ?? mod.default?.[fn];
    if (typeof f !== "function") throw new Error(`module does not export ${fn}`);
    const result = await Promise.race([
      Promise.resolve(f(args, controller.signal)),
      new Promise((_, reject) => controller.signal.addEventListener("abort", () => reject(new Error("aborted")), { once: true })),
    ]);
    if (running.get(id) === controller) write({ id, result: result === undefined ? null : result });
  } catch (err) {
    if (running.get(id) === controller) write({ id, error: { message: message(err) } });
  } finally {
    running.delete(id);
  }
}

function abort(id, params) {
  const target = params && Number.isSafeInteger(params.id) ? params.id : null;
  if (target !== null) {
    const controller = running.get(target);
    if (controller) {
      running.delete(target);
      controller.abort();
      write({ id: target, error: { message: "aborted" } });
    } else {
      tombstones.add(target);
    }
  }
  write({ id, result: { aborted: target } });
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on("line", (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  if (!req || !Number.isSafeInteger(req.id)) return;
  if (req.method === "call") call(req.id, req.params);
  else if (req.method === "abort") abort(req.id, req.params);
});
rl.on("close", () => process.exit(0));

// Test support: the desktop program's owned headless harness on a fresh
// data folder, and a headless Chromium (the system's, never a download)
// whose every request carries the bridge token, as the harness tool does.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { isDeepStrictEqual } from "node:util";
import { deflateSync } from "node:zlib";
import { chromium } from "playwright-core";

export const kTokenHeader = "X-Zolvex-Harness-Token";

export function programPath() {
  const p = process.env.ZOLVEX_PROGRAM;
  if (!p) throw new Error("ZOLVEX_PROGRAM must name the desktop program");
  return p;
}

export function browserPath() {
  if (process.env.ZOLVEX_CHROMIUM) return process.env.ZOLVEX_CHROMIUM;
  // Debian's headless shell of Chromium where it is installed, else the
  // full browser.
  return existsSync("/usr/bin/chromium-headless-shell") ? "/usr/bin/chromium-headless-shell" : "/usr/bin/chromium";
}

// Starts the program with standard input held open (it runs until that
// ends) and resolves with its configuration line. `prepare` (root folder)
// may lay out files first and return the program to run and variables to
// set; HOME is root/home unless it says otherwise. `again.root` starts it
// once more on the folder of a harness that was killed.
export async function startHarness(prepare = () => ({}), again = {}) {
  const root = again.root ?? mkdtempSync(join(tmpdir(), "zx-frontend-"));
  const { program = programPath(), env: extra = {} } = await prepare(root);
  // No test reaches a market on the internet: unless a test names its own
  // fake, the skills market is a closed port on loopback.
  const env = {
    ...process.env,
    HOME: join(root, "home"),
    XDG_RUNTIME_DIR: join(root, "run"),
    ZOLVEX_SKILLHUB_URL: "http://127.0.0.1:9",
    ...extra,
  };
  delete env.DIDODO_RIVEDIV_OZOD_AVI;
  delete env.XDG_DATA_HOME;
  const child = spawn(program, ["--harness-runtime", "--data-dir", join(root, "data")], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`harness exited with ${code} before its line:\n${stderr}`)));
  });
  const config = JSON.parse(line);
  return {
    config,
    root,
    url: config.bridgeURL,
    token: config.bridgeToken,
    dataDir: join(root, "data"),
    // What the program has written to its standard error so far.
    stderr: () => stderr,
    // An API call of the test itself, through the same bridge.
    async api(method, path, body, more = {}) {
      const headers = { ...more, [kTokenHeader]: config.bridgeToken };
      if (body !== undefined) headers["Content-Type"] = "application/json";
      const r = await fetch(config.bridgeURL + "/api" + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, body: await r.json() };
    },
    // A real SIGKILL: the folder stays for the next start.
    async kill() {
      child.kill("SIGKILL");
      await exited;
    },
    async stop() {
      child.stdin.end();
      const { code } = await exited;
      rmSync(root, { recursive: true, force: true });
      if (code !== 0) throw new Error(`harness ended with ${code}:\n${stderr}`);
    },
  };
}

export async function launchBrowser() {
  const args = ["--disable-gpu", "--disable-dev-shm-usage"];
  // Chromium refuses its sandbox to root; containers running as root are
  // the usual CI case.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: browserPath(), headless: true, args });
}

// A page in a context of its own, with the harness's token; `options`
// (a viewport, a colour scheme) are the context's.
export async function newPage(browser, harness, options = {}) {
  const context = await browser.newContext({
    extraHTTPHeaders: { [kTokenHeader]: harness.token },
    viewport: { width: 1280, height: 800 },
    ...options,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  return page;
}

// A 64x64 PNG of one colour, or one padded to `size` bytes with a
// trailing ancillary chunk.
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

export function png(width, height, size = 0) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x60)]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  const head = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
  ]);
  const end = chunk("IEND", Buffer.alloc(0));
  if (size === 0) return Buffer.concat([head, end]);
  const pad = size - head.length - end.length - 12;
  if (pad < 0) throw new Error("size too small");
  return Buffer.concat([head, chunk("zzPd", Buffer.alloc(pad)), end]);
}

// `seconds` of a 440 Hz tone as 8 kHz 16-bit mono WAV.
export function wav(seconds) {
  const rate = 8000;
  const samples = rate * seconds;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 8000), i * 2);
  const h = Buffer.alloc(44);
  h.write("RIFF", 0, "latin1");
  h.writeUInt32LE(36 + data.length, 4);
  h.write("WAVEfmt ", 8, "latin1");
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36, "latin1");
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

// One harness and one browser for the tests of a file, started before the
// first and stopped after the last; `setup` runs once both are up.
export function sharedHarness(hooks, setup = async () => {}, prepare = undefined) {
  const shared = { harness: null, browser: null };
  hooks.before(async () => {
    shared.harness = await startHarness(prepare);
    shared.browser = await launchBrowser();
    await setup(shared);
  });
  hooks.after(async () => {
    await shared.browser?.close();
    // A program that ended badly (a crash, a sanitizer's report) fails the
    // file without a throw here: node's runner would skip the file's later
    // after hooks, and the fake services they close would keep the file
    // running until its time limit.
    try {
      await shared.harness?.stop();
    } catch (e) {
      console.error(e.message);
      process.exitCode = 1;
    }
  });
  return shared;
}

// Waits (bounded) until `read` gives `want`; gives what it read last.
export async function until(read, want) {
  let got;
  for (const end = Date.now() + 20000; Date.now() < end; ) {
    got = await read();
    // A list or an object is compared by what it holds.
    if (isDeepStrictEqual(got, want)) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return got;
}

// The settings page's channels: the stored key comes back to the page as
// this marker, never as itself.
export const kMarker = "__ZOLVEX_REDACTED__";

export const channelForm = (page) => page.getByRole("form", { name: "渠道设置" });
export const channelRow = (page, name) => page.getByRole("table", { name: "渠道列表" }).locator("tr", { hasText: name });

// Every request the page sends and every answer it receives, read whole.
// An event stream stays open while the page lives; it is read up to where
// the page closes it.
export function recordTraffic(page) {
  const sent = [];
  const reads = [];
  page.on("request", (r) => sent.push({ what: `${r.method()} ${r.url()}`, text: JSON.stringify([r.headers(), r.postData() ?? ""]) }));
  page.on("response", (r) => reads.push(r.text().then((t) => ({ what: r.url(), text: t }), () => ({ what: r.url(), text: "" }))));
  return { sent, answers: () => Promise.all(reads) };
}

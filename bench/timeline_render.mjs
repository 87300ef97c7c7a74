// A 60 s timeline of three 20 s 1280x720 clips rendered through the whole
// program (the render route, the task's claim, the staging of its
// sources, ffmpeg, the stored film and the task's completion) against the
// same ffmpeg command run directly. The command is read from /proc while
// the program's ffmpeg runs, and its inputs are copied then, so the direct
// run is given exactly what the program gave, and is started in a session
// of its own as the program starts its ffmpeg; the two take turns, the
// program first in odd rounds. Prints each round and the medians' ratio,
// and, from the task's own times, how long it waited in the queue for the
// dispatcher and how long its run took from the claim to the completion.
//
//   ZOLVEX_PROGRAM=<desktop program> node timeline_render.mjs [rounds]
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { kTokenHeader, startHarness } from "../frontend/tests/harness.mjs";

const kRounds = Number(process.argv[2] ?? 3);
const files = mkdtempSync(join(tmpdir(), "zx-bench-render-"));
const harness = await startHarness();

function ffmpegUnder(dataDir) {
  const rows = execFileSync("ps", ["-eo", "pid=,ppid=,comm=,args="]).toString().trim().split("\n").map((l) => {
    const [pid, ppid, comm, ...args] = l.trim().split(/\s+/);
    return { pid, ppid, comm, args: args.join(" ") };
  });
  const root = rows.find((r) => r.args.includes(dataDir) && r.args.includes("--harness-runtime"));
  if (!root) return [];
  const mine = new Set([root.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const r of rows) if (mine.has(r.ppid) && !mine.has(r.pid)) grew = mine.add(r.pid) && true;
  }
  return rows.filter((r) => mine.has(r.pid) && r.comm === "ffmpeg");
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const media = [];
  for (const [i, source] of ["testsrc2", "smptebars", "testsrc"].entries()) {
    const path = join(files, `v${i}.mp4`);
    execFileSync("ffmpeg", ["-y", "-loglevel", "error", "-f", "lavfi", "-i", `${source}=size=1280x720:rate=30:duration=20`,
      "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-shortest", path]);
    const form = new FormData();
    form.append("file", new Blob([readFileSync(path)], { type: "video/mp4" }), `v${i}.mp4`);
    const up = await fetch(harness.url + "/api/resources", { method: "POST", headers: { [kTokenHeader]: harness.token }, body: form });
    media.push((await up.json()).data.resource);
  }
  const clips = media.map((r, i) => ({
    id: `c${i}`, kind: "video", trackId: "video-1", startMs: i * 20000, durationMs: 20000, sourceStartMs: 0,
    sourceDurationMs: 20000, volume: 1, fadeInMs: 0, fadeOutMs: 0, text: "",
    directMedia: { id: r.id, kind: "video", storageKey: `resource:${r.id}` },
  }));
  const timeline = {
    version: 2, durationMs: 60000, clips, tracks: [{ id: "video-1", kind: "video" }],
    output: { width: 1280, height: 720, fps: 30, sampleRate: 44100, burnSubtitles: false },
  };

  const canvas = await harness.api("PUT", "/zadavu-projects/bench-render", {
    project: { id: "bench-render", revision: 0, title: "渲染", nodes: [], connections: [], timeline },
  });
  if (canvas.status !== 200) throw new Error(JSON.stringify(canvas.body));

  const throughProgram = async (round) => {
    const t0 = performance.now();
    const made = await harness.api("POST", "/timeline/renders", { projectId: "bench-render", timeline, clientOperationId: `bench-render-${round}` });
    if (made.status !== 200) throw new Error(JSON.stringify(made.body));
    let command = null;
    let queued = NaN;
    let run = NaN;
    const copies = new Map();
    for (;;) {
      if (!command) {
        // The render's own ffmpeg: one with inputs, still running when read
        // (a short listing of the program's filters may end between the two).
        const read = (pid) => {
          try {
            return readFileSync(`/proc/${pid}/cmdline`).toString().split("\0").filter((a) => a !== "");
          } catch {
            return [];
          }
        };
        const args = ffmpegUnder(harness.dataDir).map((ff) => read(ff.pid)).find((a) => a.includes("-i")) ?? [];
        if (args.length > 0) {
          const inputs = args.map((a, i) => (args[i - 1] === "-i" && existsSync(a) && statSync(a).isFile() ? a : null)).filter(Boolean);
          for (const [k, path] of inputs.entries()) {
            const copy = join(files, `staged-${round}-${k}`);
            copyFileSync(path, copy);
            copies.set(path, copy);
          }
          command = args;
        }
      }
      const t = await harness.api("GET", `/tasks/${made.body.data.id}`);
      if (t.body.data.status === "succeeded") {
        const { createdAt, startedAt, completedAt } = t.body.data;
        queued = Date.parse(startedAt) - Date.parse(createdAt);
        run = Date.parse(completedAt) - Date.parse(startedAt);
        break;
      }
      if (["failed", "cancelled"].includes(t.body.data.status)) throw new Error(JSON.stringify(t.body.data));
      await new Promise((r) => setTimeout(r, 25));
    }
    const ms = performance.now() - t0;
    if (!command) throw new Error("the program's ffmpeg was not seen");
    return { ms, queued, run, command, copies };
  };
  // Started as the program starts its ffmpeg, in a session of its own: with
  // session groups a child left in this script's session does not get the
  // share of a busy machine that the program's does.
  const direct = async ({ command, copies }, round) => {
    const args = command.slice(1).map((a) => copies.get(a) ?? a);
    args[args.length - 1] = join(files, `direct-${round}.mp4`);
    const t0 = performance.now();
    const child = spawn(command[0], args, { stdio: ["ignore", "ignore", "pipe"], detached: true });
    let err = "";
    child.stderr.on("data", (chunk) => (err = (err + chunk).slice(-4000)));
    const code = await new Promise((done, failed) => child.on("error", failed).on("close", done));
    if (code !== 0) throw new Error(err);
    return performance.now() - t0;
  };

  // A first render warms the disk cache and the program's paths.
  let last = await throughProgram(0);
  const program = [];
  const queued = [];
  const runs = [];
  const bare = [];
  for (let round = 1; round <= kRounds; round++) {
    if (round % 2 === 1) {
      last = await throughProgram(round);
      program.push(last.ms);
      bare.push(await direct(last, round));
    } else {
      bare.push(await direct(last, round));
      last = await throughProgram(round);
      program.push(last.ms);
    }
    queued.push(last.queued);
    runs.push(last.run);
    console.log(`round ${round}: program ${program.at(-1).toFixed(0)} ms (queued ${last.queued.toFixed(0)} ms, claim to completion ${last.run.toFixed(0)} ms), ffmpeg directly ${bare.at(-1).toFixed(0)} ms`);
    for (const f of readdirSync(files)) if (f.startsWith("direct-")) rmSync(join(files, f));
  }
  const ratio = median(program) / median(bare);
  console.log(`60 s timeline of three 1280x720 clips: program median ${median(program).toFixed(0)} ms, ffmpeg directly ${median(bare).toFixed(0)} ms, ratio ${ratio.toFixed(3)} (target at most 1.05)`);
  console.log(`of it: waiting for the dispatcher median ${median(queued).toFixed(0)} ms; the task's run from its claim to its completion median ${median(runs).toFixed(0)} ms, ratio ${(median(runs) / median(bare)).toFixed(3)}`);
} finally {
  await harness.stop();
  rmSync(files, { recursive: true, force: true });
}

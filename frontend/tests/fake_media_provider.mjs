// An OpenAI-style video and speech provider on 127.0.0.1: video jobs
// created by a multipart form (each form kept, its fields and files in
// the order sent), reported done at once (or held at "processing") and
// served as one of the MP4s given, or refused with a scripted failure;
// speech answered with the sound given, or a create received whole and
// never answered. Media made with the real ffmpeg.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";

// Two short H.264 MP4s of different pictures and an MP3 of a tone, made
// in `dir`.
export function makeMedia(dir) {
  const video = join(dir, "clip.mp4");
  const other = join(dir, "other.mp4");
  const audio = join(dir, "tone.mp3");
  const quiet = ["-hide_banner", "-loglevel", "error", "-y"];
  execFileSync("ffmpeg", [...quiet, "-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags", "+faststart", video]);
  execFileSync("ffmpeg", [...quiet, "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10", "-t", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags", "+faststart", other]);
  execFileSync("ffmpeg", [...quiet, "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-b:a", "64k", audio]);
  return { videos: [readFileSync(video), readFileSync(other)], audio: readFileSync(audio) };
}

// The parts of a multipart body: each with its name, its text (a field)
// or its bytes (a file).
export function multipartParts(body, contentType) {
  const m = /boundary=("?)([^";]+)\1/.exec(contentType ?? "");
  if (!m) return [];
  const sep = Buffer.from(`--${m[2]}`);
  const out = [];
  let at = body.indexOf(sep);
  while (at >= 0) {
    const next = body.indexOf(sep, at + sep.length);
    if (next < 0) break;
    const chunk = body.subarray(at + sep.length + 2, next - 2);
    const split = chunk.indexOf("\r\n\r\n");
    if (split >= 0) {
      const head = chunk.subarray(0, split).toString();
      const data = chunk.subarray(split + 4);
      const name = /[^e]name="?([^";\r\n]*)"?/.exec(head)?.[1] ?? "";
      const file = /filename=/.test(head);
      out.push({ name, text: file ? "" : data.toString(), bytes: file ? Buffer.from(data) : null });
    }
    at = next;
  }
  return out;
}

// The width a PNG's header gives.
export function pngWidth(bytes) {
  return bytes && bytes.length > 24 ? bytes.readUInt32BE(16) : 0;
}

export async function startMediaProvider(media) {
  // `hold`: jobs report "processing" until it is false; `createStatus`: a
  // status other than 200 answers a create with that failure; `failPolls`:
  // that many next status reads are refused with a 400 (the job goes on);
  // `failJobs`: status reads answer that the job failed, with the
  // provider's own message; `holdCreates`: a create is read whole and
  // kept without an answer until the server closes. `polls` counts the
  // status reads.
  const state = { creates: [], speech: [], jobs: 0, hold: false, createStatus: 200, failPolls: 0, failJobs: false, holdCreates: false, polls: 0 };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const path = req.url ?? "";
      if (req.method === "GET" && path === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [] }));
        return;
      }
      if (req.method === "POST" && path === "/v1/videos") {
        const form = multipartParts(body, req.headers["content-type"]);
        state.creates.push({ fields: Object.fromEntries(form.filter((p) => !p.bytes).map((p) => [p.name, p.text])), files: form.filter((p) => p.bytes) });
        if (state.holdCreates) return;
        if (state.createStatus !== 200) {
          res.writeHead(state.createStatus, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "fake-raw-body: upstream exploded", type: "server_error" } }));
          return;
        }
        const id = `job-${++state.jobs}`;
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ id, status: "queued" }));
        return;
      }
      const job = /^\/v1\/videos\/(job-\d+)(\/content)?$/.exec(path);
      if (req.method === "GET" && job) {
        if (job[2]) {
          // Odd jobs get the first clip, even ones the second.
          const clip = media.videos[(Number(job[1].slice(4)) + 1) % 2];
          res.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": clip.length });
          res.end(clip);
        } else if (state.failPolls > 0) {
          state.failPolls--;
          state.polls++;
          res.writeHead(400, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "status lookup refused", type: "invalid_request_error" } }));
        } else if (state.failJobs) {
          state.polls++;
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ id: job[1], status: "failed", error: { message: "fake-raw-body: the job failed upstream", code: "generation_failed" } }));
        } else {
          state.polls++;
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify(state.hold ? { id: job[1], status: "processing", progress: 40 } : { id: job[1], status: "completed", progress: 100 }));
        }
        return;
      }
      if (req.method === "POST" && path === "/v1/audio/speech") {
        state.speech.push(JSON.parse(body.toString() || "{}"));
        res.writeHead(200, { "Content-Type": "audio/mpeg", "Content-Length": media.audio.length });
        res.end(media.audio);
        return;
      }
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"error":{"message":"not here"}}');
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    state,
    url: `http://127.0.0.1:${port}/v1`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

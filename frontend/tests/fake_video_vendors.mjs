// Three video vendors' task APIs on 127.0.0.1, each answering as its own
// API does: MiniMax (a create at /v2/video_generation, the job read at
// /v2/query/video_generation/<id>, the clip under "file"), Novita (a
// create at /v3/video/create, the job read at /v3/async/task-result with
// its status under "task" and the clip in "videos") and Agnes (a create at
// /v1/videos answered with a "video_id", the job read at the origin's
// /agnesapi with the job and the model in the query, the clip under
// "metadata"). Every request is kept with its method, path, query, key and
// body; a request no vendor would answer is kept too and refused with 404,
// so a request sent to the wrong API shows in the test. Each job is done
// at its first read and its clip is served from the fake itself.
import { createServer } from "node:http";

const json = (res, status, body) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
};

// What each vendor answers: its create path, the create reply for a job
// id, the job read's path for a request URL (the id, or null when the
// request is not a job read) and the job read's reply.
const kVendors = {
  minimax: {
    create: "/v2/video_generation",
    created: (id) => ({ task_id: id, base_resp: { status_code: 0, status_msg: "success" } }),
    jobOf: (url) => /^\/v2\/query\/video_generation\/([^/?]+)$/.exec(url.pathname)?.[1] ?? null,
    done: (id, clip) => ({ task_id: id, status: "Success", file: { file_id: `f-${id}`, download_url: clip }, base_resp: { status_code: 0, status_msg: "success" } }),
  },
  novita: {
    create: "/v3/video/create",
    created: (id) => ({ task_id: id }),
    jobOf: (url) => (url.pathname === "/v3/async/task-result" ? url.searchParams.get("task_id") : null),
    done: (id, clip) => ({ task: { task_id: id, status: "TASK_STATUS_SUCCEED", progress_percent: 100 }, videos: [{ video_url: clip, video_url_ttl: "3600", video_type: "mp4" }] }),
  },
  agnes: {
    create: "/v1/videos",
    created: (id) => ({ video_id: id, status: "queued" }),
    jobOf: (url) => (url.pathname === "/agnesapi" ? url.searchParams.get("video_id") : null),
    done: (id, clip) => ({ video_id: id, status: "succeeded", metadata: { url: clip } }),
  },
};

// `vendor`: "minimax", "novita" or "agnes"; `clip`: the MP4 served as
// every job's result.
export async function startVideoVendor(vendor, clip) {
  const api = kVendors[vendor];
  const state = { requests: [], creates: [], polls: [], refused: [], jobs: 0 };
  let origin = "";
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const text = Buffer.concat(chunks).toString();
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = null;
      }
      const seen = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), authorization: req.headers.authorization ?? "", body };
      state.requests.push(seen);
      if (req.method === "GET" && url.pathname.startsWith("/clips/")) {
        res.writeHead(200, { "Content-Type": "video/mp4", "Content-Length": clip.length });
        res.end(clip);
        return;
      }
      if (req.method === "POST" && url.pathname === api.create && body) {
        state.creates.push(seen);
        state.jobs += 1;
        json(res, 200, api.created(`${vendor}-job-${state.jobs}`));
        return;
      }
      const job = req.method === "GET" ? api.jobOf(url) : null;
      if (job) {
        state.polls.push(seen);
        json(res, 200, api.done(job, `${origin}/clips/${job}.mp4`));
        return;
      }
      state.refused.push(seen);
      json(res, 404, { error: { message: `no such route: ${req.method} ${url.pathname}` } });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    url: origin,
    state,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// An OpenAI-style provider on 127.0.0.1 for the generation flows: a models
// list, image generation answering a link to one PNG it serves itself (or a scripted
// failure), and a chat-completions stream sent in three chunks. Each answer
// can be held at a gate the test opens, so the page is seen in between.
import assert from "node:assert/strict";
import { createServer } from "node:http";

// The streaming text model the fake serves, as a channel's profile.
export const kFakeTextProfile = {
  model: "fake-text",
  displayName: "Fake Text",
  capability: "text",
  capabilityConfig: { version: 1, text: { streaming: true } },
};

// Saves the workspace's one channel "Fake", pointed at `fake` and offering
// the models of `modelProfiles`; `more` adds settings of the document
// beside it (a default model).
export async function saveFakeChannel(harness, fake, modelProfiles, more = {}) {
  const config = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: config.body.data.revision,
    config: {
      ...more,
      channels: [
        {
          id: "fake",
          name: "Fake",
          baseUrl: fake.url,
          apiKey: "sk-fake",
          apiFormat: "openai",
          models: modelProfiles.map((p) => p.model),
          modelProfiles,
        },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
}

export function gate() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { opened, open };
}

// `at` 0 takes any free port; a given one serves where a provider was
// refused before.
export async function startFakeProvider(image, at = 0) {
  const state = {
    // "link": a link to /x.png; "page": the same link answering a web
    // page; "401": the scripted auth failure.
    imageMode: "link",
    imageGate: null,
    textGates: [],
    // "stream": the three chunks; "503": the provider overloaded, which a
    // user may try again; "401": the key refused, no job made.
    textMode: "stream",
    textChunks: ["第一段，", "第二段，", "第三段。"],
    // What the models list answers: ids, or entries with the fields a
    // provider's list may carry (model_type, pricing).
    models: ["fake-image", "fake-text"],
    requests: [],
    // Each image answer waits this long; the picture requests being
    // answered at one moment are counted, and the most of them kept.
    imageDelayMs: 0,
    imageInFlight: 0,
    imageMaxInFlight: 0,
    // Image requests whose body holds one of these texts are refused once
    // each (a provider's content refusal), then answered as usual.
    imageFailOnce: [],
    // Held at this gate, the picture's link answers only once it opens:
    // the program has its answer and is fetching the result.
    downloadGate: null,
  };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", async () => {
      state.requests.push({ method: req.method, path: req.url, body, authorization: req.headers.authorization, headers: req.headers });
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: state.models.map((m) => ({ object: "model", owned_by: "fake", ...(typeof m === "string" ? { id: m } : m) })) }));
        return;
      }
      if (req.method === "GET" && req.url === "/x.png") {
        if (state.downloadGate) await state.downloadGate.opened;
        // "page": the link answers a sign-in page where the picture was.
        if (state.imageMode === "page") {
          res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
          res.end("<!doctype html><html><body><form>Sign in</form></body></html>");
          return;
        }
        res.writeHead(200, { "Content-Type": "image/png", "Content-Length": image.length });
        res.end(image);
        return;
      }
      if (req.method === "POST" && (req.url === "/v1/images/generations" || req.url === "/v1/images/edits")) {
        state.imageInFlight += 1;
        state.imageMaxInFlight = Math.max(state.imageMaxInFlight, state.imageInFlight);
        const held = state.imageGate;
        if (held) await held.opened;
        if (state.imageDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, state.imageDelayMs));
        state.imageInFlight -= 1;
        const refused = state.imageFailOnce.findIndex((t) => body.includes(t));
        if (refused >= 0) {
          state.imageFailOnce.splice(refused, 1);
          res.writeHead(400, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "fake-raw-body: the picture was refused", type: "invalid_request_error", code: "content_policy_violation" } }));
          return;
        }
        if (state.imageMode === "401") {
          res.writeHead(401, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "fake-raw-body: key sk-wrong rejected by upstream", type: "invalid_request_error" } }));
          return;
        }
        const { port } = server.address();
        // As many pictures as a JSON request's "n" asks for.
        let n = 1;
        try {
          n = Math.max(1, Math.min(10, Math.floor(Number(JSON.parse(body).n)) || 1));
        } catch {
          n = 1;
        }
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ data: Array.from({ length: n }, () => ({ url: `http://127.0.0.1:${port}/x.png` })) }));
        return;
      }
      if (req.method === "POST" && req.url === "/v1/chat/completions") {
        if (state.textMode === "401") {
          res.writeHead(401, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "fake-raw-body: key rejected by upstream", type: "invalid_request_error" } }));
          return;
        }
        if (state.textMode === "503") {
          res.writeHead(503, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ error: { message: "fake-raw-body: upstream overloaded", type: "server_error" } }));
          return;
        }
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
        for (let i = 0; i < state.textChunks.length; i++) {
          const held = state.textGates[i];
          if (held) await held.opened;
          const chunk = { id: "c1", object: "chat.completion.chunk", choices: [{ index: 0, delta: { content: state.textChunks[i] } }] };
          res.write(`data: ${JSON.stringify(chunk)}\n\n`);
        }
        res.write(`data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\n`);
        res.end("data: [DONE]\n\n");
        return;
      }
      res.writeHead(404, { "Content-Type": "application/json" });
      res.end('{"error":{"message":"not here"}}');
    });
  });
  await new Promise((resolve) => server.listen(at, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    state,
    url: `http://127.0.0.1:${port}/v1`,
    count: (path) => state.requests.filter((r) => r.method === "POST" && r.path === path).length,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

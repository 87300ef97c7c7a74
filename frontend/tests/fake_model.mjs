// An OpenAI-style model on 127.0.0.1 for the assistant flow, scripted per
// test: each chat-completions request takes the next answer of the queue,
// streamed as the API streams it. An answer is {"status": 500} (the
// provider failing), {"text"} (a closing text) or {"call": {"op",
// "arguments"}}: one tool call of the tool the request offers for that
// operation (its name as the request spells it), then the finish reason
// "tool_calls". Every request body is kept for the test.
import { createServer } from "node:http";

// The tool of the request that stands for operation `op`: the same name,
// or the name with the dots a function name may not hold replaced.
function toolName(body, op) {
  const names = (body.tools ?? []).map((t) => t.function?.name ?? t.name).filter(Boolean);
  const flat = (s) => s.replace(/[^A-Za-z0-9]/g, "_").toLowerCase();
  return names.find((n) => n === op) ?? names.find((n) => flat(n) === flat(op)) ?? op;
}

export async function startFakeModel() {
  const state = { queue: [], requests: [] };
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.endsWith("/chat/completions")) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end('{"error":{"message":"not here"}}');
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw);
      } catch {
        body = {};
      }
      state.requests.push(body);
      const next = state.queue.shift() ?? { text: "" };
      if (next.status) {
        res.writeHead(next.status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "fake model: upstream failure", type: "server_error" } }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const chunk = (delta, finish = null) =>
        res.write(`data: ${JSON.stringify({ id: "fake", object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      if (next.call) {
        const args = JSON.stringify(next.call.arguments);
        chunk({ role: "assistant", content: null, tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: toolName(body, next.call.op), arguments: "" } }] });
        // The arguments come in two pieces, as real streams cut them.
        const half = Math.floor(args.length / 2);
        chunk({ tool_calls: [{ index: 0, function: { arguments: args.slice(0, half) } }] });
        chunk({ tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] });
        chunk({}, "tool_calls");
      } else {
        chunk({ role: "assistant", content: next.text });
        chunk({}, "stop");
      }
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}/v1`,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}

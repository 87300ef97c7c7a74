// A model on 127.0.0.1 for the assistant flow, scripted per test: each
// request takes the next answer of the queue, streamed as its API streams
// it (chat completions, Responses, Claude messages or Gemini
// streamGenerateContent, told by the path). An answer is {"status": 500}
// (the provider failing), {"text"} (a closing text) or {"call": {"op",
// "arguments"}}: one tool call of the tool the request offers for that
// operation (its name as the request spells it); an entry that is a
// function is given the request's body and kind and answers one of those,
// so a test's model can act on what the request tells it (`heardCalls`
// reads the earlier tool calls out of it). With `refuseTools` set, a
// request that carries tools is answered 400, as a model that cannot use
// them answers, and takes nothing from the queue. Every request body is
// kept for the test, and the API kind it came in (`kinds`).
import { createServer } from "node:http";

// The tool of the request that stands for operation `op`: the same name,
// or the name with the dots a function name may not hold replaced.
function toolName(body, op) {
  const names = (body.tools ?? []).flatMap((t) => t.functionDeclarations ?? [t]).map((t) => t.function?.name ?? t.name).filter(Boolean);
  const flat = (s) => s.replace(/[^A-Za-z0-9]/g, "_").toLowerCase();
  return names.find((n) => n === op) ?? names.find((n) => flat(n) === flat(op)) ?? op;
}

// How each kind streams a tool call (its arguments in two pieces where the
// API cuts them) and a text; `say` writes one event.
const kKinds = {
  chat: {
    call(say, name, args) {
      const half = Math.floor(args.length / 2);
      const chunk = (delta, finish = null) => say({ id: "fake", object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] });
      chunk({ role: "assistant", content: null, tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name, arguments: "" } }] });
      chunk({ tool_calls: [{ index: 0, function: { arguments: args.slice(0, half) } }] });
      chunk({ tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] });
      chunk({}, "tool_calls");
    },
    text(say, text) {
      say({ id: "fake", object: "chat.completion.chunk", choices: [{ index: 0, delta: { role: "assistant", content: text }, finish_reason: null }] });
      say({ id: "fake", object: "chat.completion.chunk", choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
    },
    done: "[DONE]",
  },
  responses: {
    call(say, name, args) {
      const half = Math.floor(args.length / 2);
      say({ type: "response.output_item.added", output_index: 0, item: { type: "function_call", id: "fc_1", call_id: "call_1", name, arguments: "" } });
      say({ type: "response.function_call_arguments.delta", output_index: 0, item_id: "fc_1", delta: args.slice(0, half) });
      say({ type: "response.function_call_arguments.delta", output_index: 0, item_id: "fc_1", delta: args.slice(half) });
      say({ type: "response.output_item.done", output_index: 0, item: { type: "function_call", id: "fc_1", call_id: "call_1", name, arguments: args } });
      say({ type: "response.completed", response: { status: "completed" } });
    },
    text(say, text) {
      say({ type: "response.output_text.delta", output_index: 0, delta: text });
      say({ type: "response.completed", response: { status: "completed" } });
    },
  },
  claude: {
    call(say, name, args) {
      const half = Math.floor(args.length / 2);
      say({ type: "message_start", message: { role: "assistant", content: [] } });
      say({ type: "content_block_start", index: 0, content_block: { type: "tool_use", id: "toolu_1", name, input: {} } });
      say({ type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: args.slice(0, half) } });
      say({ type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: args.slice(half) } });
      say({ type: "content_block_stop", index: 0 });
      say({ type: "message_delta", delta: { stop_reason: "tool_use" } });
      say({ type: "message_stop" });
    },
    text(say, text) {
      say({ type: "message_start", message: { role: "assistant", content: [] } });
      say({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } });
      say({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } });
      say({ type: "content_block_stop", index: 0 });
      say({ type: "message_delta", delta: { stop_reason: "end_turn" } });
      say({ type: "message_stop" });
    },
  },
  gemini: {
    call: (say, name, args) => say({ candidates: [{ content: { role: "model", parts: [{ functionCall: { name, args: JSON.parse(args) } }] }, finishReason: "STOP" }] }),
    text: (say, text) => say({ candidates: [{ content: { role: "model", parts: [{ text }] }, finishReason: "STOP" }] }),
  },
};

const parsed = (text) => {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
};

// The tool calls a request of `kind` carries from before, each with its
// result, in the order they were made: [{id, name, arguments, result}]
// (arguments and result parsed where they are JSON). A call is taken only
// where its kind wants it (the model's side) and its result only where it
// follows it on the user's side, under the call's id.
export function heardCalls(kind, body) {
  const calls = [];
  const answer = (id, result) => {
    const call = calls.find((c) => c.id === id && !("result" in c));
    if (call) call.result = result;
  };
  if (kind === "chat") {
    for (const m of body.messages ?? []) {
      if (m.role === "assistant") for (const c of m.tool_calls ?? []) calls.push({ id: c.id, name: c.function.name, arguments: parsed(c.function.arguments) });
      if (m.role === "tool") answer(m.tool_call_id, parsed(m.content));
    }
  } else if (kind === "responses") {
    for (const i of body.input ?? []) {
      if (i.type === "function_call") calls.push({ id: i.call_id, name: i.name, arguments: parsed(i.arguments) });
      if (i.type === "function_call_output") answer(i.call_id, parsed(i.output));
    }
  } else if (kind === "claude") {
    for (const m of body.messages ?? []) {
      for (const c of Array.isArray(m.content) ? m.content : []) {
        if (m.role === "assistant" && c.type === "tool_use") calls.push({ id: c.id, name: c.name, arguments: c.input });
        if (m.role === "user" && c.type === "tool_result") answer(c.tool_use_id, parsed(c.content));
      }
    }
  } else if (kind === "gemini") {
    // Calls without ids are answered in their order.
    let k = 0;
    let n = 0;
    for (const m of body.contents ?? []) {
      for (const p of m.parts ?? []) {
        if (m.role === "model" && p.functionCall) calls.push({ id: p.functionCall.id ?? `#${k++}`, name: p.functionCall.name, arguments: p.functionCall.args });
        if (m.role === "user" && p.functionResponse) answer(p.functionResponse.id ?? `#${n++}`, p.functionResponse.response);
      }
    }
  }
  return calls.filter((c) => "result" in c);
}

function kindOf(url) {
  const path = url.split("?")[0];
  if (path.endsWith("/chat/completions")) return "chat";
  if (path.endsWith("/responses")) return "responses";
  if (path.endsWith("/messages")) return "claude";
  if (path.endsWith(":streamGenerateContent")) return "gemini";
  return "";
}

export async function startFakeModel() {
  const state = { queue: [], requests: [], kinds: [], refuseTools: false };
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      const kind = kindOf(req.url);
      if (req.method !== "POST" || !kind) {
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
      state.kinds.push(kind);
      if (state.refuseTools && Array.isArray(body.tools) && body.tools.length > 0) {
        res.writeHead(400, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "fake model: tools are not supported", type: "invalid_request_error" } }));
        return;
      }
      let next = state.queue.shift() ?? { text: "" };
      if (typeof next === "function") next = next(body, kind);
      if (next.status) {
        res.writeHead(next.status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "fake model: upstream failure", type: "server_error" } }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const say = (event) => res.write(`data: ${JSON.stringify(event)}\n\n`);
      if (next.call) kKinds[kind].call(say, toolName(body, next.call.op), JSON.stringify(next.call.arguments));
      else kKinds[kind].text(say, next.text);
      res.end(kKinds[kind].done ? `data: ${kKinds[kind].done}\n\n` : "");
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

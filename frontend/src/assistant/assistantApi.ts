// The assistant routes as the assistant panel uses them. They admit the
// page only with a UI session token, which the page obtains from
// "/assistant/ui-session" (the window and the harness add the desktop's
// own credentials to that request) and keeps in memory; a token refused
// as unauthenticated is replaced once and the call tried again.
import { api, type JsonObject, type Schemas } from "../api";
import { envelopeData, failureOf, reach, type AnyOptions, type Answer, type Rest, type RouteOf } from "../apiClient";
import { parseLine, takeLines } from "./assistantTurns";

const kSessionHeader = "X-Zolvex-Ui-Session";

let session: { token: string; expiresAt: number } | null = null;
let issuing: Promise<string> | null = null;

async function issue(): Promise<string> {
  const data = await api.post("/assistant/ui-session");
  // Renewed a minute early, so a call never leaves with a token about to lapse.
  const expires = Date.parse(data.expiresAt);
  session = { token: data.token, expiresAt: (Number.isFinite(expires) ? expires : Date.now() + 25 * 60000) - 60000 };
  return data.token;
}

async function token(fresh = false): Promise<string> {
  if (!fresh && session && session.expiresAt > Date.now()) return session.token;
  if (!issuing) {
    issuing = issue().finally(() => {
      issuing = null;
    });
  }
  return issuing;
}

type Method = "get" | "post" | "put" | "patch" | "delete";

async function call(method: Method, route: string, options: AnyOptions, fresh = false): Promise<Response> {
  return reach(method, route, { ...options, headers: { [kSessionHeader]: await token(fresh) } });
}

// One call with a lapsed token's retry; gives the answer when it succeeded.
async function opened(method: Method, route: string, options: AnyOptions): Promise<Response> {
  let response = await call(method, route, options);
  if (response.status === 403) {
    const said = await response.clone().text();
    if (failureOf(403, said).reason === "unauthenticated") response = await call(method, route, options, true);
  }
  if (!response.ok) throw failureOf(response.status, await response.text());
  return response;
}

async function within(method: Method, route: string, options: object | undefined): Promise<unknown> {
  return envelopeData(await opened(method, route, (options ?? {}) as AnyOptions));
}

// The routes behind the UI session, typed like the client's calls.
const session_ = {
  get: <P extends RouteOf<"get">>(route: P, ...[options]: Rest<P, "get">) =>
    within("get", route, options) as Promise<Answer<P, "get">>,
  post: <P extends RouteOf<"post">>(route: P, ...[options]: Rest<P, "post">) =>
    within("post", route, options) as Promise<Answer<P, "post">>,
  patch: <P extends RouteOf<"patch">>(route: P, ...[options]: Rest<P, "patch">) =>
    within("patch", route, options) as Promise<Answer<P, "patch">>,
  delete: <P extends RouteOf<"delete">>(route: P, ...[options]: Rest<P, "delete">) =>
    within("delete", route, options) as Promise<Answer<P, "delete">>,
};

export type AssistantStatus = Schemas["AssistantStatus"];

export type SkillPin = Schemas["SkillPin"];

export type ChatRequest = Schemas["ChatRequest"];

// A follow-up turn the assistant starts by itself once a confirmed
// generation's tasks have ended: "waiting" for them, then "claimed" and
// "running"; only those three are listed.
export type Continuation = Schemas["Continuation"];

export const assistantApi = {
  // The status route asks for no credential.
  status: (signal?: AbortSignal): Promise<AssistantStatus> => api.get("/assistant/status", { signal }),
  restart: () => session_.post("/assistant/host/restart"),
  sessions: (zadavuId: string, signal?: AbortSignal) =>
    session_.get("/assistant/sessions", { query: { zadavuId }, signal }),
  newSession: (zadavuId: string) => session_.post("/assistant/sessions", { body: { zadavuId } }),
  activate: (zadavuId: string, sessionId: string) =>
    session_.post("/assistant/sessions/activate", { body: { zadavuId, sessionId } }),
  removeSession: (zadavuId: string, sessionId: string) =>
    session_.delete("/assistant/sessions/{sessionId}", { path: { sessionId }, query: { zadavuId } }),
  history: (zadavuId: string, sessionId: string, signal?: AbortSignal) =>
    session_.get("/assistant/history", { query: { zadavuId, sessionId: sessionId || undefined }, signal }),
  steer: (zadavuId: string, sessionId: string, message: string, requestId: string) =>
    session_.post("/assistant/steer", { body: { zadavuId, sessionId, message, requestId } }),
  // Both or neither of the session and request ids.
  cancel: (zadavuId: string, sessionId: string, requestId: string) =>
    session_.post("/assistant/cancel", {
      body: sessionId && requestId ? { zadavuId, sessionId, requestId } : { zadavuId },
    }),
  undo: (zadavuId: string, turnId: string) =>
    session_.post("/assistant/turns/{turnId}/undo", { path: { turnId }, body: { zadavuId } }),
  productionRunnable: (zadavuId: string, turnId: string, proposalId: string) =>
    session_.post("/assistant/turns/{turnId}/proposals/{proposalId}/run", {
      path: { turnId, proposalId },
      body: { zadavuId },
    }),
  confirmProduction: (
    zadavuId: string,
    turnId: string,
    p: { proposalId: string; kind: string; nodeIds: string[]; continuePlan: boolean },
  ) =>
    session_.post("/assistant/turns/{turnId}/proposals/{proposalId}/production", {
      path: { turnId, proposalId: p.proposalId },
      body: {
        zadavuId,
        proposalId: p.proposalId,
        kind: p.kind,
        nodeIds: p.nodeIds,
        ...(p.continuePlan ? { continuePlan: true } : {}),
      },
    }),
  runScript: (zadavuId: string, turnId: string, proposalId: string, alwaysAllowSession: boolean) =>
    session_.post("/assistant/turns/{turnId}/script-proposals/{proposalId}/run", {
      path: { turnId, proposalId },
      body: { zadavuId, alwaysAllowSession },
    }),
  continuations: (zadavuId: string, sessionId: string, signal?: AbortSignal) =>
    session_.get("/assistant/continuations", { query: { zadavuId, sessionId }, signal }).then((l) => l ?? []),
  // Cancels every pending continuation of the session, a running one too.
  cancelContinuations: (zadavuId: string, sessionId: string) =>
    session_.post("/assistant/continuations/cancel", { body: { zadavuId, sessionId } }),
  settings: () => session_.get("/assistant/settings"),
  setAutoRun: (on: boolean) => session_.patch("/assistant/settings", { body: { skillScriptAutoRun: on } }),
  skillContext: (zadavuId: string, sessionId: string, signal?: AbortSignal) =>
    session_.get("/assistant/canvases/{zadavuId}/skill-context", { path: { zadavuId }, query: { sessionId }, signal }),
  changeSkillContext: (
    zadavuId: string,
    change: { sessionId: string; action: string; expectedRevision: number; requestId: string; pins?: SkillPin[] },
  ) => session_.post("/assistant/canvases/{zadavuId}/skill-context", { path: { zadavuId }, body: change }),

  // The chat: the host's stream, one event per line, handed to `onEvent`
  // as it comes. A refusal before the stream is thrown with the route's
  // message.
  chat: async (body: ChatRequest, onEvent: (ev: JsonObject) => void, signal?: AbortSignal): Promise<void> => {
    const response = await opened("post", "/assistant/chat", { body, signal });
    const reader = response.body?.getReader();
    if (!reader) return;
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const { lines, rest } = takeLines(buffer);
      buffer = rest;
      for (const line of lines) {
        const ev = parseLine(line);
        if (ev) onEvent(ev);
      }
    }
    const last = parseLine(buffer + decoder.decode());
    if (last) onEvent(last);
  },
};

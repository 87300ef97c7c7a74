// The assistant routes as the assistant panel uses them. They admit the
// page only with a UI session token, which the page obtains from
// "/assistant/ui-session" (the window and the harness add the desktop's
// own credentials to that request) and keeps in memory; a token refused
// as unauthenticated is replaced once and the call tried again.
import { ApiError, pageMessage, type Json, type JsonObject } from "../api";
import { parseLine, takeLines } from "./assistantTurns";

const kSessionHeader = "X-Zolvex-Ui-Session";
const kNetworkFailure = "无法连接本机服务，请稍后重试";

let session: { token: string; expiresAt: number } | null = null;
let issuing: Promise<string> | null = null;

// Failures come as the envelope ({"data": null, "code", "msg", "reason"})
// or as a plain {"code", "reason", "msg"}; both carry the route's message.
function failureOf(status: number, textBody: string): ApiError {
  let body: JsonObject | null = null;
  try {
    const v = JSON.parse(textBody) as Json;
    body = typeof v === "object" && v !== null && !Array.isArray(v) ? v : null;
  } catch {
    body = null;
  }
  const said = (typeof body?.msg === "string" && body.msg) || textBody.trim() || `HTTP ${status}`;
  const reason = typeof body?.reason === "string" ? body.reason : "";
  const code = typeof body?.code === "number" ? body.code : status;
  return new ApiError(status, pageMessage(status, reason, said), reason, said, code);
}

async function issue(): Promise<string> {
  let response: Response;
  try {
    response = await fetch("/api/assistant/ui-session", { method: "POST", cache: "no-store" });
  } catch {
    throw new ApiError(0, kNetworkFailure, "network");
  }
  const body = await response.text();
  if (!response.ok) throw failureOf(response.status, body);
  const data = (JSON.parse(body) as { data: { token: string; expiresAt: string } }).data;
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

async function call(method: string, path: string, body: unknown, signal?: AbortSignal, fresh = false): Promise<Response> {
  const headers: Record<string, string> = { [kSessionHeader]: await token(fresh) };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  try {
    return await fetch("/api" + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
      signal,
    });
  } catch (e) {
    if (signal?.aborted) throw e;
    throw new ApiError(0, kNetworkFailure, "network");
  }
}

// One call with a lapsed token's retry; gives the answer when it succeeded.
async function open(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> {
  let response = await call(method, path, body, signal);
  if (response.status === 403) {
    const said = await response.clone().text();
    if (failureOf(403, said).reason === "unauthenticated") response = await call(method, path, body, signal, true);
  }
  if (!response.ok) throw failureOf(response.status, await response.text());
  return response;
}

async function send<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const response = await open(method, path, body, signal);
  const said = await response.text();
  let envelope: { code?: number; data?: T } | null = null;
  try {
    envelope = JSON.parse(said) as { code?: number; data?: T };
  } catch {
    envelope = null;
  }
  if (!envelope || envelope.code !== 0) throw failureOf(response.status, said);
  return envelope.data as T;
}

const enc = encodeURIComponent;

export interface AssistantStatus {
  available: boolean;
  reason?: string;
  model?: { id?: string; channelId?: string; channelName?: string };
}

export interface SkillPin {
  skillId: string;
  versionId: string;
  contentHash: string;
  skillName?: string;
  version?: string;
}

export interface ChatRequest {
  zadavuId: string;
  sessionId: string;
  message: string;
  permissionMode: string;
  requestId: string;
  selectedNodeIds?: string[];
}

// A follow-up turn the assistant starts by itself once a confirmed
// generation's tasks have ended: "waiting" for them, then "claimed" and
// "running"; only those three are listed.
export interface Continuation {
  id: string;
  proposalId: string;
  sourceTurnId: string;
  state: string;
  taskIds: string[];
  nodeIds: string[];
  message: string;
}

export const assistantApi = {
  // The status route asks for no credential.
  status: async (signal?: AbortSignal): Promise<AssistantStatus> => {
    let response: Response;
    try {
      response = await fetch("/api/assistant/status", { cache: "no-store", signal });
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new ApiError(0, kNetworkFailure, "network");
    }
    const said = await response.text();
    if (!response.ok) throw failureOf(response.status, said);
    return (JSON.parse(said) as { data: AssistantStatus }).data;
  },
  restart: () => send<{ restarted: boolean }>("POST", "/assistant/host/restart"),
  sessions: (zadavuId: string, signal?: AbortSignal) =>
    send<Json>("GET", `/assistant/sessions?zadavuId=${enc(zadavuId)}`, undefined, signal),
  newSession: (zadavuId: string) => send<Json>("POST", "/assistant/sessions", { zadavuId }),
  activate: (zadavuId: string, sessionId: string) =>
    send<Json>("POST", "/assistant/sessions/activate", { zadavuId, sessionId }),
  removeSession: (zadavuId: string, sessionId: string) =>
    send<Json>("DELETE", `/assistant/sessions/${enc(sessionId)}?zadavuId=${enc(zadavuId)}`),
  history: (zadavuId: string, sessionId: string, signal?: AbortSignal) =>
    send<Json>(
      "GET",
      `/assistant/history?zadavuId=${enc(zadavuId)}${sessionId ? `&sessionId=${enc(sessionId)}` : ""}`,
      undefined,
      signal,
    ),
  steer: (zadavuId: string, sessionId: string, message: string, requestId: string) =>
    send<Json>("POST", "/assistant/steer", { zadavuId, sessionId, message, requestId }),
  // Both or neither of the session and request ids.
  cancel: (zadavuId: string, sessionId: string, requestId: string) =>
    send<Json>("POST", "/assistant/cancel", sessionId && requestId ? { zadavuId, sessionId, requestId } : { zadavuId }),
  undo: (zadavuId: string, turnId: string) =>
    send<{ revision: number }>("POST", `/assistant/turns/${enc(turnId)}/undo`, { zadavuId }),
  productionRunnable: (zadavuId: string, turnId: string, proposalId: string) =>
    send<{ runnable: boolean }>("POST", `/assistant/turns/${enc(turnId)}/proposals/${enc(proposalId)}/run`, { zadavuId }),
  confirmProduction: (
    zadavuId: string,
    turnId: string,
    p: { proposalId: string; kind: string; nodeIds: string[]; continuePlan: boolean },
  ) =>
    send<JsonObject>("POST", `/assistant/turns/${enc(turnId)}/proposals/${enc(p.proposalId)}/production`, {
      zadavuId,
      proposalId: p.proposalId,
      kind: p.kind,
      nodeIds: p.nodeIds,
      ...(p.continuePlan ? { continuePlan: true } : {}),
    }),
  runScript: (zadavuId: string, turnId: string, proposalId: string, alwaysAllowSession: boolean) =>
    send<{ proposal: JsonObject; result: JsonObject | null; woken: boolean; continuationMessage: string }>(
      "POST",
      `/assistant/turns/${enc(turnId)}/script-proposals/${enc(proposalId)}/run`,
      { zadavuId, alwaysAllowSession },
    ),
  continuations: (zadavuId: string, sessionId: string, signal?: AbortSignal) =>
    send<Continuation[] | null>(
      "GET",
      `/assistant/continuations?zadavuId=${enc(zadavuId)}&sessionId=${enc(sessionId)}`,
      undefined,
      signal,
    ).then((l) => l ?? []),
  // Cancels every pending continuation of the session, a running one too.
  cancelContinuations: (zadavuId: string, sessionId: string) =>
    send<{ cancelled: boolean }>("POST", "/assistant/continuations/cancel", { zadavuId, sessionId }),
  settings: () => send<{ skillScriptAutoRun: boolean }>("GET", "/assistant/settings"),
  setAutoRun: (on: boolean) => send<{ skillScriptAutoRun: boolean }>("PATCH", "/assistant/settings", { skillScriptAutoRun: on }),
  skillContext: (zadavuId: string, sessionId: string, signal?: AbortSignal) =>
    send<Json>("GET", `/assistant/canvases/${enc(zadavuId)}/skill-context?sessionId=${enc(sessionId)}`, undefined, signal),
  changeSkillContext: (
    zadavuId: string,
    change: { sessionId: string; action: string; expectedRevision: number; requestId: string; pins?: SkillPin[] },
  ) => send<Json>("POST", `/assistant/canvases/${enc(zadavuId)}/skill-context`, change),

  // The chat: the host's stream, one event per line, handed to `onEvent`
  // as it comes. A refusal before the stream is thrown with the route's
  // message.
  chat: async (body: ChatRequest, onEvent: (ev: JsonObject) => void, signal?: AbortSignal): Promise<void> => {
    const response = await open("POST", "/assistant/chat", body, signal);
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

// What the assistant panel shows of a conversation: its turns, each with
// the user's words, the assistant's streamed answer, the operations the
// assistant ran (name, resulting revision, outcome), the ledger's change
// summary, the render outputs and the proposals waiting for the user.
//
// Turns come from two sources that say the same things: the agent host's
// chat stream (one JSON object per line, ended by the turn's "turn_end",
// which the desktop extends with the ledger's facts) and the history
// route (the host's stored turns with the same facts added). The host's
// own event names are its business; the reader takes the usual spellings
// and ignores what it does not know, so an unknown event never breaks a
// turn on the screen.
import type { Json, JsonObject } from "../api";

export interface TurnOperation {
  // The operation's id of this turn (the tool call's), "" when not given.
  callId: string;
  name: string;
  // The canvas revision the operation's result reports.
  revision: number | null;
  state: "running" | "done" | "failed";
  error: string;
}

export interface TurnChange {
  revisionBefore: number;
  revisionAfter: number;
  createdNodeIds: string[];
  updatedNodeIds: string[];
  deletedNodeIds: string[];
  createdEdgeIds: string[];
  deletedEdgeIds: string[];
  documentUpdated: boolean;
  timelineUpdated: boolean;
}

export interface TurnOutput {
  taskId: string;
  kind: string;
  sourceRevision: number | null;
  resourceId: string;
  fileName: string;
}

export interface ScriptProposal {
  proposalId: string;
  turnId: string;
  skillName: string;
  version: string;
  scriptPath: string;
  interpreter: string;
  args: string[];
  stdinPreview: string;
  hasStdin: boolean;
  timeoutSec: number;
  note: string;
  status: string;
  result: ScriptResult | null;
}

export interface ScriptResult {
  exitCode: number;
  timedOut: boolean;
  cancelled: boolean;
  stdout: string;
  stderr: string;
}

// A generation the assistant proposed and the user must confirm: the
// proposal operation's result.
export interface ProductionProposal {
  proposalId: string;
  kind: string;
  nodeIds: string[];
  model: string;
  note: string;
  // Titles of the planned targets, for the card.
  targets: string[];
  estimate: string;
  // A whole production plan beside the first batch.
  plan: boolean;
}

export interface ShownTurn {
  turnId: string;
  userText: string;
  text: string;
  operations: TurnOperation[];
  state: "running" | "done" | "failed";
  error: string;
  undone: boolean;
  change: TurnChange | null;
  outputs: TurnOutput[];
  permissionMode: string;
  scriptProposals: ScriptProposal[];
  productions: ProductionProposal[];
  proposalsInvalidated: boolean;
  skills: string[];
  // What the host said of the turn besides its answer, such as running
  // without tools.
  notice: string;
}

export function newTurn(turnId: string, userText: string, permissionMode: string): ShownTurn {
  return {
    turnId,
    userText,
    text: "",
    operations: [],
    state: "running",
    error: "",
    undone: false,
    change: null,
    outputs: [],
    permissionMode,
    scriptProposals: [],
    productions: [],
    proposalsInvalidated: false,
    skills: [],
    notice: "",
  };
}

// ---- JSON readers

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
function text(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}
function firstText(o: JsonObject, keys: string[]): string {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string" && v !== "") return v;
  }
  return "";
}
function whole(v: Json | undefined): number | null {
  return typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : null;
}
function texts(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}
function objects(v: Json | undefined): JsonObject[] {
  return Array.isArray(v) ? v.filter(isObject) : [];
}
// The tasks a confirmed generation says it started: its `taskIds`, or the
// ids of its `tasks`.
export function startedTaskIds(v: Json | undefined): string[] {
  if (!isObject(v)) return [];
  const ids = [...texts(v.taskIds), ...objects(v.tasks).map((t) => firstText(t, ["id", "taskId"]))];
  return ids.filter((id) => id !== "");
}

// An error given as a text or as an object with a message.
function errorOf(v: Json | undefined): string {
  if (typeof v === "string") return v;
  if (isObject(v)) return firstText(v, ["msg", "message", "error", "reason"]);
  return "";
}

export function parseChange(v: Json | undefined): TurnChange | null {
  if (!isObject(v)) return null;
  return {
    revisionBefore: whole(v.revisionBefore) ?? 0,
    revisionAfter: whole(v.revisionAfter) ?? 0,
    createdNodeIds: texts(v.createdNodeIds),
    updatedNodeIds: texts(v.updatedNodeIds),
    deletedNodeIds: texts(v.deletedNodeIds),
    createdEdgeIds: texts(v.createdEdgeIds),
    deletedEdgeIds: texts(v.deletedEdgeIds),
    documentUpdated: v.documentUpdated === true,
    timelineUpdated: v.timelineUpdated === true,
  };
}

// Whether a turn changed anything an undo could put back: the ledger's
// change, or an operation that ended with a new canvas revision. A turn
// that only talked or read offers no undo (the ledger would refuse it).
export function turnChanged(turn: { change: TurnChange | null; operations: TurnOperation[] }): boolean {
  return turn.change !== null || turn.operations.some((op) => op.state === "done" && op.revision !== null);
}

export function changeSummary(c: TurnChange): string {
  const parts: string[] = [`版本 ${c.revisionBefore} → ${c.revisionAfter}`];
  const count = (n: number, what: string) => n > 0 && parts.push(`${what} ${n} 个`);
  count(c.createdNodeIds.length, "新建节点");
  count(c.updatedNodeIds.filter((id) => !c.createdNodeIds.includes(id)).length, "修改节点");
  count(c.deletedNodeIds.length, "删除节点");
  count(c.createdEdgeIds.length, "新建连线");
  count(c.deletedEdgeIds.length, "删除连线");
  if (c.documentUpdated) parts.push("整体改写画布");
  if (c.timelineUpdated) parts.push("时间线已更新");
  return parts.join("，");
}

function parseOutputs(v: Json | undefined): TurnOutput[] {
  return objects(v).map((o) => ({
    taskId: text(o.taskId),
    kind: text(o.kind),
    sourceRevision: whole(o.sourceRevision),
    resourceId: text(o.resourceId),
    fileName: text(o.fileName),
  }));
}

function parseScriptResult(v: Json | undefined): ScriptResult | null {
  if (!isObject(v)) return null;
  return {
    exitCode: whole(v.exitCode) ?? 0,
    timedOut: v.timedOut === true,
    cancelled: v.cancelled === true,
    stdout: text(v.stdout),
    stderr: text(v.stderr),
  };
}

export function parseScriptProposal(o: JsonObject): ScriptProposal | null {
  const proposalId = text(o.proposalId);
  if (!proposalId) return null;
  return {
    proposalId,
    turnId: text(o.turnId),
    skillName: text(o.skillName) || text(o.skillId),
    version: text(o.version),
    scriptPath: text(o.scriptPath),
    interpreter: text(o.interpreter),
    args: texts(o.args),
    stdinPreview: text(o.stdinPreview),
    hasStdin: o.hasStdin === true,
    timeoutSec: whole(o.timeoutSec) ?? 0,
    note: text(o.note),
    status: text(o.status),
    result: parseScriptResult(o.result),
  };
}

function parseScriptProposals(v: Json | undefined): ScriptProposal[] {
  return objects(v)
    .map(parseScriptProposal)
    .filter((p): p is ScriptProposal => p !== null);
}

function parseProduction(o: JsonObject): ProductionProposal | null {
  const proposalId = text(o.proposalId);
  const kind = text(o.kind);
  if (!proposalId || !kind || !Array.isArray(o.targets)) return null;
  const estimate = o.estimate;
  return {
    proposalId,
    kind,
    nodeIds: texts(o.nodeIds),
    model: text(o.model),
    note: text(o.note),
    targets: objects(o.targets).map((t) => text(t.title) || text(t.nodeId)),
    estimate: isObject(estimate) ? firstText(estimate, ["text", "summary", "label"]) : text(estimate),
    plan: isObject(o.production),
  };
}

// Adds what an operation's result brings for the user: a script run that
// waits for confirmation, a generation to confirm.
function takeResult(turn: ShownTurn, result: Json | undefined) {
  if (!isObject(result)) return;
  if (isObject(result.proposal)) {
    const p = parseScriptProposal(result.proposal);
    if (p) upsertScript(turn, p);
  }
  const production = parseProduction(result);
  if (production && !turn.productions.some((p) => p.proposalId === production.proposalId)) {
    turn.productions.push(production);
  }
}

function upsertScript(turn: ShownTurn, p: ScriptProposal) {
  const i = turn.scriptProposals.findIndex((q) => q.proposalId === p.proposalId);
  if (i < 0) turn.scriptProposals.push(p);
  else turn.scriptProposals[i] = p;
}

function resultRevision(o: JsonObject): number | null {
  const direct = whole(o.revision);
  if (direct !== null) return direct;
  for (const k of ["result", "output", "data"]) {
    const r = o[k];
    if (isObject(r)) {
      const v = whole(r.revision);
      if (v !== null) return v;
    }
    if (typeof r === "string") {
      try {
        const parsed = JSON.parse(r) as Json;
        if (isObject(parsed) && whole(parsed.revision) !== null) return whole(parsed.revision);
      } catch {
        // Not JSON: no revision.
      }
    }
  }
  return null;
}

function operationName(o: JsonObject): string {
  const fn = o.function;
  return firstText(o, ["name", "op", "operation", "tool", "toolName"]) || (isObject(fn) ? text(fn.name) : "");
}

function findOperation(turn: ShownTurn, callId: string, name: string): TurnOperation | undefined {
  if (callId) {
    const byId = turn.operations.find((op) => op.callId === callId);
    if (byId) return byId;
  }
  for (let i = turn.operations.length - 1; i >= 0; i--) {
    const op = turn.operations[i];
    if (op.state === "running" && (!name || op.name === name)) return op;
  }
  return undefined;
}

const kTextEvents = new Set(["delta", "text", "text_delta", "content", "content_delta", "assistant_delta", "message_delta", "answer"]);
const kCallEvents = new Set(["tool_call", "tool_start", "tool_use", "operation", "operation_start", "op_start", "tool"]);
const kResultEvents = new Set(["tool_result", "tool_end", "tool_done", "operation_result", "operation_end", "op_result", "op_end"]);
const kErrorEvents = new Set(["error", "turn_error", "model_error"]);

// Folds one event of the host's stream into the turn. Gives the session id
// the event names, if any.
export function applyEvent(turn: ShownTurn, ev: JsonObject): string {
  const type = text(ev.type);
  const sessionId = text(ev.sessionId);
  if (type === "turn_end") {
    const id = text(ev.turnId);
    if (id && turn.turnId && id !== turn.turnId) return sessionId;
    if (id) turn.turnId = id;
    applyLedgerFacts(turn, ev);
    const failure = errorOf(ev.error) || (ev.ok === false ? firstText(ev, ["msg", "message", "reason"]) : "");
    const status = text(ev.status) || text(ev.state);
    if (failure) turn.error = failure;
    if (!turn.text) turn.text = firstText(ev, ["text", "answer", "reply"]);
    turn.state = failure || turn.error || status === "failed" || status === "error" ? "failed" : "done";
    for (const op of turn.operations) if (op.state === "running") op.state = turn.state === "failed" ? "failed" : "done";
    return sessionId;
  }
  // The first event that names the turn names this one.
  if (!turn.turnId && typeof ev.turnId === "string") turn.turnId = ev.turnId;
  if (kTextEvents.has(type)) {
    turn.text += firstText(ev, ["text", "delta", "content"]);
    return sessionId;
  }
  if (kCallEvents.has(type)) {
    const name = operationName(ev);
    const callId = firstText(ev, ["callId", "toolCallId", "id"]);
    // An event that already carries the result is a whole operation.
    const done = ev.result !== undefined || ev.revision !== undefined || ev.ok !== undefined || ev.error !== undefined;
    if (!name) return sessionId;
    const existing = callId ? turn.operations.find((op) => op.callId === callId) : undefined;
    const op = existing ?? { callId, name, revision: null, state: "running" as const, error: "" };
    if (!existing) turn.operations.push(op);
    if (done) finishOperation(turn, op, ev);
    return sessionId;
  }
  if (kResultEvents.has(type)) {
    const name = operationName(ev);
    const callId = firstText(ev, ["callId", "toolCallId", "id"]);
    let op = findOperation(turn, callId, name);
    if (!op) {
      if (!name) return sessionId;
      op = { callId, name, revision: null, state: "running", error: "" };
      turn.operations.push(op);
    }
    finishOperation(turn, op, ev);
    return sessionId;
  }
  if (kErrorEvents.has(type)) {
    turn.error = errorOf(ev.error) || firstText(ev, ["msg", "message", "reason"]) || "助手出错了";
    return sessionId;
  }
  if (type === "notice") {
    turn.notice = firstText(ev, ["message", "msg"]);
    return sessionId;
  }
  if (type === "script_proposal" && isObject(ev.proposal)) {
    const p = parseScriptProposal(ev.proposal);
    if (p) upsertScript(turn, p);
  }
  return sessionId;
}

function finishOperation(turn: ShownTurn, op: TurnOperation, ev: JsonObject) {
  const failure = errorOf(ev.error) || (ev.ok === false ? firstText(ev, ["msg", "message", "reason"]) : "");
  op.state = failure ? "failed" : "done";
  op.error = failure;
  op.revision = resultRevision(ev) ?? op.revision;
  let result: Json | undefined = ev.result;
  if (typeof result === "string") {
    try {
      result = JSON.parse(result) as Json;
    } catch {
      result = undefined;
    }
  }
  takeResult(turn, result);
}

// The facts the desktop adds from its ledger, on a turn end and on every
// turn of a history answer.
function applyLedgerFacts(turn: ShownTurn, o: JsonObject) {
  if (Array.isArray(o.outputs)) turn.outputs = parseOutputs(o.outputs);
  if (o.undone !== undefined) turn.undone = o.undone === true;
  if (o.change !== undefined) turn.change = parseChange(o.change);
  if (typeof o.permissionMode === "string" && o.permissionMode) turn.permissionMode = o.permissionMode;
  if (o.proposalsInvalidated !== undefined) turn.proposalsInvalidated = o.proposalsInvalidated === true;
  for (const p of parseScriptProposals(o.scriptProposals)) upsertScript(turn, p);
  const skills = objects(o.skills)
    .map((s) => [text(s.skillName) || text(s.skillId), text(s.version)].filter(Boolean).join(" "))
    .filter(Boolean);
  if (skills.length > 0) turn.skills = skills;
}

// One line of the chat stream as an event, or null. Lines may come as
// server-sent events ("data: {...}"); blank and other lines are skipped.
export function parseLine(line: string): JsonObject | null {
  let t = line.trim();
  if (t.startsWith("data:")) t = t.slice(5).trim();
  if (!t.startsWith("{")) return null;
  try {
    const v = JSON.parse(t) as Json;
    return isObject(v) ? v : null;
  } catch {
    return null;
  }
}

// Splits the text read so far into whole lines; the piece after the last
// line feed waits for the next read.
export function takeLines(buffer: string): { lines: string[]; rest: string } {
  const lines = buffer.split("\n");
  const rest = lines.pop() ?? "";
  return { lines, rest };
}

// A turn of a history answer.
export function turnFromHistory(o: JsonObject, running: boolean): ShownTurn {
  const turn = newTurn(text(o.turnId), "", text(o.permissionMode));
  turn.userText = firstText(o, ["userText", "message", "prompt", "input", "user"]);
  turn.text = firstText(o, ["text", "answer", "reply", "assistantText", "output"]);
  for (const key of ["events", "items"]) {
    for (const ev of objects(o[key])) applyEvent(turn, ev);
  }
  for (const key of ["operations", "ops", "tools", "toolCalls"]) {
    for (const call of objects(o[key])) {
      const name = operationName(call);
      if (!name) continue;
      const op: TurnOperation = { callId: firstText(call, ["callId", "id"]), name, revision: null, state: "done", error: "" };
      turn.operations.push(op);
      finishOperation(turn, op, call);
    }
  }
  applyLedgerFacts(turn, o);
  turn.notice = text(o.notice);
  const failure = errorOf(o.error);
  if (failure) turn.error = failure;
  const status = text(o.status) || text(o.state);
  turn.state = running ? "running" : failure || status === "failed" || status === "error" ? "failed" : "done";
  return turn;
}

export function turnsFromHistory(data: Json): ShownTurn[] {
  if (!isObject(data)) return [];
  const active = isObject(data.active) ? text(data.active.turnId) : "";
  const turns = objects(data.turns).map((t) => turnFromHistory(t, text(t.turnId) !== "" && text(t.turnId) === active));
  if (active && !turns.some((t) => t.turnId === active) && isObject(data.active)) {
    turns.push(turnFromHistory(data.active, true));
  }
  return turns;
}

// The history the host lists, over the turns shown: what only the page knows
// (a turn's words before the host wrote them, a failure, an undo pressed
// while the history was on its way) stays.
export function mergedTurns(history: ShownTurn[], local: ShownTurn[]): ShownTurn[] {
  const byId = new Map(local.filter((t) => t.turnId).map((t) => [t.turnId, t]));
  const out = history.map((h) => {
    const l = byId.get(h.turnId);
    if (!l) return h;
    byId.delete(h.turnId);
    return {
      ...h,
      userText: h.userText || l.userText,
      text: h.text || l.text,
      error: h.error || l.error,
      notice: h.notice || l.notice,
      state: h.state === "running" ? h.state : l.state === "failed" ? "failed" : h.state,
      undone: h.undone || l.undone,
      operations: h.operations.length > 0 ? h.operations : l.operations,
      productions: h.productions.length > 0 ? h.productions : l.productions,
      scriptProposals: h.scriptProposals.length > 0 ? h.scriptProposals : l.scriptProposals,
    };
  });
  // Turns the host did not list (refused before the host saw them) stay.
  return [...out, ...local.filter((t) => !t.turnId || byId.has(t.turnId))];
}

// Marks the turn undone in the list shown now, whichever copy of it the
// undo started from.
export function markUndone(turns: ShownTurn[], turnId: string): void {
  for (const t of turns) if (t.turnId === turnId) t.undone = true;
}

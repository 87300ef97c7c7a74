// One turn of a creation conversation, as pure functions: the two
// messages a send writes (the user's words and the assistant's message
// that waits for its task), the prompt that carries the earlier turns,
// the task request whose metadata names the conversation and the
// assistant message (so delivery writes the result into that message),
// and how a stored message reads back for the panel.
import type { ConversationDocument, Json, JsonObject, TaskView } from "../api";
import { defaultValues, imageConfig, parameterFields, type ModelChoice } from "./generation";
import { videoFields } from "./types/video/capability";
import type { TaskCreateBody } from "../drama/promptTasks";

export type TurnMode = "text" | "image" | "video";

export const kTurnModes: { mode: TurnMode; label: string }[] = [
  { mode: "text", label: "文本" },
  { mode: "image", label: "图片" },
  { mode: "video", label: "视频" },
];

// The surface that starts the task: the task service reads the
// conversation and the message of a "create-page" task's metadata as the
// place its result goes.
export const kCreatePageSource = "create-page";

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function text(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}

function strings(v: Json | undefined): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.trim()) : [];
}

// The resource of a result address the workspace serves ("/api/resources/<id>/file").
export function resultResource(url: Json): string | null {
  if (typeof url !== "string") return null;
  const m = /^\/api\/resources\/([^/?#]+)\/file$/.exec(url.trim());
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

export interface ShownMessage {
  id: string;
  role: string;
  mode: string;
  content: string;
  status: string;
  taskIds: string[];
  // Stored resources among the message's results.
  results: string[];
  effectKeys: string[];
  // The model the turn was sent to, as the list named it.
  modelLabel: string;
  modelKey: string;
  // Why the turn's task never started.
  failure: string;
}

export function messagesOf(doc: ConversationDocument | undefined): ShownMessage[] {
  const out: ShownMessage[] = [];
  for (const m of doc?.messages ?? []) {
    if (!isObject(m)) continue;
    out.push({
      id: text(m.id),
      role: text(m.role),
      mode: text(m.mode),
      content: text(m.content),
      status: text(m.status),
      taskIds: strings(m.taskIds),
      results: (Array.isArray(m.resultUrls) ? m.resultUrls : []).map(resultResource).filter((id): id is string => id !== null),
      effectKeys: strings(m.generationEffectKeys),
      modelLabel: text(m.modelLabel),
      modelKey: text(m.modelKey),
      failure: text(m.failure),
    });
  }
  return out;
}

// The key under which one output of a task is written into a message:
// delivery and the page's own attach use the same, so it lands once.
export function attachKey(taskId: string, messageId: string): string {
  return `attach-message:${taskId}:${messageId}:0`;
}

// A message that names a finished task whose result it does not yet hold.
export function awaitsResult(m: ShownMessage, taskId: string): boolean {
  return m.status !== "done" && !m.effectKeys.includes(attachKey(taskId, m.id));
}

// The admission key of a turn's task: the same key admits one task, so a
// send repeated after a lost answer (or a reload) finds the first task.
export function turnOperationId(assistantMessageId: string): string {
  return `op-${assistantMessageId}`;
}

// The user's words and the assistant message that waits for the task.
export function turnMessages(userId: string, assistantId: string, words: string, mode: TurnMode, choice: ModelChoice): JsonObject[] {
  return [
    { id: userId, role: "user", content: words, mode },
    { id: assistantId, role: "assistant", mode, status: "pending", taskIds: [], modelLabel: choice.label, modelKey: choice.key },
  ];
}

const kTranscriptTurns = 12;
const kTurnChars = 600;

function cut(s: string, n: number): string {
  const cps = Array.from(s.trim());
  return cps.length > n ? cps.slice(0, n).join("") + "…" : cps.join("");
}

// The turns before message `index`, one line each: the user's words, the
// assistant's text or what it made. A turn without an answer (still
// waiting, failed) says nothing to the model.
export function transcriptBefore(messages: readonly Json[], index: number): string[] {
  const lines: string[] = [];
  for (const m of messages.slice(0, Math.max(0, index))) {
    if (!isObject(m)) continue;
    const role = text(m.role);
    const content = text(m.content).trim();
    if (!content) continue;
    if (role === "user") lines.push(`用户：${cut(content, kTurnChars)}`);
    else if (role === "assistant" && text(m.status) === "done") lines.push(`助手：${cut(content, kTurnChars)}`);
  }
  return lines.slice(-kTranscriptTurns);
}

// The prompt of a turn: its words and the earlier turns. A text model
// reads the conversation and then the newest message; a picture or a clip
// is described by the newest message first, the conversation after it as
// context.
export function turnPrompt(messages: readonly Json[], userIndex: number, mode: TurnMode): string {
  const words = text(isObject(messages[userIndex]) ? (messages[userIndex] as JsonObject).content : "").trim();
  const earlier = transcriptBefore(messages, userIndex);
  if (earlier.length === 0) return words;
  if (mode === "text") return `以下是这段创作对话的前文：\n${earlier.join("\n")}\n\n用户的最新消息：\n${words}`;
  return `${words}\n\n（参考这段创作对话的前文：\n${earlier.join("\n")}）`;
}

export interface TurnTaskInput {
  conversationId: string;
  zadavuId: string;
  assistantId: string;
  mode: TurnMode;
  choice: ModelChoice;
  prompt: string;
}

function videoConfig(choice: ModelChoice): JsonObject {
  const config: JsonObject = {};
  for (const f of videoFields(choice.capability)) {
    const v = f.defaultValue;
    if (v === undefined || v === "") continue;
    if (f.key === "size") config.size = String(v);
    if (f.key === "seconds") config.videoSeconds = String(v);
    if (f.key === "vquality") config.vquality = String(v);
  }
  return config;
}

// POST "/tasks" for a turn. A channel of the user's configuration is named
// by its id; a logical model by its own id.
export function turnTaskRequest(r: TurnTaskInput): TaskCreateBody {
  const { choice } = r;
  const config: JsonObject = { model: choice.model };
  const ch = choice.channel;
  if (ch) {
    for (const key of ["id", "apiFormat", "interfaceType"]) {
      const v = typeof ch[key] === "string" ? (ch[key] as string).trim() : "";
      if (v) config[key === "id" ? "channelId" : key] = v;
    }
  }
  if (r.mode === "image") Object.assign(config, imageConfig(choice, defaultValues(parameterFields(choice))));
  if (r.mode === "video") Object.assign(config, videoConfig(choice));
  const type = r.mode === "image" ? "zadavu_image" : r.mode === "video" ? "zadavu_video" : "zadavu_text";
  const body: TaskCreateBody = {
    projectId: r.zadavuId,
    type,
    prompt: r.prompt,
    model: choice.model,
    input: {
      mode: r.mode,
      prompt: r.prompt,
      config,
      metadata: {
        source: kCreatePageSource,
        conversationId: r.conversationId,
        messageId: r.assistantId,
        batchIndex: 0,
        batchCount: 1,
        clientOperationId: turnOperationId(r.assistantId),
      },
    },
  };
  if (choice.logicalModelId) body.logicalModelId = choice.logicalModelId;
  return body;
}

// The document with `messageId` naming `taskId` as its task, or null when
// the message is no longer there.
export function withTask(doc: ConversationDocument, messageId: string, taskId: string): ConversationDocument | null {
  let found = false;
  const messages = (doc.messages ?? []).map((m) => {
    if (!isObject(m) || text(m.id) !== messageId) return m;
    found = true;
    const ids = strings(m.taskIds);
    return { ...m, taskIds: ids.includes(taskId) ? ids : [...ids, taskId] };
  });
  return found ? { ...doc, messages } : null;
}

// The document with the turn's message marked as never started, and why.
export function withFailure(doc: ConversationDocument, messageId: string, failure: string): ConversationDocument | null {
  let found = false;
  const messages = (doc.messages ?? []).map((m) => {
    if (!isObject(m) || text(m.id) !== messageId) return m;
    found = true;
    return { ...m, status: "error", failure };
  });
  return found ? { ...doc, messages } : null;
}

// Where the assistant message's user words stand: the message just before it.
export function userIndexOf(doc: ConversationDocument, assistantId: string): number {
  const list = doc.messages ?? [];
  const at = list.findIndex((m) => isObject(m) && text(m.id) === assistantId);
  return at - 1;
}

const kTaskWords: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
};

// The progress of a turn's task, as the message shows it while it runs.
export function progressWords(t: TaskView | null): string {
  if (!t) return "正在开始生成…";
  const status = kTaskWords[t.status] ?? (t.status === "succeeded" ? "正在取回结果" : "");
  if (!status) return "";
  const stage = t.stage && t.stage !== status ? ` · ${t.stage}` : "";
  const pct = t.status === "running" && t.progress > 0 ? ` ${Math.round(t.progress)}%` : "";
  return `${status}${pct}${stage}`;
}

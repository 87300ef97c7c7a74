import { useCallback, useMemo, useState } from "react";
import { conversations, newId, tasks, type ConversationDocument, type ConversationRecord } from "../api";
import { keys } from "../keys";
import { isStale, putAnswer, useServerData, useWrite } from "../serverData";
import {
  kTurnModes,
  messagesOf,
  turnMessages,
  turnPrompt,
  turnTaskRequest,
  userIndexOf,
  withFailure,
  withTask,
  type TurnMode,
} from "./conversationTurns";
import { ConversationTurn, startingTurns, type TurnHost } from "./ConversationTurn";
import { useModelChoices } from "./editor/feeds";
import type { ModelChoice } from "./generation";

// The message being written and the assistant message that will answer
// it: their ids are made once, so a save repeated after a lost answer
// sends the same document and the server recognises it.
interface Draft {
  id: string;
  replyId: string;
  text: string;
}

const freshDraft = (): Draft => ({ id: newId(), replyId: newId(), text: "" });

// A turn still on its way: the list is read again until it lands.
function waiting(list: ConversationRecord[] | undefined): boolean {
  return (list ?? []).some((r) => messagesOf(r.document).some((m) => m.role === "assistant" && m.status === "pending"));
}

// Names `taskId` in the message, over whatever another window saved
// meanwhile: the task has started, so its message must name it.
async function bindTask(record: ConversationRecord, messageId: string, taskId: string): Promise<ConversationRecord> {
  let r = record;
  for (let attempt = 0; ; attempt++) {
    const shown = messagesOf(r.document).find((m) => m.id === messageId);
    if (shown?.taskIds.includes(taskId)) return r;
    const doc = r.document && withTask(r.document, messageId, taskId);
    if (!doc) throw new Error("这条消息已不在对话中，生成结果无法写入");
    try {
      return await conversations.save(doc, r.revision);
    } catch (e) {
      if (!isStale(e) || attempt >= 3) throw e;
      r = await conversations.load(r.id);
    }
  }
}

// The creation conversations beside the canvas. "发送" saves the user's
// words with an assistant message waiting for its answer, starts the task
// of the chosen mode and model with the earlier turns in its prompt, and
// names the task in that message; delivery writes the result there. Each
// save sends the whole document at the revision last read; when another
// window saved first the server refuses, the typed text stays, and
// "重新载入" reads the newer version to send it again on.
export function ConversationPanel({ zadavuId, onClose }: { zadavuId: string; onClose: () => void }) {
  // The list and the open conversation are one read: a save shows in both.
  const read = useServerData(
    keys.conversations,
    async (signal) => {
      const got = await conversations.list(signal);
      const gone = new Set(got.deletedIds ?? []);
      return (got.conversations ?? []).filter((r) => !r.deleted && !gone.has(r.id));
    },
    { every: (list) => (waiting(list) ? 1500 : false) },
  );
  const records = read.data;
  const { choices } = useModelChoices(true);
  const [selected, setSelected] = useState("");
  const [draft, setDraft] = useState<Draft>(freshDraft);
  const [title, setTitle] = useState("");
  const [mode, setMode] = useState<TurnMode>("text");
  const [modelKey, setModelKey] = useState("");
  const saving = useWrite();
  const busy = saving.pending;
  // A refusal because the conversation moved keeps what the user typed and
  // says so beside "重新载入".
  const conflict = saving.stale ? saving.error : "";
  const error = (saving.stale ? "" : saving.error) || read.error;

  const current = records?.find((r) => r.id === selected);
  const offered = (choices ?? []).filter((c) => c.kind === mode);
  const choice = offered.find((c) => c.key === modelKey) ?? offered[0];

  // A saved record is shown at once, first in the list, and the list is
  // read again.
  const put = useCallback(
    (record: ConversationRecord) =>
      putAnswer<ConversationRecord[]>(keys.conversations, (list) => [record, ...(list ?? []).filter((r) => r.id !== record.id)]),
    [],
  );

  const write = (fn: () => Promise<void>) => saving.run(fn, [keys.conversations]);

  // The turn's task, started with the turns before it in its prompt and
  // named in its message. A refused start is written into the message.
  const startTurn = useCallback(async (record: ConversationRecord, assistantId: string, turnMode: TurnMode, turnChoice: ModelChoice) => {
    const doc = record.document as ConversationDocument;
    const prompt = turnPrompt(doc.messages ?? [], userIndexOf(doc, assistantId), turnMode);
    startingTurns.add(assistantId);
    try {
      let taskId: string;
      try {
        const body = turnTaskRequest({ conversationId: record.id, zadavuId, assistantId, mode: turnMode, choice: turnChoice, prompt });
        taskId = (await tasks.create(body)).id;
      } catch (e) {
        const failed = withFailure(doc, assistantId, e instanceof Error ? e.message : String(e));
        if (failed) put(await conversations.save(failed, record.revision).catch(() => record));
        throw e;
      }
      put(await bindTask(record, assistantId, taskId));
    } finally {
      startingTurns.delete(assistantId);
    }
  }, [zadavuId, put]);

  const create = () =>
    write(async () => {
      const doc: ConversationDocument = { id: newId(), title: "新创作", zadavuId, messages: [] };
      const saved = await conversations.save(doc, 0);
      put(saved);
      setSelected(saved.id);
      setTitle(saved.document?.title ?? "");
      setDraft(freshDraft());
    });

  const open = (r: ConversationRecord) => {
    setSelected(r.id);
    setTitle(r.document?.title ?? "");
    saving.clear();
  };

  const send = () => {
    if (!current?.document || !draft.text.trim() || !choice) return;
    const base = current.document;
    const turnMode = mode;
    const turnChoice = choice;
    const doc: ConversationDocument = {
      ...base,
      messages: [...(base.messages ?? []), ...turnMessages(draft.id, draft.replyId, draft.text, turnMode, turnChoice)],
    };
    const replyId = draft.replyId;
    // A save whose answer was lost may show since: its turn is started on
    // what it stored, not added twice.
    const landed = messagesOf(base).some((m) => m.id === draft.id);
    startingTurns.add(replyId);
    void write(async () => {
      try {
        const saved = landed ? current : await conversations.save(doc, current.revision);
        // The sent message and the emptied draft show in one render; the box
        // is read-only while a write is on its way, so nothing typed meanwhile
        // is cleared here.
        setDraft((d) => (d.id === draft.id ? freshDraft() : d));
        put(saved);
        await startTurn(saved, replyId, turnMode, turnChoice);
      } finally {
        startingTurns.delete(replyId);
      }
    });
  };

  const rename = () => {
    if (!current?.document) return;
    const doc: ConversationDocument = { ...current.document, title };
    void write(async () => {
      const saved = await conversations.save(doc, current.revision);
      put(saved);
      setTitle(saved.document?.title ?? "");
    });
  };

  const reload = () =>
    write(async () => {
      if (!current) return;
      const fresh = await conversations.load(current.id);
      put(fresh);
      setTitle(fresh.document?.title ?? "");
    });

  const remove = (r: ConversationRecord) =>
    write(async () => {
      await conversations.remove(r.id, r.revision);
      if (selected === r.id) setSelected("");
    });

  const currentId = current?.id ?? "";
  const runWrite = saving.run;
  const host: TurnHost = useMemo(
    () => ({
      conversationId: currentId,
      zadavuId,
      put,
      busy,
      bind: async (messageId, taskId) => {
        const r = await conversations.load(currentId);
        put(await bindTask(r, messageId, taskId));
      },
      resend: (messageId) =>
        void runWrite(async () => {
          const r = await conversations.load(currentId);
          const m = messagesOf(r.document).find((x) => x.id === messageId);
          const again = (choices ?? []).find((c) => c.key === m?.modelKey);
          if (!m || !r.document) return;
          if (!again) throw new Error("这条消息所用的模型已不可用，请重新选择模型后发送");
          const reset: ConversationDocument = {
            ...r.document,
            messages: (r.document.messages ?? []).map((x) =>
              typeof x === "object" && x !== null && !Array.isArray(x) && x.id === messageId ? { ...x, status: "pending", failure: "" } : x,
            ),
          };
          const saved = await conversations.save(reset, r.revision);
          put(saved);
          await startTurn(saved, messageId, (m.mode || "text") as TurnMode, again);
        }, [keys.conversations]),
    }),
    [currentId, zadavuId, put, busy, choices, runWrite, startTurn],
  );

  return (
    <aside className="zx-side zx-conversations" role="region" aria-label="创作对话">
      <div className="zx-toolbar">
        <strong>创作对话</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" disabled={busy} onClick={() => void create()}>
          新建对话
        </button>
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {records === null && !error && <p className="zx-muted">正在加载…</p>}
      {records !== null && records.length === 0 && <p className="zx-muted">还没有对话</p>}
      <ul className="zx-history" aria-label="对话列表">
        {(records ?? []).map((r) => (
          <li key={r.id} data-conversation-id={r.id}>
            <button className="zx-button small" aria-pressed={r.id === selected} onClick={() => open(r)}>
              {r.document?.title || "新创作"}
            </button>
            <span className="zx-spacer" />
            <button className="zx-button small" disabled={busy} onClick={() => void remove(r)}>
              删除
            </button>
          </li>
        ))}
      </ul>
      {current && (
        <div className="zx-field" data-testid="conversation" data-revision={current.revision}>
          <div className="zx-task-line">
            <input aria-label="对话标题" value={title} onChange={(e) => setTitle(e.target.value)} maxLength={120} />
            <button className="zx-button small" disabled={busy} onClick={rename}>
              重命名
            </button>
          </div>
          {conflict && (
            <div className="zx-banner zx-error" role="alert">
              <span>{conflict}</span>
              <button className="zx-button small" disabled={busy} onClick={() => void reload()}>
                重新载入
              </button>
            </div>
          )}
          <ul className="zx-history zx-conversation-turns" aria-label="对话消息">
            {messagesOf(current.document).map((m) => (
              <ConversationTurn key={m.id} m={m} host={host} />
            ))}
          </ul>
          <div className="zx-task-line">
            <select aria-label="生成方式" value={mode} disabled={busy} onChange={(e) => setMode(e.target.value as TurnMode)}>
              {kTurnModes.map((t) => (
                <option key={t.mode} value={t.mode}>
                  {t.label}
                </option>
              ))}
            </select>
            <select aria-label="生成模型" value={choice?.key ?? ""} disabled={busy || offered.length === 0} onChange={(e) => setModelKey(e.target.value)}>
              {offered.length === 0 && <option value="">没有可用模型</option>}
              {offered.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
          </div>
          {choices !== null && offered.length === 0 && (
            <p className="zx-muted">没有可用的{kTurnModes.find((t) => t.mode === mode)?.label}模型，请先在设置中添加渠道和模型</p>
          )}
          <textarea
            aria-label="输入消息"
            rows={3}
            value={draft.text}
            readOnly={busy}
            onChange={(e) => setDraft({ ...draft, text: e.target.value })}
          />
          <button className="zx-button primary" disabled={busy || !draft.text.trim() || !choice} onClick={send}>
            发送
          </button>
        </div>
      )}
    </aside>
  );
}

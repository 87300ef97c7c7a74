import { useState } from "react";
import {
  conversations,
  newId,
  resourceFileUrl,
  type ConversationDocument,
  type ConversationRecord,
  type Json,
} from "../api";
import { keys } from "../keys";
import { putAnswer, useServerData, useWrite } from "../serverData";

interface ShownMessage {
  id: string;
  role: string;
  content: string;
  status: string;
  // Stored resources among the message's results, shown as images.
  results: string[];
}

const kStatusText: Record<string, string> = {
  pending: "等待生成",
  streaming: "生成中",
  error: "生成失败",
  cancelled: "已取消",
};

// The resource of a result address the workspace serves ("/api/resources/<id>/file").
function resultResource(url: Json): string | null {
  if (typeof url !== "string") return null;
  const m = /^\/api\/resources\/([^/?#]+)\/file$/.exec(url.trim());
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return null;
  }
}

function messagesOf(doc: ConversationDocument | undefined): ShownMessage[] {
  const out: ShownMessage[] = [];
  for (const m of doc?.messages ?? []) {
    if (typeof m !== "object" || m === null || Array.isArray(m)) continue;
    const urls = Array.isArray(m.resultUrls) ? m.resultUrls : [];
    out.push({
      id: typeof m.id === "string" ? m.id : "",
      role: typeof m.role === "string" ? m.role : "",
      content: typeof m.content === "string" ? m.content : "",
      status: typeof m.status === "string" ? m.status : "",
      results: urls.map(resultResource).filter((id): id is string => id !== null),
    });
  }
  return out;
}

// The message being written: its id is made once, so a save repeated after
// a lost answer sends the same document and the server recognises it.
interface Draft {
  id: string;
  text: string;
}

const freshDraft = (): Draft => ({ id: newId(), text: "" });

// The creation conversations beside the canvas. Each save sends the whole
// document at the revision last read; when another window saved first the
// server refuses, the typed text stays, and "重新载入" reads the newer
// version to send it again on.
export function ConversationPanel({ zadavuId, onClose }: { zadavuId: string; onClose: () => void }) {
  // The list and the open conversation are one read: a save shows in both.
  const read = useServerData(keys.conversations, async (signal) => {
    const got = await conversations.list(signal);
    const gone = new Set(got.deletedIds ?? []);
    return (got.conversations ?? []).filter((r) => !r.deleted && !gone.has(r.id));
  });
  const records = read.data;
  const [selected, setSelected] = useState("");
  const [draft, setDraft] = useState<Draft>(freshDraft);
  const [title, setTitle] = useState("");
  const saving = useWrite();
  const busy = saving.pending;
  // A refusal because the conversation moved keeps what the user typed and
  // says so beside "重新载入".
  const conflict = saving.stale ? saving.error : "";
  const error = (saving.stale ? "" : saving.error) || read.error;

  const current = records?.find((r) => r.id === selected);

  // A saved record is shown at once, first in the list, and the list is
  // read again.
  const put = (record: ConversationRecord) =>
    putAnswer<ConversationRecord[]>(keys.conversations, (list) => [record, ...(list ?? []).filter((r) => r.id !== record.id)]);

  const write = (fn: () => Promise<void>) => saving.run(fn, [keys.conversations]);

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

  const saveDoc = async (doc: ConversationDocument, revision: number) => {
    const saved = await conversations.save(doc, revision);
    put(saved);
    return saved;
  };

  const send = () => {
    if (!current?.document || !draft.text.trim()) return;
    const base = current.document;
    const message: { [key: string]: Json } = { id: draft.id, role: "user", content: draft.text };
    const doc: ConversationDocument = { ...base, messages: [...(base.messages ?? []), message] };
    void write(async () => {
      const saved = await conversations.save(doc, current.revision);
      // The sent message and the emptied draft show in one render; the box
      // is read-only while a write is on its way, so nothing typed meanwhile
      // is cleared here.
      setDraft((d) => (d.id === draft.id ? freshDraft() : d));
      put(saved);
    });
  };

  const rename = () => {
    if (!current?.document) return;
    const doc: ConversationDocument = { ...current.document, title };
    void write(async () => {
      const saved = await saveDoc(doc, current.revision);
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

  return (
    <aside className="zx-side zx-conversations" role="region" aria-label="对话记录">
      <div className="zx-toolbar">
        <strong>对话记录</strong>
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
            <input
              aria-label="对话标题"
              value={title}
              onChange={(e) => setTitle(e.target.value)}
              maxLength={120}
            />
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
          <ul className="zx-history" aria-label="对话消息">
            {messagesOf(current.document).map((m) => (
              <li key={m.id} data-testid="conversation-message" data-role={m.role}>
                <span className="zx-muted">{m.role === "user" ? "我" : "助手"}</span>
                <span>{m.content}</span>
                {kStatusText[m.status] && <span className="zx-muted">{kStatusText[m.status]}</span>}
                {m.results.map((r) => (
                  <img key={r} className="zx-conversation-result" src={resourceFileUrl(r)} alt="生成结果" />
                ))}
              </li>
            ))}
          </ul>
          <textarea
            aria-label="输入消息"
            rows={3}
            value={draft.text}
            readOnly={busy}
            onChange={(e) => setDraft({ ...draft, text: e.target.value })}
          />
          <button className="zx-button primary" disabled={busy || !draft.text.trim()} onClick={send}>
            发送
          </button>
        </div>
      )}
    </aside>
  );
}

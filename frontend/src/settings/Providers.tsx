import { useCallback, useState } from "react";
import { ApiError, errorText, type JsonObject } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { useAction, type Action, ActionState } from "./action";
import { settings } from "./api";
import { ChannelForm } from "./ChannelForm";
import {
  applyDraft,
  assistantChoices,
  channelsOf,
  checkedModels,
  draftOf,
  keyState,
  refusedAt,
  text,
  withChannels,
  type Draft,
  type Loaded,
} from "./channelDraft";
import { Routing } from "./Routing";

// The channels of the provider configuration, edited one at a time. The
// whole document goes back with every save, at the revision it was read
// at: keys the page does not know stay as they were, and a save that lost
// the race to another window is refused by the route, never merged here.
// The draft's rules are in `channelDraft.ts`, the form in `ChannelForm.tsx`.

// The assistant's model: choosing one turns the assistant on, choosing
// none turns it off.
function AssistantModel({
  config,
  channels,
  action,
  onChoose,
}: {
  config: JsonObject | null;
  channels: JsonObject[];
  action: Action;
  onChoose: (key: string) => void;
}) {
  const chosen = text(config?.assistantModel).trim();
  const choices = assistantChoices(channels, text(config?.textModel));
  const listed = chosen === "" || choices.some((c) => c.key === chosen);
  return (
    <section className="zx-settings-assistant-model">
      <h2>创作助手</h2>
      <label>
        模型{" "}
        <select aria-label="创作助手模型" value={chosen} disabled={action.pending} onChange={(e) => onChoose(e.target.value)}>
          <option value="">未选择（助手不可用）</option>
          {!listed && <option value={chosen}>{chosen}（渠道中没有这个模型）</option>}
          {choices.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      {choices.length === 0 && <p className="zx-muted">先在渠道里添加一个文本模型（模型类型选“文本”）</p>}
    </section>
  );
}

// The stored configuration: one the program cannot read is refused with
// its words, and the page starts from an empty one at revision 0, whose
// first save writes a new file and keeps the damaged one aside.
async function readConfig(): Promise<Loaded & { refusal: string }> {
  try {
    const r = await settings.modelConfig();
    return { config: r.config, revision: r.revision, refusal: "" };
  } catch (e) {
    if (e instanceof ApiError && e.status === 409 && e.reason === "provider_config_corrupt") {
      return { config: {}, revision: 0, refusal: errorText(e) };
    }
    throw e;
  }
}

export function Providers() {
  const read = useServerData(keys.modelConfig, readConfig);
  const loaded = read.data;
  const loadError = read.error || loaded?.refusal || "";
  const reload = read.reload;
  // The channel being edited: its id in the document, or "" for a new one.
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [notice, setNotice] = useState("");
  const updateDraft = useCallback((fn: (d: Draft) => Draft) => setDraft((d) => (d ? fn(d) : d)), []);
  const saving = useAction();
  const listAction = useAction();
  const [confirmRemove, setConfirmRemove] = useState("");

  const channels = channelsOf(loaded?.config ?? null);

  // A refused save keeps the form as typed. A conflict also brings in what
  // the other window stored; this form's change is shown again over it,
  // for the user to save once more or drop.
  const changes = [keys.modelConfig, keys.modelRoutes];
  const write = async (next: JsonObject, what: string): Promise<string> => {
    await settings.saveModelConfig(next, loaded?.revision);
    return what;
  };

  const saveDraft = () => {
    if (!draft || !loaded) return;
    if (!draft.name.trim()) return saving.fail("请填写渠道名称");
    if (!draft.baseUrl.trim()) return saving.fail("请填写接口地址");
    setNotice("");
    void saving.run(async () => {
      const checked = await checkedModels(draft);
      // The form keeps what was typed, with each refusal at its field.
      setDraft((d) => (d && d.id === draft.id ? checked.draft : d));
      if (!checked.ok) throw new Error("模型设置未通过校验，渠道未保存");
      const stored = channels.find((c) => text(c.id) === draft.id) ?? null;
      const next = applyDraft(stored, checked.draft);
      const list = stored ? channels.map((c) => (text(c.id) === draft.id ? next : c)) : [...channels, next];
      let done: string;
      try {
        done = await write(withChannels(loaded.config, list), "已保存");
      } catch (e) {
        // A refusal that names one of this form's fields is said there too.
        const field = e instanceof ApiError && typeof e.details?.field === "string" ? e.details.field : "";
        const index = list.indexOf(next);
        const marked = field ? refusedAt(checked.draft, index, field, errorText(e)) : null;
        if (marked) setDraft((d) => (d && d.id === draft.id ? marked : d));
        throw e;
      }
      setEditing(null);
      setDraft(null);
      // The form is gone: the page says the channel was saved.
      setNotice(`渠道“${draft.name.trim()}”已保存`);
      return done;
    }, changes, { refreshRefused: true });
  };

  const toggle = (id: string) =>
    void listAction.run(() =>
      write(
        withChannels(
          loaded?.config ?? null,
          channels.map((c) => (text(c.id) === id ? { ...c, enabled: c.enabled === false } : c)),
        ),
        "已保存",
      ),
      changes,
      { refreshRefused: true },
    );

  const remove = (id: string) =>
    void listAction.run(async () => {
      const done = await write(
        withChannels(
          loaded?.config ?? null,
          channels.filter((c) => text(c.id) !== id),
        ),
        "已删除",
      );
      setConfirmRemove("");
      return done;
    }, changes, { refreshRefused: true });

  const chooseAssistant = (key: string) =>
    void listAction.run(() => {
      const next = withChannels(loaded?.config ?? null, channels);
      if (key) next.assistantModel = key;
      else delete next.assistantModel;
      return write(next, "已保存");
    }, changes, { refreshRefused: true });

  const startEdit = (channel: JsonObject | null) => {
    saving.clear();
    setNotice("");
    setEditing(channel ? text(channel.id) : "");
    setDraft(draftOf(channel));
  };

  if (!loaded) {
    return loadError ? (
      <p className="zx-error" role="alert">
        {loadError}
      </p>
    ) : (
      <p className="zx-muted">正在读取模型配置…</p>
    );
  }

  return (
    <div className="zx-settings-providers">
      <div className="zx-toolbar">
        <h2>渠道</h2>
        <span className="zx-muted" data-testid="config-revision">
          配置版本 {loaded.revision ?? "-"}
        </span>
        <span className="zx-spacer" />
        <button className="zx-button" onClick={reload}>
          刷新
        </button>
        <button className="zx-button primary" disabled={editing !== null} onClick={() => startEdit(null)}>
          添加渠道
        </button>
      </div>
      {loadError && <p className="zx-error">{loadError}</p>}
      {notice && (
        <p className="zx-settings-ok" role="status" data-testid="saved-notice">
          {notice}
        </p>
      )}
      <ActionState action={listAction} pendingText="正在保存…" />
      <table className="zx-settings-table" aria-label="渠道列表">
        <thead>
          <tr>
            <th>名称</th>
            <th>协议</th>
            <th>接口地址</th>
            <th>密钥</th>
            <th>状态</th>
            <th>模型</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {channels.map((c) => {
            const id = text(c.id);
            const models = Array.isArray(c.models) ? c.models.map(text).filter(Boolean) : [];
            return (
              <tr key={id} data-channel={id}>
                <td>{text(c.name) || id}</td>
                <td>{text(c.apiFormat) || "openai"}</td>
                <td className="zx-settings-url">{text(c.baseUrl)}</td>
                <td data-testid="key-state">{keyState(c)}</td>
                <td>{c.enabled === false ? "已停用" : "已启用"}</td>
                <td>{models.join("、") || "—"}</td>
                <td className="zx-settings-actions">
                  <button className="zx-button small" disabled={editing !== null} onClick={() => startEdit(c)}>
                    编辑
                  </button>
                  <button className="zx-button small" disabled={listAction.pending} onClick={() => toggle(id)}>
                    {c.enabled === false ? "启用" : "停用"}
                  </button>
                  {confirmRemove === id ? (
                    <button className="zx-button small" disabled={listAction.pending} onClick={() => remove(id)}>
                      确认删除
                    </button>
                  ) : (
                    <button className="zx-button small" onClick={() => setConfirmRemove(id)}>
                      删除
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <AssistantModel config={loaded.config} channels={channels} action={listAction} onChoose={chooseAssistant} />
      {draft && editing !== null && (
        <ChannelForm
          stored={channels.find((c) => text(c.id) === draft.id) ?? null}
          draft={draft}
          update={updateDraft}
          onSave={saveDraft}
          onCancel={() => {
            setEditing(null);
            setDraft(null);
            saving.clear();
          }}
          saving={saving}
        />
      )}
      <Routing loaded={loaded} />
    </div>
  );
}

import { useEffect, useState } from "react";
import type { Json } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "./action";
import { settings, type PromptPreference, type StyleProfile } from "./api";

const kModes = [
  { value: "inherit", label: "使用默认模板" },
  { value: "append", label: "在默认模板后追加要求" },
  { value: "rewrite", label: "改写整个模板" },
];

function builtinText(p: PromptPreference): string {
  return typeof p.template?.content === "string" ? p.template.content : "";
}

// What the field shows: the user's own text when there is one, else the
// built-in template, which "恢复默认" brings back.
function shownText(p: PromptPreference): { mode: string; content: string } {
  const mode = p.customization?.mode || "inherit";
  if (mode !== "inherit" && p.customization?.content) return { mode, content: p.customization.content };
  return { mode: "inherit", content: builtinText(p) };
}

function variablesOf(p: PromptPreference): string[] {
  const list = (p.definition as unknown as { variables?: Json }).variables;
  if (!Array.isArray(list)) return [];
  return list
    .map((v) => (v && typeof v === "object" && !Array.isArray(v) && typeof v.placeholder === "string" ? v.placeholder : ""))
    .filter(Boolean);
}

const kTemplates = keys.settings("prompt-templates");
const kStyles = keys.settings("style-profiles");

function TemplateEditor({ pref }: { pref: PromptPreference }) {
  const op = pref.definition.operation;
  const [mode, setMode] = useState(() => shownText(pref).mode);
  const [content, setContent] = useState(() => shownText(pref).content);
  const action = useAction();
  const vars = variablesOf(pref);

  // A reload after a save or reset shows what is stored now.
  useEffect(() => {
    const s = shownText(pref);
    setMode(s.mode);
    setContent(s.content);
  }, [pref]);

  const save = () =>
    void action.run(async () => {
      await settings.savePromptTemplate(op, mode, mode === "inherit" ? "" : content);
      return "已保存";
    }, [kTemplates]);
  const reset = () =>
    void action.run(async () => {
      await settings.resetPromptTemplate(op);
      return "已恢复默认模板";
    }, [kTemplates]);

  return (
    <form
      className="zx-card zx-settings-template"
      aria-label={`提示词模板 ${pref.definition.label || op}`}
      data-operation={op}
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <div className="zx-toolbar">
        <strong>{pref.definition.label || op}</strong>
        {pref.definition.category && <span className="zx-muted">{pref.definition.category}</span>}
        {pref.outdated && <span className="zx-unsaved">默认模板已更新</span>}
      </div>
      {pref.definition.description && <p className="zx-muted">{pref.definition.description}</p>}
      <label className="zx-field">
        方式
        <select value={mode} onChange={(e) => setMode(e.target.value)}>
          {kModes.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>
      </label>
      <label className="zx-field">
        模板内容
        <textarea
          rows={8}
          value={content}
          aria-invalid={action.error ? true : undefined}
          onChange={(e) => {
            setContent(e.target.value);
            // Editing the built-in text is a rewrite of it.
            if (mode === "inherit") setMode("rewrite");
          }}
        />
      </label>
      {vars.length > 0 && <p className="zx-muted">可用变量：{vars.join("、")}</p>}
      <ActionState action={action} pendingText="正在保存…" />
      <div className="zx-toolbar">
        <button type="submit" className="zx-button primary" disabled={action.pending}>
          保存
        </button>
        <button type="button" className="zx-button" disabled={action.pending} onClick={reset}>
          恢复默认
        </button>
      </div>
    </form>
  );
}

export function PromptTemplates() {
  const { data: list, error } = useServerData(kTemplates, () => settings.promptTemplates());
  if (error && !list) return <p className="zx-error" role="alert">{error}</p>;
  if (!list) return <p className="zx-muted">正在读取提示词模板…</p>;
  return (
    <div className="zx-settings-templates">
      <h2>提示词模板</h2>
      {list.length === 0 && <p className="zx-muted">没有可定制的模板</p>}
      {list.map((p) => (
        <TemplateEditor key={p.definition.operation} pref={p} />
      ))}
    </div>
  );
}

function profileTitle(p: StyleProfile): string {
  if (typeof p.name === "string" && p.name) return p.name;
  try {
    const doc = JSON.parse(String(p.profileJson ?? "{}")) as { title?: string };
    return doc.title || p.id;
  } catch {
    return p.id;
  }
}

export function StyleProfiles() {
  const { data: list, error: loadError } = useServerData(kStyles, () => settings.styleProfiles());
  const [title, setTitle] = useState("");
  const [prompt, setPrompt] = useState("");
  const [negative, setNegative] = useState("");
  const create = useAction();
  const rowAction = useAction();

  const submit = () =>
    void create.run(async () => {
      const doc = {
        schemaVersion: 1,
        presetId: "user",
        title: title.trim(),
        prompt: prompt.trim(),
        negativePrompt: negative.trim(),
        assets: [],
        source: "user",
        revision: 1,
      };
      await settings.createStyleProfile(JSON.stringify(doc));
      setTitle("");
      setPrompt("");
      setNegative("");
      return "已创建";
    }, [kStyles]);

  return (
    <div className="zx-settings-styles">
      <h2>我的风格</h2>
      {loadError && <p className="zx-error" role="alert">{loadError}</p>}
      <ActionState action={rowAction} />
      {list && list.length === 0 && <p className="zx-muted">还没有风格</p>}
      <ul className="zx-settings-list" aria-label="风格列表">
        {(list ?? []).map((p) => (
          <li key={p.id} className="zx-card" data-profile={p.id}>
            <strong>{profileTitle(p)}</strong>
            {p.lastUsedAt && <span className="zx-muted">上次使用 {String(p.lastUsedAt)}</span>}
            <span className="zx-spacer" />
            <button
              className="zx-button small"
              disabled={rowAction.pending}
              onClick={() =>
                void rowAction.run(async () => {
                  await settings.useStyleProfile(p.id);
                  return `已使用「${profileTitle(p)}」`;
                }, [kStyles])
              }
            >
              使用
            </button>
            <button
              className="zx-button small"
              disabled={rowAction.pending}
              onClick={() =>
                void rowAction.run(async () => {
                  await settings.deleteStyleProfile(p.id);
                  return "已删除";
                }, [kStyles])
              }
            >
              删除
            </button>
          </li>
        ))}
      </ul>
      <form
        className="zx-settings-form"
        aria-label="新建风格"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <h3>新建风格</h3>
        <label className="zx-field">
          名称
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label className="zx-field">
          风格提示词
          <textarea rows={3} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        </label>
        <label className="zx-field">
          反向提示词
          <textarea rows={2} value={negative} onChange={(e) => setNegative(e.target.value)} />
        </label>
        <ActionState action={create} pendingText="正在创建…" />
        <button type="submit" className="zx-button primary" disabled={create.pending}>
          创建风格
        </button>
      </form>
    </div>
  );
}

import { useEffect, useState } from "react";
import type { Json } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "./action";
import { settings, type PromptPreference } from "./api";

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
  // The box shows the default once the reset is stored, also when the
  // stored preference did not change (a refused save stored nothing, so the
  // read after the reset gives the same answer and no new one to show).
  const reset = () =>
    void action.run(async () => {
      await settings.resetPromptTemplate(op);
      setMode("inherit");
      setContent(builtinText(pref));
      return "已恢复默认模板";
    }, [kTemplates]);
  const contract = typeof pref.definition.outputContract === "string" ? pref.definition.outputContract : "";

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
      {/* Held by the server whatever the template says: shown, never edited. */}
      {contract && (
        <div className="zx-field">
          输出约定
          <pre className="zx-settings-contract" data-testid="output-contract">
            {contract}
          </pre>
        </div>
      )}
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

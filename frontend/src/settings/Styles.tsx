import { useState } from "react";
import type { Json, JsonObject } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction, type Action } from "./action";
import { settings, type StyleProfile } from "./api";

// "我的风格": the user's own styles, favourites first. A style's title,
// style prompt and negative prompt are edited here (its other members,
// such as execution assets, stay as they are); a project takes a copy of
// one on its own page.
const kStyles = keys.settings("style-profiles");

function documentOf(p: StyleProfile): JsonObject {
  try {
    const v = JSON.parse(String(p.profileJson ?? "{}")) as Json;
    return typeof v === "object" && v !== null && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function field(doc: JsonObject, key: string): string {
  const v = doc[key];
  return typeof v === "string" ? v : "";
}

function profileTitle(p: StyleProfile): string {
  return (typeof p.name === "string" && p.name) || field(documentOf(p), "title") || p.id;
}

interface StyleWords {
  title: string;
  prompt: string;
  negative: string;
}

function StyleFields({ words, onChange }: { words: StyleWords; onChange: (w: StyleWords) => void }) {
  return (
    <>
      <label className="zx-field">
        名称
        <input value={words.title} onChange={(e) => onChange({ ...words, title: e.target.value })} />
      </label>
      <label className="zx-field">
        风格提示词
        <textarea rows={3} value={words.prompt} onChange={(e) => onChange({ ...words, prompt: e.target.value })} />
      </label>
      <label className="zx-field">
        反向提示词
        <textarea rows={2} value={words.negative} onChange={(e) => onChange({ ...words, negative: e.target.value })} />
      </label>
    </>
  );
}

// `removal` is the list's: the row goes with its delete, so what the
// delete says is said above the list, where it stays.
function StyleRow({ profile, removal }: { profile: StyleProfile; removal: Action }) {
  const action = useAction();
  const [editing, setEditing] = useState<StyleWords | null>(null);
  const doc = documentOf(profile);
  const title = profileTitle(profile);
  const favorite = profile.favorite === true;
  const save = (w: StyleWords) =>
    void action.run(async () => {
      const next = { ...doc, title: w.title.trim(), prompt: w.prompt.trim(), negativePrompt: w.negative.trim() };
      await settings.updateStyleProfile(profile.id, JSON.stringify(next));
      setEditing(null);
      return "已保存";
    }, [kStyles]);
  return (
    <li className="zx-card" data-profile={profile.id} aria-label={`风格 ${title}`}>
      <div className="zx-toolbar">
        <strong>
          {favorite && (
            <span className="zx-favorite" aria-label="已收藏">
              ★{" "}
            </span>
          )}
          {title}
        </strong>
        {profile.lastUsedAt && <span className="zx-muted">上次使用 {String(profile.lastUsedAt)}</span>}
        <span className="zx-spacer" />
        <button
          className="zx-button small"
          aria-pressed={favorite}
          disabled={action.pending}
          onClick={() =>
            void action.run(async () => {
              await settings.favoriteStyleProfile(profile.id, !favorite);
              return favorite ? "已取消收藏" : "已收藏";
            }, [kStyles])
          }
        >
          {favorite ? "取消收藏" : "收藏"}
        </button>
        <button
          className="zx-button small"
          disabled={action.pending || editing !== null}
          onClick={() => {
            action.clear();
            setEditing({ title, prompt: field(doc, "prompt"), negative: field(doc, "negativePrompt") });
          }}
        >
          编辑
        </button>
        <button
          className="zx-button small"
          disabled={action.pending}
          onClick={() =>
            void action.run(async () => {
              await settings.useStyleProfile(profile.id);
              return `已使用「${title}」`;
            }, [kStyles])
          }
        >
          使用
        </button>
        <button
          className="zx-button small"
          disabled={action.pending || removal.pending}
          onClick={() =>
            void removal.run(async () => {
              await settings.deleteStyleProfile(profile.id);
              return `已删除「${title}」`;
            }, [kStyles])
          }
        >
          删除
        </button>
      </div>
      {!editing && field(doc, "prompt") && <p className="zx-muted zx-plain-text">{field(doc, "prompt")}</p>}
      {editing && (
        <form
          className="zx-settings-form"
          aria-label={`编辑风格 ${title}`}
          onSubmit={(e) => {
            e.preventDefault();
            save(editing);
          }}
        >
          <StyleFields words={editing} onChange={setEditing} />
          <div className="zx-toolbar">
            <button type="submit" className="zx-button primary" disabled={action.pending}>
              保存风格
            </button>
            <button type="button" className="zx-button" onClick={() => setEditing(null)}>
              取消
            </button>
          </div>
        </form>
      )}
      <ActionState action={action} pendingText="正在保存…" />
    </li>
  );
}

export function StyleProfiles() {
  const { data: list, error: loadError } = useServerData(kStyles, () => settings.styleProfiles());
  const [words, setWords] = useState<StyleWords>({ title: "", prompt: "", negative: "" });
  const create = useAction();
  const removal = useAction();

  const submit = () =>
    void create.run(async () => {
      const doc = {
        schemaVersion: 1,
        presetId: "user",
        title: words.title.trim(),
        prompt: words.prompt.trim(),
        negativePrompt: words.negative.trim(),
        assets: [],
        source: "user",
        revision: 1,
      };
      await settings.createStyleProfile(JSON.stringify(doc));
      setWords({ title: "", prompt: "", negative: "" });
      return "已创建";
    }, [kStyles]);

  return (
    <div className="zx-settings-styles">
      <h2>我的风格</h2>
      {loadError && <p className="zx-error" role="alert">{loadError}</p>}
      <ActionState action={removal} pendingText="正在删除…" />
      {list && list.length === 0 && <p className="zx-muted">还没有风格</p>}
      <ul className="zx-settings-list" aria-label="风格列表">
        {(list ?? []).map((p) => (
          <StyleRow key={p.id} profile={p} removal={removal} />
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
        <StyleFields words={words} onChange={setWords} />
        <ActionState action={create} pendingText="正在创建…" />
        <button type="submit" className="zx-button primary" disabled={create.pending}>
          创建风格
        </button>
      </form>
    </div>
  );
}

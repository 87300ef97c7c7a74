import { useState } from "react";
import { styleDocumentOf } from "../drama/projectStyle";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { settings, type StyleProfile } from "../settings/api";
import { useSentRevision, WriteStatus } from "./common";
import { projects, type ProjectDetail } from "./projectApi";

// The project's style (画风): one of the user's styles, chosen for the
// project. The project keeps a copy of the style's document, which its
// image tasks carry and every prompt operation is told as its 项目画风; a
// style edited in the settings since is applied again from here.
function profileTitle(p: StyleProfile): string {
  return (typeof p.name === "string" && p.name) || styleDocumentOf(p.profileJson)?.title || p.id;
}

// Documents compared by content, not by their spacing or member order.
function sameDocument(a: string, b: string): boolean {
  const canon = (t: string): string => {
    try {
      const sort = (v: unknown): unknown =>
        Array.isArray(v)
          ? v.map(sort)
          : v && typeof v === "object"
            ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort((v as Record<string, unknown>)[k])]))
            : v;
      return JSON.stringify(sort(JSON.parse(t)));
    } catch {
      return t.trim();
    }
  };
  return canon(a) === canon(b);
}

export function ProjectStyle({ detail, archived, onChanged }: { detail: ProjectDetail; archived: boolean; onChanged: () => void }) {
  const p = detail.project;
  const { data: profiles, error } = useServerData(keys.settings("style-profiles"), () => settings.styleProfiles());
  const write = useWrite();
  const sent = useSentRevision(p.revision);
  const [picked, setPicked] = useState("");
  const current = styleDocumentOf(p.styleProfileJson);
  const presetId = p.stylePresetId ?? "";
  const own = (profiles ?? []).find((x) => x.id === presetId);
  const choice = picked || presetId;
  const chosen = (profiles ?? []).find((x) => x.id === choice);
  const edited = own && current && own.profileJson && !sameDocument(own.profileJson, p.styleProfileJson ?? "");

  const apply = (profile: StyleProfile | null) =>
    void write.run(async () => {
      sent.send();
      try {
        await projects.update(p.id, p.revision, {
          stylePresetId: profile ? profile.id : "",
          styleProfileJson: profile ? String(profile.profileJson ?? "") : "",
        });
        setPicked("");
      } finally {
        onChanged();
      }
    });

  return (
    <section className="zx-project-section" aria-label="项目画风">
      <h2>画风</h2>
      {current ? (
        <div className="zx-card" data-testid="project-style">
          <strong>{current.title}</strong>
          <p className="zx-plain-text">{current.prompt}</p>
          {current.negativePrompt && <p className="zx-muted">避免：{current.negativePrompt}</p>}
        </div>
      ) : (
        <p className="zx-muted" data-testid="project-style">
          还没有画风。选一个“我的风格”，项目的图片生成和提示词都会按它执行。
        </p>
      )}
      {edited && (
        <div className="zx-banner" role="status">
          「{profileTitle(own)}」在我的风格中已修改，重新应用后项目才按新的画风生成。
          <button className="zx-button small" disabled={write.pending || archived} onClick={() => apply(own)}>
            重新应用
          </button>
        </div>
      )}
      {error && !profiles && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      <div className="zx-toolbar">
        <select aria-label="选择画风" value={choice} disabled={archived || !profiles} onChange={(e) => setPicked(e.target.value)}>
          <option value="">{profiles && profiles.length === 0 ? "没有风格，请先在设置中新建" : "选择我的风格"}</option>
          {(profiles ?? []).map((x) => (
            <option key={x.id} value={x.id}>
              {x.favorite ? "★ " : ""}
              {profileTitle(x)}
            </option>
          ))}
        </select>
        <button
          className="zx-button small primary"
          disabled={write.pending || archived || !chosen || (chosen.id === presetId && !edited)}
          onClick={() => apply(chosen ?? null)}
        >
          应用画风
        </button>
        {current && (
          <button className="zx-button small" disabled={write.pending || archived} onClick={() => apply(null)}>
            不使用画风
          </button>
        )}
        <WriteStatus write={write} onReload={onChanged} reloaded={sent.reloaded} />
      </div>
    </section>
  );
}

import { useState, type FormEvent } from "react";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "../settings/action";
import { skillApi, type Skill, type SkillCategory, type SkillMutation } from "./skillApi";
import { when } from "./skillParts";

// Skills the user writes or brings in: a Markdown skill typed in the page,
// a Markdown or ZIP file uploaded, a GitHub repository installed (and
// synced later), a skill's listing and SKILL.md edited, and a search inside
// the package. The package's checks are the library's own: the page sends
// what the user typed and shows the route's refusal in its words, with the
// form kept as it was.

// Skills whose edit writes SKILL.md as a new version; the others (an
// upload, GitHub, a plug-in, the market) change only their listing.
export const markdownLike = (s: Skill) => s.sourceType === "markdown" || s.sourceType === "builtin" || s.sourceType === "";

type Listing = Pick<SkillMutation, "skillName" | "description" | "instruction" | "tag" | "isPrivate">;

function CategoryField({ value, categories, onChange }: { value: string; categories: SkillCategory[]; onChange: (v: string) => void }) {
  return (
    <label className="zx-field">
      <span>分类</span>
      <select aria-label="技能分类" value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">请选择分类</option>
        {categories.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function PrivateField({ value, onChange }: { value: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="zx-check">
      <input type="checkbox" aria-label="仅自己可见" checked={value} onChange={(e) => onChange(e.target.checked)} />
      <span>仅自己可见</span>
    </label>
  );
}

// Name, category, description, private flag and, where the skill keeps
// one, the SKILL.md text.
function ListingFields({
  value,
  categories,
  withInstruction,
  onChange,
}: {
  value: Listing;
  categories: SkillCategory[];
  withInstruction: boolean;
  onChange: (change: Partial<Listing>) => void;
}) {
  return (
    <>
      <div className="zx-skill-draft-row">
        <label className="zx-field">
          <span>技能名称</span>
          <input aria-label="技能名称" value={value.skillName} onChange={(e) => onChange({ skillName: e.target.value })} />
        </label>
        <CategoryField value={value.tag} categories={categories} onChange={(tag) => onChange({ tag })} />
      </div>
      <label className="zx-field">
        <span>简介</span>
        <textarea aria-label="技能简介" rows={2} value={value.description} onChange={(e) => onChange({ description: e.target.value })} />
      </label>
      {withInstruction && (
        <label className="zx-field">
          <span>SKILL.md</span>
          <textarea
            aria-label="SKILL.md"
            className="zx-skill-draft-instruction"
            rows={12}
            value={value.instruction}
            onChange={(e) => onChange({ instruction: e.target.value })}
          />
        </label>
      )}
      <PrivateField value={value.isPrivate} onChange={(isPrivate) => onChange({ isPrivate })} />
    </>
  );
}

const kNewSkillText = "---\nname: my-skill\ndescription: \n---\n# 技能标题\n\n写下助手使用这个技能时要遵循的做法。\n";

function CreateForm({ categories, onMade }: { categories: SkillCategory[]; onMade: (s: Skill) => void }) {
  const [listing, setListing] = useState<Listing>({ skillName: "", description: "", instruction: kNewSkillText, tag: "", isPrivate: true });
  const action = useAction();
  const set = (change: Partial<Listing>) => {
    action.clear();
    setListing({ ...listing, ...change });
  };
  return (
    <form
      className="zx-skill-draft-form"
      aria-label="新建技能"
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          onMade(await skillApi.create(listing));
        }, [keys.skills]);
      }}
    >
      <ListingFields value={listing} categories={categories} withInstruction onChange={set} />
      <div className="zx-toolbar">
        <button className="zx-button primary" type="submit" disabled={action.pending}>
          创建技能
        </button>
        <ActionState action={action} pendingText="正在创建技能…" />
      </div>
    </form>
  );
}

function UploadForm({ categories, onMade }: { categories: SkillCategory[]; onMade: (s: Skill) => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [tag, setTag] = useState("");
  const [isPrivate, setPrivate] = useState(true);
  const action = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      // The route tells the kind from the file's name; what the user left
      // blank is read from the package's SKILL.md.
      const form = new FormData();
      if (file) form.append("file", file, file.name);
      form.append("name", name);
      form.append("description", description);
      form.append("tag", tag);
      form.append("isPrivate", String(isPrivate));
      onMade(await skillApi.installFile(form));
    }, [keys.skills]);
  };
  return (
    <form className="zx-skill-draft-form" aria-label="上传技能" onSubmit={submit}>
      <div className="zx-field">
        <span>技能文件（SKILL.md 或 ZIP 包）</span>
        <div className="zx-toolbar">
          {/* The browser's own picker speaks the browser's language; the
              page's button and the chosen name speak the page's. */}
          <label className="zx-button small">
            选择文件
            <input
              type="file"
              hidden
              aria-label="技能文件"
              accept=".zip,.md,.markdown"
              onChange={(e) => {
                action.clear();
                setFile(e.target.files?.[0] ?? null);
              }}
            />
          </label>
          <span className={file ? "" : "zx-muted"} data-testid="picked-file">
            {file ? file.name : "未选择文件"}
          </span>
        </div>
      </div>
      <div className="zx-skill-draft-row">
        <label className="zx-field">
          <span>技能名称（可不填）</span>
          <input aria-label="技能名称" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <CategoryField value={tag} categories={categories} onChange={setTag} />
      </div>
      <label className="zx-field">
        <span>简介（可不填）</span>
        <textarea aria-label="技能简介" rows={2} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <PrivateField value={isPrivate} onChange={setPrivate} />
      <div className="zx-toolbar">
        <button className="zx-button primary" type="submit" disabled={action.pending}>
          上传并安装
        </button>
        <ActionState action={action} pendingText="正在上传…" />
      </div>
    </form>
  );
}

function GitHubForm({ categories, onMade }: { categories: SkillCategory[]; onMade: (s: Skill) => void }) {
  const [url, setUrl] = useState("");
  const [ref, setRef] = useState("");
  const [subdir, setSubdir] = useState("");
  const [tag, setTag] = useState("");
  const [isPrivate, setPrivate] = useState(true);
  const [autoUpdate, setAutoUpdate] = useState(false);
  const action = useAction();
  return (
    <form
      className="zx-skill-draft-form"
      aria-label="从 GitHub 安装"
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          onMade(await skillApi.installGitHub({ url: url.trim(), ref: ref.trim(), subdir: subdir.trim(), tag, isPrivate, autoUpdate }));
        }, [keys.skills]);
      }}
    >
      <label className="zx-field">
        <span>仓库地址</span>
        <input
          aria-label="仓库地址"
          placeholder="https://github.com/owner/repo 或 …/tree/分支/目录"
          value={url}
          onChange={(e) => {
            action.clear();
            setUrl(e.target.value);
          }}
        />
      </label>
      <div className="zx-skill-draft-row">
        <label className="zx-field">
          <span>分支、标签或提交（可不填）</span>
          <input aria-label="分支" value={ref} onChange={(e) => setRef(e.target.value)} />
        </label>
        <label className="zx-field">
          <span>技能目录（可不填）</span>
          <input aria-label="技能目录" value={subdir} onChange={(e) => setSubdir(e.target.value)} />
        </label>
      </div>
      <CategoryField value={tag} categories={categories} onChange={setTag} />
      <PrivateField value={isPrivate} onChange={setPrivate} />
      <label className="zx-check">
        <input type="checkbox" aria-label="自动同步" checked={autoUpdate} onChange={(e) => setAutoUpdate(e.target.checked)} />
        <span>自动同步仓库的新提交</span>
      </label>
      <div className="zx-toolbar">
        <button className="zx-button primary" type="submit" disabled={action.pending || !url.trim()}>
          安装
        </button>
        <ActionState action={action} pendingText="正在从 GitHub 读取…" />
      </div>
    </form>
  );
}

export type AddMode = "create" | "upload" | "github";

const kAddTitles: Record<AddMode, string> = { create: "新建技能", upload: "上传技能", github: "从 GitHub 安装" };

// The panel that brings a new skill into the library, in one of its three
// ways.
export function AddSkillPanel({
  mode,
  categories,
  onClose,
  onMade,
}: {
  mode: AddMode;
  categories: SkillCategory[];
  onClose: () => void;
  onMade: (s: Skill) => void;
}) {
  const form = {
    create: <CreateForm categories={categories} onMade={onMade} />,
    upload: <UploadForm categories={categories} onMade={onMade} />,
    github: <GitHubForm categories={categories} onMade={onMade} />,
  }[mode];
  return (
    <section className="zx-skill-draft-panel" role="region" aria-label={kAddTitles[mode]}>
      <div className="zx-toolbar">
        <h2>{kAddTitles[mode]}</h2>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      {form}
    </section>
  );
}

// The owner's edit of an open skill. PUT takes the whole listing, so what
// the form does not show (address, showcase, extra information) goes back
// as it is.
export function SkillEditor({ skill, categories, onDone }: { skill: Skill; categories: SkillCategory[]; onDone: () => void }) {
  const withInstruction = markdownLike(skill);
  const [listing, setListing] = useState<Listing>({
    skillName: skill.skillName,
    description: skill.description,
    instruction: skill.instruction ?? "",
    tag: skill.tag,
    isPrivate: skill.isPrivate,
  });
  const action = useAction();
  const set = (change: Partial<Listing>) => {
    action.clear();
    setListing({ ...listing, ...change });
  };
  return (
    <form
      className="zx-skill-draft-form zx-skill-editor"
      aria-label="编辑技能"
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          await skillApi.update(skill.skillId, {
            ...listing,
            markdownUrl: skill.markdownUrl,
            showcaseMedia: skill.showcaseMedia,
            extraInfo: skill.extraInfo ?? "",
          });
          onDone();
        }, [keys.skills]);
      }}
    >
      {!withInstruction && <p className="zx-muted">这个技能的文件来自它的来源，这里只改名称、简介、分类和可见范围。</p>}
      <ListingFields value={listing} categories={categories} withInstruction={withInstruction} onChange={set} />
      <div className="zx-toolbar">
        <button className="zx-button primary" type="submit" disabled={action.pending}>
          保存
        </button>
        <button className="zx-button" type="button" disabled={action.pending} onClick={onDone}>
          取消
        </button>
        <ActionState action={action} pendingText="正在保存…" />
      </div>
    </form>
  );
}

const kSyncText: Record<string, string> = { synced: "已同步", failed: "同步失败" };

// A GitHub skill's source and its sync: a new commit becomes the skill's
// next version, the same commit only records the check.
export function GitHubSync({ skill }: { skill: Skill }) {
  const action = useAction();
  return (
    <section role="region" aria-label="GitHub 同步" data-commit={skill.sourceCommit}>
      <h3>GitHub 同步</h3>
      <p className="zx-muted" data-testid="sync-state">
        {kSyncText[skill.syncStatus] ?? skill.syncStatus}
        {skill.sourceCommit && ` · 提交 ${skill.sourceCommit.slice(0, 12)}`}
        {skill.lastCheckedAt && ` · 上次检查 ${when(skill.lastCheckedAt)}`}
      </p>
      {skill.isOwner && (
        <div className="zx-toolbar">
          <button
            className="zx-button small"
            disabled={action.pending}
            onClick={() =>
              void action.run(async () => {
                const got = await skillApi.sync(skill.skillId);
                return got.sourceCommit === skill.sourceCommit
                  ? `已是最新提交 ${got.sourceCommit.slice(0, 12)}`
                  : `已同步到提交 ${got.sourceCommit.slice(0, 12)}，版本 ${got.version}`;
                // A refused sync is recorded on the skill (its state and
                // the time of the check), so the skill is read again then too.
              }, [keys.skills], { refreshRefused: true })
            }
          >
            立即同步
          </button>
          <ActionState action={action} pendingText="正在同步…" />
        </div>
      )}
    </section>
  );
}

// The lines of the current version's text files that hold the words.
export function PackageSearch({ skill, onOpenFile }: { skill: Skill; onOpenFile: (path: string) => void }) {
  const [typed, setTyped] = useState("");
  const [q, setQ] = useState("");
  const { data: hits, error } = useServerData([...keys.skill(skill.skillId), "search", skill.versionId, q], (signal) => skillApi.searchFiles(skill.skillId, q, signal), {
    enabled: q !== "",
  });
  return (
    <section role="region" aria-label="包内搜索">
      <form
        className="zx-toolbar"
        role="search"
        aria-label="在技能包内搜索"
        onSubmit={(e) => {
          e.preventDefault();
          // A search of blanks goes to the route too, which says why not.
          setQ(typed === "" ? " " : typed);
        }}
      >
        <input type="search" aria-label="包内搜索词" placeholder="在技能文件里查找" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button className="zx-button small" type="submit">
          查找
        </button>
      </form>
      {q && error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {q && hits && (
        <div data-testid="search-hits" data-query={q}>
          {hits.length === 0 && <p className="zx-muted">没有找到</p>}
          <ul className="zx-skill-hits">
            {hits.map((h) => (
              <li key={`${h.path}:${h.line}`}>
                <button className="zx-button small" onClick={() => onOpenFile(h.path)}>
                  {h.path}:{h.line}
                </button>
                <code>{h.snippet}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

import { useState, type FormEvent } from "react";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "../settings/action";
import { AddSkillPanel, GitHubSync, markdownLike, PackageSearch, SkillEditor, type AddMode } from "./SkillAuthoring";
import { skillApi, type Skill, type SkillCategory, type SkillFile } from "./skillApi";
import { SkillDraftPanel } from "./SkillDraft";
import {
  ConfirmButton,
  Facts,
  UnsignedBadge,
  kDefaultCategories,
  kLibraryPageSize,
  kScopes,
  kSourceText,
  sizeText,
  when,
} from "./skillParts";

// The skill library: the user's and the public skills, one open with its
// facts, versions and files, and a skill drafted by the model from the
// user's idea (`SkillDraft.tsx`). Every write to a skill reads the
// library's lists and the open skill again.

function FilePreview({ skillId, file }: { skillId: string; file: SkillFile }) {
  const image = file.mimeType.startsWith("image/");
  const { data: got, error } = useServerData([...keys.skill(skillId), "file", file.path], () => skillApi.file(skillId, file.path), {
    enabled: !image,
  });
  return (
    <div className="zx-skill-preview" role="region" aria-label="文件预览" data-path={file.path}>
      <div className="zx-muted">
        {file.path} · {sizeText(file.size)}
      </div>
      {image && <img src={skillApi.rawFileUrl(skillId, file.path)} alt={file.path} />}
      {error && <p className="zx-error">{error}</p>}
      {got && got.binary && <p className="zx-muted">二进制文件，不能预览</p>}
      {got && !got.binary && <pre className="zx-skill-text">{got.content}</pre>}
    </div>
  );
}

function SkillFiles({ skill, picked, setOpen }: { skill: Skill; picked: string; setOpen: (path: string) => void }) {
  // The files of the version shown: another version is read anew.
  const { data: files, error } = useServerData([...keys.skill(skill.skillId), "files", skill.versionId], () =>
    skillApi.files(skill.skillId),
  );
  // Until one is picked, the skill's own SKILL.md.
  const open = (picked && files?.find((f) => f.path === picked)) || files?.find((x) => x.path === "SKILL.md") || null;
  return (
    <section role="region" aria-label="技能文件">
      <h3>文件</h3>
      {error && <p className="zx-error">{error}</p>}
      <ul className="zx-skill-files">
        {(files ?? []).map((f) => (
          <li key={f.path}>
            <button className={"zx-button small" + (open?.path === f.path ? " active" : "")} onClick={() => setOpen(f.path)}>
              {f.path}
            </button>
            <span className="zx-muted">{sizeText(f.size)}</span>
          </li>
        ))}
      </ul>
      {open && <FilePreview skillId={skill.skillId} file={open} />}
    </section>
  );
}

// The versions of one of the user's own market skills, each restorable.
export function SkillVersions({ skill }: { skill: Skill }) {
  const { data: versions, error } = useServerData([...keys.skill(skill.skillId), "versions", skill.versionId], () =>
    skillApi.versions(skill.skillId),
  );
  const action = useAction();
  return (
    <section role="region" aria-label="版本列表">
      <h3>版本</h3>
      {error && <p className="zx-error">{error}</p>}
      <ul className="zx-skill-versions">
        {(versions ?? []).map((v) => {
          const current = v.id === skill.versionId;
          return (
            <li key={v.id} data-version-id={v.id} data-current={current ? "true" : "false"}>
              <strong>{v.versionLabel || "未标版本"}</strong>
              <span className="zx-muted">
                {v.sourceCommit && `${v.sourceCommit.slice(0, 12)} · `}
                {v.fileCount} 个文件 · {when(v.createdAt)}
              </span>
              {current ? (
                <span className="zx-badge">当前版本</span>
              ) : (
                <button
                  className="zx-button small"
                  disabled={action.pending}
                  onClick={() =>
                    void action.run(async () => {
                      await skillApi.rollback(skill.skillId, v.id);
                      return `已恢复到版本 ${v.versionLabel || v.id}`;
                    }, [keys.skills])
                  }
                >
                  恢复此版本
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <ActionState action={action} pendingText="正在恢复…" />
    </section>
  );
}

export function ForkButton({ skill, onForked }: { skill: Skill; onForked: (s: Skill) => void }) {
  const action = useAction();
  return (
    <>
      <button
        className="zx-button small"
        disabled={action.pending}
        onClick={() =>
          void action.run(async () => {
            const got = await skillApi.fork(skill.skillId);
            onForked(got);
            return `已创建私有副本「${got.skillName}」`;
          }, [keys.skills])
        }
      >
        改写为我的副本
      </button>
      <ActionState action={action} pendingText="正在创建副本…" />
    </>
  );
}

function SkillDetail({
  skillId,
  categories,
  onClose,
  onOpen,
}: {
  skillId: string;
  categories: SkillCategory[];
  onClose: () => void;
  onOpen: (id: string) => void;
}) {
  const { data: skill, error } = useServerData(keys.skill(skillId), () => skillApi.detail(skillId));
  const action = useAction();
  const [editing, setEditing] = useState(false);
  const [picked, setPicked] = useState("");
  if (error && !skill) {
    return (
      <section className="zx-skill-detail" role="region" aria-label="技能详情">
        <p className="zx-error">{error}</p>
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </section>
    );
  }
  if (!skill) return <p className="zx-muted">正在读取技能…</p>;
  const category = categories.find((c) => c.value === skill.tag)?.label ?? skill.tag;
  return (
    <section className="zx-skill-detail" role="region" aria-label="技能详情" data-skill-id={skill.skillId}>
      <div className="zx-toolbar">
        <h2>{skill.skillName}</h2>
        {skill.isPrivate && <span className="zx-badge">私有</span>}
        <UnsignedBadge skill={skill} />
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      <p className="zx-plain-text" data-testid="skill-description">
        {skill.description}
      </p>
      <Facts
        rows={[
          ["作者", skill.effectiveUser?.name],
          ["版本", skill.version],
          ["来源", kSourceText[skill.sourceType] ?? skill.sourceType],
          ["来源地址", skill.sourceUrl],
          ["分类", category],
          ["文件", `${skill.fileCount} 个 · ${sizeText(skill.totalBytes)}`],
          ["喜欢", String(skill.likeCount)],
          ["添加", String(skill.addedCount)],
        ]}
      />
      <div className="zx-toolbar">
        <button
          className="zx-button small"
          disabled={action.pending}
          onClick={() =>
            void action.run(async () => {
              await skillApi.setAdded(skill.skillId, !skill.isAdded);
              return skill.isAdded ? "已移出我的技能" : "已添加到我的技能";
            }, [keys.skills])
          }
        >
          {skill.isAdded ? "移出我的技能" : "添加到我的技能"}
        </button>
        <button
          className="zx-button small"
          aria-pressed={skill.isLike}
          disabled={action.pending}
          onClick={() => void action.run(() => skillApi.setLiked(skill.skillId, !skill.isLike).then(() => {}), [keys.skills])}
        >
          {skill.isLike ? "取消喜欢" : "喜欢"}
        </button>
        <ForkButton skill={skill} onForked={(s) => onOpen(s.skillId)} />
        {skill.isOwner && !editing && (
          <button className="zx-button small" disabled={action.pending} onClick={() => setEditing(true)}>
            编辑
          </button>
        )}
        {skill.isOwner && (
          <ConfirmButton
            label="删除"
            question={`确定删除「${skill.skillName}」吗？`}
            disabled={action.pending}
            onConfirm={() =>
              void action.run(async () => {
                await skillApi.remove(skill.skillId);
                onClose();
              }, [keys.skills])
            }
          />
        )}
      </div>
      <ActionState action={action} />
      {editing && <SkillEditor key={skill.versionId} skill={skill} categories={categories} onDone={() => setEditing(false)} />}
      {skill.sourceType === "github" && <GitHubSync skill={skill} />}
      {skill.isOwner && (skill.sourceType === "market" || skill.sourceType === "github" || markdownLike(skill)) && <SkillVersions skill={skill} />}
      <PackageSearch skill={skill} onOpenFile={setPicked} />
      <SkillFiles skill={skill} picked={picked} setOpen={setPicked} />
    </section>
  );
}

export function LibraryView({ active, openSkill, setOpenSkill }: { active: boolean; openSkill: string; setOpenSkill: (id: string) => void }) {
  const [scope, setScope] = useState("public");
  const [tag, setTag] = useState("");
  const [typed, setTyped] = useState("");
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(1);
  const [drafting, setDrafting] = useState(false);
  const [adding, setAdding] = useState<AddMode | null>(null);
  const q = { scope, search, tag, page, pageSize: kLibraryPageSize };
  // Read whenever the view is shown (the market may have added skills);
  // the shown page stays while the next filter's is read.
  const read = useServerData(
    keys.skillList(q),
    async () => ({ list: await skillApi.list(q), answers: `${scope}|${tag}|${search}|${page}` }),
    { enabled: active, keepPrevious: true },
  );
  const { error } = read;
  const list = read.data?.list ?? null;
  // The filters the shown list answers.
  const answered = read.data?.answers ?? "";
  const categories = list?.categories?.length ? list.categories : kDefaultCategories;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setPage(1);
    setSearch(typed.trim());
  };
  const skills = list?.skills ?? [];
  return (
    <div className="zx-skills-body">
      <form className="zx-toolbar" role="search" aria-label="搜索技能库" onSubmit={submit}>
        <input type="search" aria-label="搜索技能" placeholder="按名称、描述或作者搜索" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <select
          aria-label="范围"
          value={scope}
          onChange={(e) => {
            setPage(1);
            setScope(e.target.value);
          }}
        >
          {kScopes.map(([v, text]) => (
            <option key={v} value={v}>
              {text}
            </option>
          ))}
        </select>
        <select
          aria-label="分类"
          value={tag}
          onChange={(e) => {
            setPage(1);
            setTag(e.target.value);
          }}
        >
          <option value="">全部分类</option>
          {categories.map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
        <button className="zx-button" type="submit">
          搜索
        </button>
        <span className="zx-spacer" />
        {(Object.entries({ create: "新建技能", upload: "上传技能", github: "从 GitHub 安装" }) as [AddMode, string][]).map(([mode, text]) => (
          <button
            key={mode}
            className="zx-button"
            type="button"
            aria-expanded={adding === mode}
            onClick={() => {
              setDrafting(false);
              setAdding(mode);
            }}
          >
            {text}
          </button>
        ))}
        <button
          className="zx-button"
          type="button"
          aria-expanded={drafting}
          onClick={() => {
            setAdding(null);
            setDrafting(true);
          }}
        >
          AI 起草
        </button>
      </form>
      {adding && (
        <AddSkillPanel
          key={adding}
          mode={adding}
          categories={categories}
          onClose={() => setAdding(null)}
          onMade={(made) => {
            // The user's own list shows what was just made, private or not.
            setAdding(null);
            setScope("created");
            setPage(1);
            setOpenSkill(made.skillId);
          }}
        />
      )}
      <SkillDraftPanel
        open={drafting}
        onOpen={() => setDrafting(true)}
        onClose={() => setDrafting(false)}
        categories={categories}
        onCreated={(made) => {
          // A drafted skill is private: the list of the user's own shows it.
          setScope("created");
          setPage(1);
          setOpenSkill(made.skillId);
        }}
      />
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      <div className="zx-skills-split">
        <div className="zx-skills-list" role="region" aria-label="技能列表" data-answered={answered}>
          {list && skills.length === 0 && <p className="zx-muted">没有找到技能</p>}
          <ul className="zx-task-list">
            {skills.map((s) => (
              <li key={s.skillId} className={"zx-task zx-skill-item" + (s.skillId === openSkill ? " active" : "")} data-skill-id={s.skillId}>
                <div className="zx-task-head">
                  <button className="zx-skill-name" onClick={() => setOpenSkill(s.skillId)}>
                    {s.skillName}
                  </button>
                  {s.isPrivate && <span className="zx-badge">私有</span>}
                  {s.isAdded && <span className="zx-badge">已添加</span>}
                  <UnsignedBadge skill={s} />
                  <span className="zx-muted">
                    {categories.find((c) => c.value === s.tag)?.label ?? ""} {s.version && `v${s.version}`}
                  </span>
                  <span className="zx-spacer" />
                  <span className="zx-muted">♥ {s.likeCount}</span>
                </div>
                <p className="zx-plain-text zx-muted">{s.description}</p>
              </li>
            ))}
          </ul>
          {list && (list.page > 1 || list.hasMore) && (
            <div className="zx-toolbar">
              <button className="zx-button small" disabled={page <= 1} onClick={() => setPage(page - 1)}>
                上一页
              </button>
              <span className="zx-muted">
                第 {page} 页 · 共 {list.totalCount} 个
              </span>
              <button className="zx-button small" disabled={!list.hasMore} onClick={() => setPage(page + 1)}>
                下一页
              </button>
            </div>
          )}
        </div>
        {openSkill && (
          <SkillDetail key={openSkill} skillId={openSkill} categories={categories} onClose={() => setOpenSkill("")} onOpen={setOpenSkill} />
        )}
      </div>
    </div>
  );
}

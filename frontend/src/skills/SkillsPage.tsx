import { useCallback, useEffect, useState, type FormEvent } from "react";
import { errorText } from "../api";
import { useRouter } from "../router";
import { ActionState, useAction } from "../settings/action";
import {
  installedMarketSkill,
  releaseUnsigned,
  skillApi,
  type FileChunk,
  type MarketRelease,
  type MarketSearchResult,
  type Skill,
  type SkillCategory,
  type SkillFile,
  type SkillFileContent,
  type SkillList,
  type SkillVersion,
} from "./skillApi";
import { PublicDirectoryView, PublishView } from "./MarketPublishing";
import "../settings/settings.css";
import "./skills.css";

// The skills page: the library (the user's and the public skills, with
// their files), the skills market (search, release details, install,
// the installed skill's versions, restore and fork), the public skills
// directory and publishing (the market account and the publish flow). "/skills?releaseId=…
// &skillId=…" opens that market release. Everything a skill or the market
// says (names, descriptions, files, notes) is shown as text, never as HTML.

const kScopes: [string, string][] = [
  ["public", "公开技能"],
  ["mine", "我的技能"],
  ["created", "我创建的"],
  ["favorites", "我喜欢的"],
];

// The categories the library answers with; these stand in until it has.
const kDefaultCategories: SkillCategory[] = [
  { value: "drama", label: "短剧影视" },
  { value: "ecommerce", label: "电商营销" },
  { value: "creative", label: "创意设计" },
  { value: "social", label: "社媒内容" },
  { value: "others", label: "其他" },
];

const kSourceText: Record<string, string> = {
  markdown: "Markdown",
  zip: "ZIP 上传",
  github: "GitHub",
  market: "技能市场",
  builtin: "内置",
  plugin: "插件",
  local: "本地",
};

const kLibraryPageSize = 20;
const kMarketPageSize = 20;

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function when(text: string | undefined): string {
  if (!text) return "";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

function compatibilityText(status: string): string {
  if (status === "supported") return "兼容当前工作区";
  if (status === "unsupported") return "不兼容当前工作区";
  return status || "未知";
}

function verificationText(v: string): string {
  if (v === "verified") return "已验证";
  if (v === "unverified") return "未验证";
  return v;
}

// The market release named by the address, if both ids are there.
// The market's skill and release identifiers.
const kResourceId = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$/;
const validReleaseAddress = (skillId: string, releaseId: string) =>
  [skillId, releaseId].every((id) => kResourceId.test(id) && !id.includes(".."));

function releaseOfAddress(): { skillId: string; releaseId: string } | null {
  const q = new URLSearchParams(window.location.search);
  const skillId = q.get("skillId") ?? "";
  const releaseId = q.get("releaseId") ?? "";
  return skillId && releaseId ? { skillId, releaseId } : null;
}

function Facts({ rows }: { rows: [string, string | undefined][] }) {
  return (
    <dl className="zx-settings-facts">
      {rows
        .filter(([, v]) => v !== undefined && v !== "")
        .map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
    </dl>
  );
}

function ConfirmButton({ label, question, onConfirm, disabled }: { label: string; question: string; onConfirm: () => void; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button className="zx-button small" disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span className="zx-skill-confirm" role="group" aria-label={question}>
      <span>{question}</span>
      <button
        className="zx-button small primary"
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        确定
      </button>
      <button className="zx-button small" onClick={() => setAsking(false)}>
        取消
      </button>
    </span>
  );
}

// ---- Library ----

function FilePreview({ skillId, file }: { skillId: string; file: SkillFile }) {
  const [got, setGot] = useState<SkillFileContent | null>(null);
  const [error, setError] = useState("");
  const image = file.mimeType.startsWith("image/");
  useEffect(() => {
    if (image) return;
    let live = true;
    setGot(null);
    setError("");
    skillApi.file(skillId, file.path).then(
      (f) => live && setGot(f),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [skillId, file.path, image]);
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

function SkillFiles({ skill }: { skill: Skill }) {
  const [files, setFiles] = useState<SkillFile[] | null>(null);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<SkillFile | null>(null);
  useEffect(() => {
    let live = true;
    setFiles(null);
    setOpen(null);
    setError("");
    skillApi.files(skill.skillId).then(
      (f) => {
        if (!live) return;
        setFiles(f);
        setOpen(f.find((x) => x.path === "SKILL.md") ?? null);
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [skill.skillId, skill.versionId]);
  return (
    <section role="region" aria-label="技能文件">
      <h3>文件</h3>
      {error && <p className="zx-error">{error}</p>}
      <ul className="zx-skill-files">
        {(files ?? []).map((f) => (
          <li key={f.path}>
            <button className={"zx-button small" + (open?.path === f.path ? " active" : "")} onClick={() => setOpen(f)}>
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
function SkillVersions({ skill, onChanged }: { skill: Skill; onChanged: (s: Skill) => void }) {
  const [versions, setVersions] = useState<SkillVersion[] | null>(null);
  const [error, setError] = useState("");
  const action = useAction();
  useEffect(() => {
    let live = true;
    skillApi.versions(skill.skillId).then(
      (v) => {
        if (!live) return;
        setVersions(v);
        setError("");
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [skill.skillId, skill.versionId]);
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
                {v.sourceCommit && `${v.sourceCommit} · `}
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
                      const got = await skillApi.rollback(skill.skillId, v.id);
                      onChanged(got);
                      return `已恢复到版本 ${v.versionLabel || v.id}`;
                    })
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

function ForkButton({ skill, onForked }: { skill: Skill; onForked: (s: Skill) => void }) {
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
          })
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
  onChanged,
  onClose,
  onOpen,
}: {
  skillId: string;
  categories: SkillCategory[];
  onChanged: () => void;
  onClose: () => void;
  onOpen: (id: string) => void;
}) {
  const [skill, setSkill] = useState<Skill | null>(null);
  const [error, setError] = useState("");
  const action = useAction();
  useEffect(() => {
    let live = true;
    setSkill(null);
    setError("");
    skillApi.detail(skillId).then(
      (s) => live && setSkill(s),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [skillId]);
  const changed = (s: Skill) => {
    setSkill(s);
    onChanged();
  };
  if (error) {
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
              changed(await skillApi.setAdded(skill.skillId, !skill.isAdded));
              return skill.isAdded ? "已移出我的技能" : "已添加到我的技能";
            })
          }
        >
          {skill.isAdded ? "移出我的技能" : "添加到我的技能"}
        </button>
        <button
          className="zx-button small"
          aria-pressed={skill.isLike}
          disabled={action.pending}
          onClick={() =>
            void action.run(async () => {
              changed(await skillApi.setLiked(skill.skillId, !skill.isLike));
            })
          }
        >
          {skill.isLike ? "取消喜欢" : "喜欢"}
        </button>
        <ForkButton
          skill={skill}
          onForked={(s) => {
            onChanged();
            onOpen(s.skillId);
          }}
        />
        {skill.isOwner && (
          <ConfirmButton
            label="删除"
            question={`确定删除「${skill.skillName}」吗？`}
            disabled={action.pending}
            onConfirm={() =>
              void action.run(async () => {
                await skillApi.remove(skill.skillId);
                onChanged();
                onClose();
              })
            }
          />
        )}
      </div>
      <ActionState action={action} />
      {skill.isOwner && skill.sourceType === "market" && <SkillVersions skill={skill} onChanged={changed} />}
      <SkillFiles skill={skill} />
    </section>
  );
}

function LibraryView({ active, openSkill, setOpenSkill }: { active: boolean; openSkill: string; setOpenSkill: (id: string) => void }) {
  const [scope, setScope] = useState("public");
  const [tag, setTag] = useState("");
  const [typed, setTyped] = useState("");
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(1);
  const [list, setList] = useState<SkillList | null>(null);
  // The filters the shown list answers.
  const [answered, setAnswered] = useState("");
  const [error, setError] = useState("");
  const [version, setVersion] = useState(0);
  const reload = useCallback(() => setVersion((v) => v + 1), []);
  // Read again whenever the view is shown: the market may have added skills.
  useEffect(() => {
    if (!active) return;
    let live = true;
    skillApi.list({ scope, search, tag, page, pageSize: kLibraryPageSize }).then(
      (l) => {
        if (!live) return;
        setList(l);
        setAnswered(`${scope}|${tag}|${search}|${page}`);
        setError("");
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [active, scope, search, tag, page, version]);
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
      </form>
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
          <SkillDetail
            key={openSkill}
            skillId={openSkill}
            categories={categories}
            onChanged={reload}
            onClose={() => setOpenSkill("")}
            onOpen={setOpenSkill}
          />
        )}
      </div>
    </div>
  );
}

// ---- Market ----

function ReleaseFilePreview({ skillId, releaseId, path }: { skillId: string; releaseId: string; path: string }) {
  const [chunks, setChunks] = useState<FileChunk[]>([]);
  const [error, setError] = useState("");
  const read = useCallback(
    (offset: number, live: () => boolean) =>
      skillApi.releaseFile(skillId, releaseId, path, offset).then(
        (c) => live() && setChunks((got) => [...got, c]),
        (e) => live() && setError(errorText(e)),
      ),
    [skillId, releaseId, path],
  );
  useEffect(() => {
    let live = true;
    setChunks([]);
    setError("");
    void read(0, () => live);
    return () => {
      live = false;
    };
  }, [read]);
  const last = chunks[chunks.length - 1];
  const binary = chunks.some((c) => c.encoding !== "utf-8");
  return (
    <div className="zx-skill-preview" role="region" aria-label="文件预览" data-path={path}>
      <div className="zx-muted">{path}</div>
      {error && <p className="zx-error">{error}</p>}
      {binary ? (
        <p className="zx-muted">二进制文件，不能预览</p>
      ) : (
        chunks.length > 0 && <pre className="zx-skill-text">{chunks.map((c) => c.content).join("")}</pre>
      )}
      {last && !last.eof && !binary && (
        <button className="zx-button small" onClick={() => void read(last.nextOffset, () => true)}>
          继续读取
        </button>
      )}
    </div>
  );
}

// A market skill whose current version was installed without a signature
// check says so wherever it is shown.
function UnsignedBadge({ skill }: { skill: Skill }) {
  if (skill.marketSigned !== false) return null;
  return (
    <span className="zx-badge warning" data-testid="skill-unsigned" title="安装时未做签名校验">
      未签名
    </span>
  );
}

// The user's skill installed from this release's market skill: its
// versions, restore and fork.
function InstalledSkill({ skill, onChanged }: { skill: Skill; onChanged: (s: Skill) => void }) {
  const [forked, setForked] = useState<Skill | null>(null);
  const { navigate } = useRouter();
  return (
    <section className="zx-skill-installed" role="region" aria-label="已安装的技能" data-skill-id={skill.skillId}>
      <h3>
        已安装：{skill.skillName} <UnsignedBadge skill={skill} />
      </h3>
      <Facts
        rows={[
          ["当前版本", skill.version],
          ["来源", kSourceText[skill.sourceType] ?? skill.sourceType],
        ]}
      />
      {skill.isOwner && <SkillVersions skill={skill} onChanged={onChanged} />}
      <div className="zx-toolbar">
        <ForkButton skill={skill} onForked={setForked} />
        {forked && (
          <button className="zx-button small" onClick={() => navigate(`/skills?skill=${encodeURIComponent(forked.skillId)}`)}>
            在技能库中查看
          </button>
        )}
      </div>
    </section>
  );
}

function ReleaseDetail({ skillId, releaseId, onClose }: { skillId: string; releaseId: string; onClose: () => void }) {
  const [release, setRelease] = useState<MarketRelease | null>(null);
  const [error, setError] = useState("");
  const [installed, setInstalled] = useState<Skill | null>(null);
  const [openFile, setOpenFile] = useState("");
  const [unsignedInstall, setUnsignedInstall] = useState(false);
  const [replacedNewer, setReplacedNewer] = useState<Skill["replacedNewerRelease"]>(undefined);
  const action = useAction();
  useEffect(() => {
    let live = true;
    setRelease(null);
    setError("");
    setInstalled(null);
    setUnsignedInstall(false);
    setReplacedNewer(undefined);
    // An address from outside the page is checked before it is asked for.
    if (!validReleaseAddress(skillId, releaseId)) {
      setError("技能版本地址无效");
      return;
    }
    skillApi.release(skillId, releaseId).then(
      (r) => {
        if (!live) return;
        setRelease(r);
        setOpenFile(r.files?.find((f) => f.path === "SKILL.md")?.path ?? "");
      },
      (e) => live && setError(errorText(e)),
    );
    // What this market skill already is in the user's library.
    installedMarketSkill(skillId)
      .then(async (own) => {
        if (own) return own;
        // A built-in release is the built-in skill itself, once added.
        const builtin = await skillApi.detail(skillId).catch(() => null);
        return builtin && builtin.sourceType === "builtin" && builtin.isAdded ? builtin : null;
      })
      .then(
        (s) => live && s && setInstalled((had) => had ?? s),
        () => {},
      );
    return () => {
      live = false;
    };
  }, [skillId, releaseId]);
  if (error) {
    return (
      <section className="zx-skill-detail" role="region" aria-label="版本详情">
        <p className="zx-error" role="alert">
          {error}
        </p>
        <button className="zx-button small" onClick={onClose}>
          返回
        </button>
      </section>
    );
  }
  if (!release) return <p className="zx-muted">正在读取版本…</p>;
  // A release the program found nothing against carries no verdict.
  const compat = release.compatibility;
  const unsupported = compat?.status === "unsupported";
  const unsigned = releaseUnsigned(release);
  const thisInstalled = installed && installed.sourceType === "market" ? installed.sourceCommit === release.releaseId : !!installed;
  return (
    <section className="zx-skill-detail" role="region" aria-label="版本详情" data-skill-id={release.skillId} data-release-id={release.releaseId}>
      <div className="zx-toolbar">
        <h2>{release.name}</h2>
        <span className="zx-badge">v{release.versionLabel}</span>
        {unsigned ? (
          <span className="zx-badge warning" data-testid="signature">
            未签名
          </span>
        ) : (
          <span className="zx-badge" data-testid="signature">
            已签名
          </span>
        )}
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          返回
        </button>
      </div>
      <p className="zx-plain-text" data-testid="release-description">
        {release.description}
      </p>
      <div className={"zx-skill-compat" + (unsupported ? " unsupported" : "")} role="group" aria-label="兼容性">
        <strong data-testid="compatibility">{compatibilityText(compat?.status ?? "supported")}</strong>
        {(compat?.reasons ?? []).length > 0 && (
          <ul>
            {(compat?.reasons ?? []).map((r) => (
              <li key={r}>{r}</li>
            ))}
          </ul>
        )}
      </div>
      <Facts
        rows={[
          ["作者", release.author],
          ["许可", release.license],
          ["版本号", release.releaseId],
          ["发布时间", when(release.publishedAt)],
          ["来源地址", release.sourceUrl],
          ["能力要求", (release.requirements ?? []).join("、")],
          ["要求说明", release.requirementNotes],
          ["最低客户端版本", release.minClientVersion],
          ["下载包", `${sizeText(release.archiveBytes)} · ${release.archiveSha256}`],
        ]}
      />
      <div className="zx-toolbar">
        <button
          className="zx-button primary"
          disabled={action.pending || unsupported}
          onClick={() =>
            void action.run(async () => {
              const got = await skillApi.install(release.skillId, release.releaseId);
              setInstalled(got);
              setUnsignedInstall(got.marketSigned === false);
              setReplacedNewer(got.replacedNewerRelease);
              return `已安装「${got.skillName}」版本 ${got.version || release.versionLabel}`;
            })
          }
        >
          {thisInstalled ? "重新安装此版本" : "安装此版本"}
        </button>
        {thisInstalled && <span className="zx-muted">本机已安装此版本</span>}
      </div>
      <ActionState action={action} pendingText="正在下载并校验…" />
      {unsignedInstall && (
        <p className="zx-notice" data-testid="unsigned-install">
          此版本未签名，安装时未做签名校验。
        </p>
      )}
      {replacedNewer && (
        <p className="zx-notice" data-testid="older-install">
          此版本比之前的当前版本 {replacedNewer.version} 旧，安装后已成为当前版本；可在版本列表中恢复 {replacedNewer.version}。
        </p>
      )}
      {installed && (
        <InstalledSkill
          key={installed.skillId}
          skill={installed}
          onChanged={(s) => {
            setInstalled(s);
            setReplacedNewer(undefined);
          }}
        />
      )}
      <section role="region" aria-label="版本文件">
        <h3>文件清单</h3>
        <ul className="zx-skill-files">
          {(release.files ?? []).map((f) => (
            <li key={f.path}>
              <button className={"zx-button small" + (openFile === f.path ? " active" : "")} onClick={() => setOpenFile(f.path)}>
                {f.path}
              </button>
              <span className="zx-muted">{sizeText(f.size)}</span>
            </li>
          ))}
        </ul>
        {openFile && <ReleaseFilePreview key={openFile} skillId={release.skillId} releaseId={release.releaseId} path={openFile} />}
      </section>
    </section>
  );
}

function MarketView({
  active,
  opened,
  onOpen,
  onClose,
}: {
  active: boolean;
  opened: { skillId: string; releaseId: string } | null;
  onOpen: (skillId: string, releaseId: string) => void;
  onClose: () => void;
}) {
  const [typed, setTyped] = useState("");
  const [asked, setAsked] = useState<{ q: string; page: number } | null>(null);
  const [result, setResult] = useState<MarketSearchResult | null>(null);
  // The search the shown results (or failure) answer.
  const [answered, setAnswered] = useState("");
  const [error, setError] = useState("");
  const [pending, setPending] = useState(false);
  const [jump, setJump] = useState("");
  useEffect(() => {
    if (!asked) return;
    let live = true;
    setPending(true);
    setError("");
    skillApi.search(asked.q, asked.page, kMarketPageSize).then(
      (r) => {
        if (!live) return;
        setResult(r);
        setAnswered(`${asked.q}|${asked.page}`);
        setPending(false);
      },
      (e) => {
        if (!live) return;
        setResult(null);
        setError(errorText(e));
        setAnswered(`${asked.q}|${asked.page}`);
        setPending(false);
      },
    );
    return () => {
      live = false;
    };
  }, [asked]);
  // The first page comes up when the market is first shown.
  useEffect(() => {
    if (active) setAsked((had) => had ?? { q: "", page: 1 });
  }, [active]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setAsked({ q: typed.trim(), page: 1 });
  };
  const page = asked?.page ?? 1;
  const items = result?.items ?? [];
  const lastPage = result ? Math.max(1, Math.ceil(result.total / Math.max(1, result.pageSize || kMarketPageSize))) : 1;
  const go = (p: number) => setAsked({ q: asked?.q ?? "", page: p });
  return (
    <div className="zx-skills-body">
      <form className="zx-toolbar" role="search" aria-label="搜索技能市场" onSubmit={submit}>
        <input type="search" aria-label="搜索技能市场" placeholder="搜索技能市场" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button className="zx-button" type="submit">
          搜索
        </button>
      </form>
      <div className="zx-skills-split">
        <div className="zx-skills-list" role="region" aria-label="市场搜索结果" data-answered={answered}>
          {pending && <p className="zx-muted">正在搜索…</p>}
          {error && (
            <p className="zx-error" role="alert">
              {error}
            </p>
          )}
          {result && !pending && items.length === 0 && <p className="zx-muted">没有找到技能</p>}
          <ul className="zx-task-list">
            {items.map((it) => (
              <li
                key={`${it.skillId}/${it.releaseId}`}
                className={"zx-task zx-skill-item" + (opened?.skillId === it.skillId && opened.releaseId === it.releaseId ? " active" : "")}
                data-skill-id={it.skillId}
                data-release-id={it.releaseId}
              >
                <div className="zx-task-head">
                  <button className="zx-skill-name" onClick={() => onOpen(it.skillId, it.releaseId)}>
                    {it.name}
                  </button>
                  <span className="zx-muted">v{it.versionLabel}</span>
                  <span className="zx-muted">{it.author}</span>
                  <span className="zx-spacer" />
                  {it.compatibility?.status === "unsupported" && <span className="zx-badge warning">不兼容</span>}
                  {it.verification && (
                    <span className="zx-badge" data-testid="verification">
                      {verificationText(it.verification)}
                    </span>
                  )}
                </div>
                <p className="zx-plain-text zx-muted">{it.description}</p>
              </li>
            ))}
          </ul>
          {(result || error) && (
            <div className="zx-toolbar" role="group" aria-label="翻页">
              <button className="zx-button small" disabled={pending || page <= 1} onClick={() => go(page - 1)}>
                上一页
              </button>
              <span className="zx-muted" data-testid="market-page">
                第 {page} 页{result ? ` · 共 ${result.total} 个` : ""}
              </span>
              <button className="zx-button small" disabled={pending || !result || page >= lastPage} onClick={() => go(page + 1)}>
                下一页
              </button>
              <input
                className="zx-skill-jump"
                aria-label="页码"
                inputMode="numeric"
                value={jump}
                onChange={(e) => setJump(e.target.value.replace(/[^0-9]/g, ""))}
              />
              <button
                className="zx-button small"
                disabled={pending || !(Number(jump) >= 1)}
                onClick={() => {
                  go(Number(jump));
                  setJump("");
                }}
              >
                跳转
              </button>
            </div>
          )}
        </div>
        {opened && <ReleaseDetail key={`${opened.skillId}/${opened.releaseId}`} skillId={opened.skillId} releaseId={opened.releaseId} onClose={onClose} />}
      </div>
    </div>
  );
}

export default function SkillsPage() {
  const { path, navigate } = useRouter();
  const [tab, setTab] = useState<"library" | "market" | "public" | "publish">(() => (releaseOfAddress() ? "market" : "library"));
  const [opened, setOpened] = useState(releaseOfAddress);
  const [openSkill, setOpenSkill] = useState(() => new URLSearchParams(window.location.search).get("skill") ?? "");
  // The address names what is open: a market release, or a library skill.
  // The history can change the query alone, so both parts count.
  const address = `${path}|${window.location.search}`;
  useEffect(() => {
    const release = releaseOfAddress();
    setOpened(release);
    if (release) {
      setTab("market");
      return;
    }
    const skill = new URLSearchParams(window.location.search).get("skill");
    if (skill) {
      setOpenSkill(skill);
      setTab("library");
    }
  }, [address]);
  return (
    <div className="zx-page zx-skills" role="region" aria-label="技能">
      <div className="zx-toolbar">
        <h1>技能</h1>
        <div className="zx-skill-tabs" role="tablist" aria-label="技能视图">
          <button role="tab" aria-selected={tab === "library"} className={"zx-button" + (tab === "library" ? " active" : "")} onClick={() => setTab("library")}>
            技能库
          </button>
          <button role="tab" aria-selected={tab === "market"} className={"zx-button" + (tab === "market" ? " active" : "")} onClick={() => setTab("market")}>
            技能市场
          </button>
          <button role="tab" aria-selected={tab === "public"} className={"zx-button" + (tab === "public" ? " active" : "")} onClick={() => setTab("public")}>
            公共目录
          </button>
          <button role="tab" aria-selected={tab === "publish"} className={"zx-button" + (tab === "publish" ? " active" : "")} onClick={() => setTab("publish")}>
            发布
          </button>
        </div>
      </div>
      <div hidden={tab !== "library"}>
        <LibraryView active={tab === "library"} openSkill={openSkill} setOpenSkill={setOpenSkill} />
      </div>
      <div hidden={tab !== "market"}>
        <MarketView
          active={tab === "market"}
          opened={opened}
          onOpen={(skillId, releaseId) => navigate(`/skills?releaseId=${encodeURIComponent(releaseId)}&skillId=${encodeURIComponent(skillId)}`)}
          onClose={() => navigate("/skills")}
        />
      </div>
      <div hidden={tab !== "public"}>
        <PublicDirectoryView active={tab === "public"} />
      </div>
      <div hidden={tab !== "publish"}>
        <PublishView active={tab === "publish"} />
      </div>
    </div>
  );
}

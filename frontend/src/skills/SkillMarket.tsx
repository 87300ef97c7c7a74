import { useState, type FormEvent } from "react";
import { keys } from "../keys";
import { useRouter } from "../router";
import { useServerData, useServerPages } from "../serverData";
import { ActionState, useAction } from "../settings/action";
import { installedMarketSkill, releaseUnsigned, skillApi, type FileChunk, type Skill } from "./skillApi";
import { ForkButton, SkillVersions } from "./SkillLibrary";
import {
  Facts,
  UnsignedBadge,
  compatibilityText,
  kMarketPageSize,
  kSourceText,
  sizeText,
  validReleaseAddress,
  verificationText,
  when,
} from "./skillParts";

// The skills market: search, a release's details and files, its install,
// and the skill it installed as with its versions and fork.

// A release's file, read a chunk at a time on "继续读取".
function ReleaseFilePreview({ skillId, releaseId, path }: { skillId: string; releaseId: string; path: string }) {
  const { pages: chunks, error, more, next } = useServerPages<FileChunk, number>(
    [...keys.marketRelease(skillId, releaseId), "file", path],
    (offset) => skillApi.releaseFile(skillId, releaseId, path, offset),
    0,
    (last) => (last.eof ? undefined : last.nextOffset),
  );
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
      {more && !binary && (
        <button className="zx-button small" onClick={next}>
          继续读取
        </button>
      )}
    </div>
  );
}

// The user's skill installed from this release's market skill: its
// versions, restore and fork.
function InstalledSkill({ skill }: { skill: Skill }) {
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
      {skill.isOwner && <SkillVersions skill={skill} />}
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

// What this market skill already is in the user's library: the skill
// installed from it, or the built-in skill itself once added.
async function ownedAs(skillId: string): Promise<Skill | null> {
  const own = await installedMarketSkill(skillId);
  if (own) return own;
  const builtin = await skillApi.detail(skillId).catch(() => null);
  return builtin && builtin.sourceType === "builtin" && builtin.isAdded ? builtin : null;
}

// What an install said beyond the skill it made.
interface Installed {
  unsigned: boolean;
  replacedNewer: Skill["replacedNewerRelease"];
}

function ReleaseDetail({ skillId, releaseId, onClose }: { skillId: string; releaseId: string; onClose: () => void }) {
  // An address from outside the page is checked before it is asked for.
  const valid = validReleaseAddress(skillId, releaseId);
  const read = useServerData(keys.marketRelease(skillId, releaseId), () => skillApi.release(skillId, releaseId), { enabled: valid });
  const owned = useServerData(
    keys.installedMarketSkill(skillId),
    () => ownedAs(skillId).catch(() => null),
    { enabled: valid },
  );
  const installed = owned.data;
  const release = read.data;
  const error = valid ? read.error : "技能版本地址无效";
  const [picked, setOpenFile] = useState<string | null>(null);
  const openFile = picked ?? release?.files?.find((f) => f.path === "SKILL.md")?.path ?? "";
  const [said, setSaid] = useState<Installed | null>(null);
  const action = useAction();
  if (error && !release) {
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
  // A restore of another version leaves the install's note behind.
  const replacedNewer = said && installed && said.replacedNewer && installed.sourceCommit === release.releaseId ? said.replacedNewer : undefined;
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
              setSaid({ unsigned: got.marketSigned === false, replacedNewer: got.replacedNewerRelease });
              return `已安装「${got.skillName}」版本 ${got.version || release.versionLabel}`;
            }, [keys.skills])
          }
        >
          {thisInstalled ? "重新安装此版本" : "安装此版本"}
        </button>
        {thisInstalled && <span className="zx-muted">本机已安装此版本</span>}
      </div>
      <ActionState action={action} pendingText="正在下载并校验…" />
      {said?.unsigned && (
        <p className="zx-notice" data-testid="unsigned-install">
          此版本未签名，安装时未做签名校验。
        </p>
      )}
      {replacedNewer && (
        <p className="zx-notice" data-testid="older-install">
          此版本比之前的当前版本 {replacedNewer.version} 旧，安装后已成为当前版本；可在版本列表中恢复 {replacedNewer.version}。
        </p>
      )}
      {installed && <InstalledSkill key={installed.skillId} skill={installed} />}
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

export function MarketView({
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
  // The first page comes up when the market is first shown.
  const [asked, setAsked] = useState<{ q: string; page: number } | null>(null);
  const search = asked ?? (active ? { q: "", page: 1 } : null);
  const read = useServerData(
    keys.marketSearch(search?.q ?? "", search?.page ?? 1),
    () => skillApi.search(search?.q ?? "", search?.page ?? 1, kMarketPageSize),
    { enabled: search !== null, keepPrevious: true },
  );
  const pending = read.fetching;
  const { error } = read;
  // A failed search shows no earlier results.
  const result = error ? null : read.data;
  // The search the shown results (or failure) answer.
  const answered = search && !pending && (result || error) ? `${search.q}|${search.page}` : "";
  const [jump, setJump] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setAsked({ q: typed.trim(), page: 1 });
  };
  const page = search?.page ?? 1;
  const items = result?.items ?? [];
  const lastPage = result ? Math.max(1, Math.ceil(result.total / Math.max(1, result.pageSize || kMarketPageSize))) : 1;
  const go = (p: number) => setAsked({ q: search?.q ?? "", page: p });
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
          {error && !pending && (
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

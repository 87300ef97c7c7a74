import { useState, type FormEvent } from "react";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "../settings/action";
import { publishApi, skillApi, type MarketAuthStatus, type PublishPlan } from "./skillApi";

// The publishing side of the skills page: the market account (sign-in by
// device code), the public skills directory and the publish flow of a
// library skill (prepare, confirm the archive digest and upload, refresh the
// preview, confirm it and submit). Everything the market or the directory
// says is shown as text, never as HTML.

const kStatusText: Record<string, string> = {
  awaiting_upload_confirmation: "待确认上传",
  uploading: "上传中",
  needs_preview: "待刷新预览",
  awaiting_submit_confirmation: "待确认提交",
  draft: "草稿",
  ready_to_submit: "可提交",
  submitted: "已提交审核",
  in_review: "审核中",
  published: "已发布",
  withdrawn: "已撤回",
  rejected: "未通过",
};

export function statusText(status: string): string {
  return kStatusText[status] ?? status;
}

// The market account: start a sign-in, show the user code and where to
// enter it, ask again every `interval` seconds until the market answers,
// disconnect.
export function MarketAccount() {
  // The code shown, with when it came.
  const [started, setCode] = useState<{ code: MarketAuthStatus; at: number } | null>(null);
  const [polling, setPolling] = useState(false);
  const read = useServerData(keys.marketAccount, () => publishApi.authorization(), {
    every: polling && started ? Math.max(1, started.code.interval ?? 5) * 1000 : false,
  });
  const status = read.data;
  // A reply after the code that is neither connected nor pending ends the
  // wait (the code expired), as does a refusal.
  const ended =
    started !== null && (read.error !== "" || (status !== null && read.at > started.at && (status.connected || !status.pending)));
  const code = started && !ended ? started.code : null;
  if (polling !== (code !== null)) setPolling(code !== null);
  const error = read.error;
  const action = useAction();
  return (
    <section className="zx-skill-detail" role="region" aria-label="投稿账号" data-connected={status?.connected ? "1" : "0"}>
      <div className="zx-toolbar">
        <h2>投稿账号</h2>
        <span className="zx-spacer" />
        {status && <span className="zx-badge">{status.connected ? "已连接" : code ? "等待确认" : "未连接"}</span>}
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {code && (
        <div data-testid="device-code">
          <p>
            请在技能市场页面输入验证码：<strong className="zx-plain-text">{code.userCode}</strong>
          </p>
          {code.verificationUrl && (
            <a href={code.verificationUrl} target="_blank" rel="noreferrer">
              打开验证页面
            </a>
          )}
        </div>
      )}
      <div className="zx-toolbar">
        {!status?.connected && (
          <button
            className="zx-button small"
            disabled={action.pending}
            onClick={() =>
              void action.run(async () => {
                const got = await publishApi.startAuthorization();
                setCode({ code: got, at: Date.now() });
              })
            }
          >
            {code ? "重新获取验证码" : "连接投稿账号"}
          </button>
        )}
        {status?.connected && (
          <button
            className="zx-button small"
            disabled={action.pending}
            onClick={() =>
              void action.run(async () => {
                await publishApi.disconnect();
                return "已断开投稿账号";
              }, [keys.marketAccount])
            }
          >
            断开连接
          </button>
        )}
        {status?.websiteUrl && (
          <a href={status.websiteUrl} target="_blank" rel="noreferrer">
            技能市场网站
          </a>
        )}
      </div>
      <ActionState action={action} />
    </section>
  );
}

// The public skills directory: search, descriptions as text, the notice
// when the shipped snapshot stands in.
export function PublicDirectoryView({ active }: { active: boolean }) {
  const [typed, setTyped] = useState("");
  // The first search runs when the directory is first shown.
  const [picked, setAsked] = useState<string | null>(null);
  const asked = picked ?? (active ? "" : null);
  const read = useServerData(keys.publicSkills(asked ?? ""), () => publishApi.publicSearch(asked ?? ""), {
    enabled: asked !== null,
    keepPrevious: true,
  });
  const { error } = read;
  const result = error ? null : read.data;
  const answered = asked !== null && !read.fetching && (result || error) ? asked : null;
  // Descriptions the directory left out come from the skills' own pages;
  // without them the entries only show less.
  const missing = (result?.items ?? []).filter((it) => !it.description).map((it) => it.id);
  const about =
    useServerData([...keys.publicSkills(asked ?? ""), "about", missing], () => publishApi.publicAbout(missing), {
      enabled: missing.length > 0,
    }).data ?? {};
  const submit = (e: FormEvent) => {
    e.preventDefault();
    setAsked(typed.trim());
  };
  const items = result?.items ?? [];
  return (
    <div className="zx-skills-body">
      <form className="zx-toolbar" role="search" aria-label="搜索公共技能目录" onSubmit={submit}>
        <input type="search" aria-label="搜索公共技能目录" placeholder="搜索公共技能目录" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button className="zx-button" type="submit">
          搜索
        </button>
      </form>
      <div className="zx-skills-list" role="region" aria-label="公共技能目录" data-answered={answered ?? undefined}>
        {result?.notice && (
          <p className="zx-badge warning" role="status">
            {result.notice}
          </p>
        )}
        {error && (
          <p className="zx-error" role="alert">
            {error}
          </p>
        )}
        {result && items.length === 0 && <p className="zx-muted">没有找到技能</p>}
        <ul className="zx-task-list">
          {items.map((it) => (
            <li key={it.id} className="zx-task zx-skill-item" data-public-id={it.id}>
              <div className="zx-task-head">
                <strong>{it.name}</strong>
                <span className="zx-muted">{it.source}</span>
                {it.isOfficial && <span className="zx-badge">官方</span>}
                <span className="zx-spacer" />
                <span className="zx-muted">{it.installs} 次安装</span>
                <a href={it.sourceUrl} target="_blank" rel="noreferrer">
                  GitHub
                </a>
              </div>
              <p className="zx-plain-text zx-muted">{it.description || about[it.id] || ""}</p>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

function PlanFiles({ plan }: { plan: PublishPlan }) {
  const files = plan.preview?.files ?? plan.files ?? [];
  return (
    <ul className="zx-skill-files" aria-label="投稿文件">
      {files.map((f) => (
        <li key={f.path}>
          <span className="zx-plain-text">{f.path}</span>
          <span className="zx-muted">{f.size} 字节</span>
        </li>
      ))}
    </ul>
  );
}

// One plan through its steps: confirm the archive digest and upload, refresh
// the preview, confirm the preview and submit.
export function PublishPlanCard({ plan }: { plan: PublishPlan }) {
  const [archiveConfirmed, setArchiveConfirmed] = useState(false);
  const [previewConfirmed, setPreviewConfirmed] = useState(false);
  const action = useAction();
  const step = (fn: () => Promise<PublishPlan>, done: string) =>
    void action.run(async () => {
      await fn();
      return done;
    }, [keys.publishPlans]);
  const uploaded = Boolean(plan.submissionId);
  const preview = plan.preview;
  return (
    <section className="zx-skill-detail" role="region" aria-label="投稿草稿" data-plan-id={plan.planId} data-status={plan.status}>
      <div className="zx-toolbar">
        <h3 className="zx-plain-text">{plan.metadata.name}</h3>
        <span className="zx-badge" data-testid="plan-status">
          {statusText(plan.status)}
        </span>
      </div>
      {plan.reviewReason && <p className="zx-plain-text zx-muted">审核意见：{plan.reviewReason}</p>}
      <p className="zx-muted">
        文件摘要 <code data-testid="archive-digest">{plan.archiveSha256}</code>
      </p>
      <PlanFiles plan={plan} />
      {plan.status === "awaiting_upload_confirmation" || plan.status === "uploading" ? (
        <div className="zx-toolbar">
          <label>
            <input type="checkbox" checked={archiveConfirmed} onChange={(e) => setArchiveConfirmed(e.target.checked)} /> 确认上传以上文件
          </label>
          <button
            className="zx-button small"
            disabled={!archiveConfirmed || action.pending}
            onClick={() => step(() => publishApi.upload(plan.planId, plan.archiveSha256), "已上传，请确认公开预览")}
          >
            上传
          </button>
        </div>
      ) : null}
      {uploaded && (
        <div className="zx-toolbar">
          <button className="zx-button small" disabled={action.pending} onClick={() => step(() => publishApi.refresh(plan.planId), "已刷新")}>
            刷新预览与状态
          </button>
        </div>
      )}
      {preview && plan.status === "awaiting_submit_confirmation" && (
        <div data-testid="plan-preview">
          <p className="zx-muted">
            公开预览 · 第 {preview.revision} 版 · 作者 <span className="zx-plain-text">{preview.author}</span>
          </p>
          {(preview.warnings ?? []).map((w) => (
            <p key={w} className="zx-badge warning zx-plain-text">
              {w}
            </p>
          ))}
          <div className="zx-toolbar">
            <label>
              <input type="checkbox" checked={previewConfirmed} onChange={(e) => setPreviewConfirmed(e.target.checked)} /> 确认公开以上内容
            </label>
            <button
              className="zx-button small"
              disabled={!previewConfirmed || action.pending}
              onClick={() => step(() => publishApi.submit(plan.planId, preview.revision, preview.previewDigest), "已提交审核")}
            >
              提交审核
            </button>
          </div>
        </div>
      )}
      <ActionState action={action} />
    </section>
  );
}

// Prepares a plan from one of the user's skills and lists the plans.
export function PublishView({ active }: { active: boolean }) {
  const own = { scope: "created", search: "", tag: "", page: 1, pageSize: 80 };
  const skillRead = useServerData(keys.skillList(own), () => skillApi.list(own), { enabled: active });
  const skills = skillRead.data?.skills ?? [];
  const planRead = useServerData(keys.publishPlans, () => publishApi.plans(), { enabled: active });
  const plans = planRead.data;
  const error = skillRead.error || planRead.error;
  const [skillId, setSkillId] = useState("");
  const [target, setTarget] = useState("new");
  const [marketSkillId, setMarketSkillId] = useState("");
  const [license, setLicense] = useState("MIT");
  const [description, setDescription] = useState("");
  const action = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      await publishApi.prepare({
        skillId,
        publicationTarget: target,
        marketSkillId: target === "existing" ? marketSkillId.trim() : undefined,
        metadata: { license: license.trim(), description: description.trim() },
      });
      return "投稿草稿已准备，请确认上传文件";
    }, [keys.publishPlans]);
  };
  return (
    <div className="zx-skills-body">
      <MarketAccount />
      <form className="zx-skill-detail" aria-label="准备投稿" onSubmit={submit}>
        <h2>发布技能</h2>
        <label>
          技能
          <select aria-label="投稿技能" value={skillId} onChange={(e) => setSkillId(e.target.value)}>
            <option value="">请选择</option>
            {skills.map((s) => (
              <option key={s.skillId} value={s.skillId}>
                {s.skillName}
              </option>
            ))}
          </select>
        </label>
        <label>
          投稿目标
          <select aria-label="投稿目标" value={target} onChange={(e) => setTarget(e.target.value)}>
            <option value="new">新技能</option>
            <option value="existing">已发布技能的新版本</option>
          </select>
        </label>
        {target === "existing" && (
          <label>
            市场技能编号
            <input aria-label="市场技能编号" value={marketSkillId} onChange={(e) => setMarketSkillId(e.target.value)} />
          </label>
        )}
        <label>
          许可证
          <input aria-label="许可证" value={license} onChange={(e) => setLicense(e.target.value)} />
        </label>
        <label>
          简介
          <input aria-label="投稿简介" placeholder="留空则使用技能简介" value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <div className="zx-toolbar">
          <button className="zx-button" type="submit" disabled={!skillId || action.pending}>
            准备投稿
          </button>
        </div>
        <ActionState action={action} />
      </form>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {plans && plans.length === 0 && <p className="zx-muted">还没有投稿草稿</p>}
      {(plans ?? []).map((p) => (
        <PublishPlanCard key={p.planId} plan={p} />
      ))}
    </div>
  );
}

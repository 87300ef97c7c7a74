import { useEffect, useRef, useState } from "react";
import type { JsonObject, TaskView } from "../../../api";
import { planStoryboard } from "../../../drama/dramaTasks";
import { PlanRulesFields } from "../../../drama/PlanRulesFields";
import { kDefaultRules, rulesOf, type RulesDraft } from "../../../drama/storyboardRules";
import type { CanvasAsset } from "../../../drama/promptTasks";
import { useWrite } from "../../../serverData";
import type { ModelChoice } from "../../generation";
import type { JoinedReference } from "../module";
import { cellText } from "./columns";
import { planRows } from "./draftRows";
import { useProjectCast } from "./projectCast";

// A drafted row's characters as the preview lists them.
function castText(row: JsonObject): string {
  const list = Array.isArray(row.characters) ? row.characters : [];
  return list
    .map((c) => {
      const o = typeof c === "object" && c !== null && !Array.isArray(c) ? c : {};
      const name = typeof o.name === "string" ? o.name : "";
      return typeof o.characterAssetId === "string" && o.characterAssetId ? name : `${name}（未匹配）`;
    })
    .join("、");
}

// "生成分镜": the storyboard plan operation on a text or Markdown node
// joined on the script's left, told of the canvas's image nodes a shot may
// reference, under the shot count and lengths the user set. The plan is
// checked against the execution contract it was given and repaired once
// when it breaks it; one that still breaks it is refused in the check's
// words. On a canvas of a project the plan is told the project's style
// and its characters' current versions, and each row keeps the shot's
// characters and the pictures it references. Its rows are shown first;
// only "写入" appends them, through the row writes.
export function DraftForm({
  canvasId,
  projectId,
  projectName,
  sources,
  canvasAssets,
  choices,
  busy,
  onWrite,
  onCancel,
}: {
  canvasId: string;
  // The short-drama project the canvas belongs to; "" for none.
  projectId: string;
  // The canvas's title, the plan's project name.
  projectName: string;
  sources: JoinedReference[];
  canvasAssets: CanvasAsset[];
  choices: ModelChoice[] | null;
  busy: boolean;
  // Writes the rows; answers those not written (none once all are).
  onWrite: (rows: JsonObject[]) => Promise<JsonObject[]>;
  onCancel: () => void;
}) {
  const texts = (choices ?? []).filter((c) => c.kind === "text");
  const [sourceId, setSourceId] = useState("");
  const [model, setModel] = useState("");
  const [rules, setRules] = useState<RulesDraft>(kDefaultRules);
  const [request, setRequest] = useState("");
  const [running, setRunning] = useState<{ planId: string; task: TaskView } | null>(null);
  const [rows, setRows] = useState<JsonObject[] | null>(null);
  // How many of the plan's rows are written: those left keep their place
  // in the plan.
  const [written, setWritten] = useState(0);
  const run = useWrite();
  const live = useRef<AbortController | null>(null);
  useEffect(() => () => live.current?.abort(), []);
  const source = sources.find((s) => s.nodeId === sourceId) ?? sources[0];
  const choice = texts.find((c) => c.key === model) ?? texts[0];
  const asked = rulesOf(rules);
  const cast = useProjectCast(projectId);

  const generate = () => {
    if (!source || !choice || asked.problem || !cast.ready) return;
    const characters = cast.characters;
    live.current?.abort();
    const ctl = new AbortController();
    live.current = ctl;
    setRows(null);
    setWritten(0);
    void run.run(async () => {
      let planId = "";
      try {
        const done = await planStoryboard(
          {
            choice,
            target: { kind: "canvas", canvasId, projectName },
            plot: source.text,
            style: cast.style,
            request: request.trim(),
            characters,
            canvasAssets,
            ...asked.rules,
          },
          {
            signal: ctl.signal,
            onUpdate: (t) => {
              planId ||= t.id;
              setRunning({ planId, task: t });
            },
          },
        );
        if (done.check.problems.length > 0 || !done.check.plan) {
          throw new Error(`分镜结果未通过检查：${done.check.problems.join("；")}`);
        }
        if (!ctl.signal.aborted) setRows(planRows(done.check.plan, characters));
      } finally {
        if (live.current === ctl) setRunning(null);
      }
    });
  };

  return (
    <form
      className="zx-script-prepare nodrag"
      aria-label="生成分镜"
      onSubmit={(e) => {
        e.preventDefault();
        generate();
      }}
    >
      {sources.length === 0 ? (
        <div className="zx-muted">把文本或 Markdown 节点连到分镜脚本的左侧，再从它生成分镜。</div>
      ) : (
        <label>
          来源文本
          <select value={source?.nodeId ?? ""} onChange={(e) => setSourceId(e.target.value)}>
            {sources.map((s) => (
              <option key={s.nodeId} value={s.nodeId}>
                {s.title}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        文本模型
        <select value={choice?.key ?? ""} onChange={(e) => setModel(e.target.value)} disabled={texts.length === 0}>
          {texts.length === 0 && <option value="">{choices === null ? "正在读取模型…" : "没有可用的文本模型"}</option>}
          {texts.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <PlanRulesFields value={rules} onChange={setRules} disabled={running !== null} />
      <label className="zx-script-request">
        本次要求
        <input
          placeholder="节奏、镜头语言、重点情节……可不填"
          value={request}
          disabled={running !== null}
          onChange={(e) => setRequest(e.target.value)}
        />
      </label>
      {canvasAssets.length > 0 && (
        <div className="zx-muted" data-testid="draft-assets">
          可引用的画布图片：{canvasAssets.map((a) => a.title).join("、")}
        </div>
      )}
      {cast.error && <div className="zx-error">{`读取项目角色失败：${cast.error}`}</div>}
      {source && !source.text && <div className="zx-muted">「{source.title}」还没有文字。</div>}
      {run.error && (
        <div className="zx-error" role="alert" data-testid="draft-refusal">
          {run.error}
        </div>
      )}
      {rows && (
        <div className="zx-script-scroll nowheel">
          <table aria-label="拟写入的分镜">
            <thead>
              <tr>
                <th>镜号</th>
                <th>时长(秒)</th>
                <th>剧情</th>
                <th>台词</th>
                <th>角色</th>
                <th>视频运动提示词</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r, i) => (
                <tr key={i}>
                  <td>{written + i + 1}</td>
                  <td>{cellText(r, "durationSeconds")}</td>
                  <td>{cellText(r, "plotDescription")}</td>
                  <td>{cellText(r, "dialogue")}</td>
                  <td>{castText(r)}</td>
                  <td>{cellText(r, "videoMotionPrompt")}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <div className="zx-script-bar">
        {rows ? (
          <button
            type="button"
            className="zx-button small primary"
            disabled={busy}
            onClick={() =>
              void onWrite(rows).then((rest) => {
                setWritten((w) => w + rows.length - rest.length);
                setRows(rest.length > 0 ? rest : null);
              })
            }
          >
            写入 {rows.length} 个分镜
          </button>
        ) : (
          <button
            type="submit"
            className="zx-button small primary"
            disabled={!source || !choice || running !== null || !source.text || !!asked.problem || !cast.ready}
          >
            {running
              ? `${running.task.id === running.planId ? "正在生成" : "首次结果未通过检查，正在修复"}… ${running.task.progress || 0}%`
              : "生成"}
          </button>
        )}
        {rows && (
          <button type="submit" className="zx-button small" disabled={running !== null}>
            重新生成
          </button>
        )}
        <button type="button" className="zx-button small" onClick={onCancel}>
          {rows ? "放弃" : "取消"}
        </button>
      </div>
    </form>
  );
}

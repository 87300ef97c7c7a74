import { useState } from "react";
import { tasks, type Json, type TaskView } from "../api";
import { useModelChoices } from "../canvas/editor/feeds";
import { chapterAssetsOf } from "../drama/chapterAssets";
import { taskFailureWords } from "../drama/dramaTasks";
import { projectStyleText } from "../drama/projectStyle";
import { chapterAssetsTaskRequest, type PromptOperation } from "../drama/promptTasks";
import { kAnswerUnreadable, taskAnswer } from "../drama/taskAnswer";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { showTask, useFollowedTask } from "../taskFollow";
import { shownStage } from "../taskOutcome";
import { BreakdownPreview } from "./BreakdownPreview";
import { WriteStatus } from "./common";
import { projects, type AssetCandidate, type ProjectDetail, type Unit } from "./projectApi";
import "./breakdown.css";

// A chapter broken down into the characters, scenes and props its text
// names: a task of the chapter on a text model the user chooses, followed
// on the page while it runs, its answer previewed, then applied once as
// the chapter's pending candidates. The chapter's newest extraction is
// found again in its task list after a reload, so a result the page never
// applied (the page closed, the program killed) is offered again until it
// is, and never after.

const kOperationWords: Partial<Record<PromptOperation, string>> = {
  chapter_assets_extract: "提取角色、场景与道具",
  character_extract: "只提取角色",
};

// The chapter's extraction tasks, newest first.
function extractionTasks(chapterTasks: TaskView[], chapterId: string): TaskView[] {
  return chapterTasks
    .filter((t) => t.clientContext?.chapterOperation === "characters" && t.clientContext.chapterId === chapterId)
    .sort((a, b) => Date.parse(b.createdAt ?? "") - Date.parse(a.createdAt ?? ""));
}

// The operation a task was started for, from its public input.
function operationOf(t: TaskView | null): PromptOperation {
  try {
    const input = JSON.parse(t?.inputJson ?? "") as { metadata?: { promptTemplateOperation?: Json } };
    if (input.metadata?.promptTemplateOperation === "character_extract") return "character_extract";
  } catch {
    // A summary carries no input; the answer reads the same either way.
  }
  return "chapter_assets_extract";
}

function AppliedNote({ sent, stored }: { sent: string[]; stored: AssetCandidate[] }) {
  const kept = new Set(stored.map((c) => c.name));
  const had = sent.filter((n) => !kept.has(n));
  return (
    <p className="zx-muted" data-testid="applied-note">
      已写入 {stored.length} 项待确认资产
      {had.length > 0 && `；项目中已有或已处理过的未重复写入：${had.join("、")}`}
    </p>
  );
}

export function ChapterBreakdown({ detail, unit, chapterTasks }: { detail: ProjectDetail; unit: Unit; chapterTasks: TaskView[] }) {
  const projectId = detail.project.id;
  const archived = detail.project.status === "archived";
  const hasText = unit.sourceText.trim() !== "";
  const { choices, choicesError } = useModelChoices(true);
  const textModels = (choices ?? []).filter((c) => c.kind === "text");
  const [modelKey, setModelKey] = useState("");
  const choice = textModels.find((c) => c.key === modelKey) ?? textModels[0];
  const [startedId, setStartedId] = useState("");
  const [applied, setApplied] = useState<{ taskId: string; sent: string[]; stored: AssetCandidate[] } | null>(null);
  const write = useWrite();

  const taskId = startedId || extractionTasks(chapterTasks, unit.id)[0]?.id || "";
  const { task, running, error: followError } = useFollowedTask(taskId, [keys.project(projectId)]);
  const succeeded = task !== null && !running && task.status === "succeeded";
  const receipt = useServerData(
    [...keys.project(projectId), "receipts", [taskId]],
    () => projects.receipts(projectId, [taskId]),
    { enabled: succeeded },
  );
  const isApplied = (receipt.data ?? []).length > 0;
  const answer = useServerData([...keys.task(taskId), "answer"], (signal) => taskAnswer(taskId, signal), {
    enabled: succeeded && receipt.data !== null && !isApplied,
    fresh: Infinity,
  });
  const operation = operationOf(task);
  const assets = answer.data !== null ? chapterAssetsOf(answer.data.checked) : null;

  const start = (charactersOnly: boolean) => {
    if (!choice) return;
    void write.run(async () => {
      const body = chapterAssetsTaskRequest({
        choice,
        project: { id: projectId, name: detail.project.name },
        chapter: { id: unit.id, title: unit.title, sourceText: unit.sourceText },
        style: projectStyleText(detail.project.styleProfileJson),
        charactersOnly,
      });
      const created = await tasks.create(body);
      showTask(created);
      setStartedId(created.id);
      setApplied(null);
    }, [keys.project(projectId)]);
  };

  const blocked = archived || !hasText || !choice || write.pending || running;
  return (
    <section className="zx-project-section zx-breakdown" aria-label="章节资产提取">
      <h2>资产提取</h2>
      <div className="zx-toolbar zx-breakdown-start">
        {choices === null && !choicesError && <span className="zx-muted">正在读取模型…</span>}
        {choicesError && <span className="zx-error">{choicesError}</span>}
        {choices !== null && textModels.length === 0 && <span className="zx-muted">没有可用的文本模型，请先在设置中配置模型渠道</span>}
        {textModels.length > 0 && (
          <label className="zx-field">
            <span>文本模型</span>
            <select aria-label="文本模型" value={choice?.key ?? ""} onChange={(e) => setModelKey(e.target.value)}>
              {textModels.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <button className="zx-button primary" disabled={blocked} onClick={() => start(false)}>
          提取角色、场景与道具
        </button>
        <button className="zx-button" disabled={blocked} onClick={() => start(true)}>
          只提取角色
        </button>
        <WriteStatus write={write} onReload={() => write.clear()} />
      </div>
      {!hasText && <p className="zx-muted">章节正文为空，不能提取</p>}
      {task && (
        <div className="zx-breakdown-task" data-testid="breakdown-task" data-task-id={task.id} data-status={task.status}>
          <span className="zx-muted">{kOperationWords[operation]}</span>
          {running && (
            <span className="zx-muted" data-testid="breakdown-progress">
              {shownStage(task) || "提取中"} · {task.progress || 0}%
            </span>
          )}
          {!running && task.status !== "succeeded" && (
            <span className="zx-error" role="alert" data-testid="breakdown-failure">
              提取失败：<span>{taskFailureWords(task)}</span>
            </span>
          )}
          {succeeded && receipt.data !== null && (
            <span className="zx-badge ready">{isApplied ? "已写入待确认资产" : "提取完成，确认后写入"}</span>
          )}
        </div>
      )}
      {followError && <p className="zx-error">{followError}</p>}
      {receipt.error && <p className="zx-error">{receipt.error}</p>}
      {answer.error && <p className="zx-error">{answer.error}</p>}
      {answer.data !== null && !assets && (
        <p className="zx-error" role="alert" data-testid="breakdown-unreadable">
          {kAnswerUnreadable}
        </p>
      )}
      {succeeded && isApplied && applied?.taskId === taskId && <AppliedNote sent={applied.sent} stored={applied.stored} />}
      {succeeded && !isApplied && assets && (
        <BreakdownPreview
          key={taskId}
          projectId={projectId}
          chapterId={unit.id}
          taskId={taskId}
          assets={assets}
          archived={archived}
          onApplied={(sent, stored) => setApplied({ taskId, sent, stored })}
        />
      )}
    </section>
  );
}

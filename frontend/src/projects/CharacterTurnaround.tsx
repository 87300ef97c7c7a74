import { useEffect, useMemo, useRef, useState } from "react";
import { tasks, taskEnded, type TaskView } from "../api";
import { useModelChoices } from "../canvas/editor/feeds";
import { choiceStyleExecution, defaultValues, parameterFields, type ModelChoice, type ParameterValues } from "../canvas/generation";
import { PriceLine } from "../canvas/parts/PriceLine";
import { projectStyleText, styleRefusal, withProjectStyle } from "../drama/projectStyle";
import { turnaroundTaskRequest } from "../drama/promptTasks";
import { useProjectStyle } from "../drama/useProjectStyle";
import { keys } from "../keys";
import { refresh, useServerData, useWrite } from "../serverData";
import { shownError, shownStage } from "../taskOutcome";
import { characterApi } from "./characterApi";
import { WriteStatus } from "./common";
import type { CharacterCard } from "./projectApi";

// The three-view sheets of a project's characters: the image model they
// are drawn with, each card's "生成三视图" and the progress of its latest
// task. The backend binds a finished sheet to the card itself (as its
// "turnaround_sheet" and "primary" images); the page only starts the task
// and follows it, so a reload, or a program started again, finds the task
// in the project's list and shows where it is.

export const kTurnaroundRestored = "已将历史三视图任务恢复到角色卡";

export interface TurnaroundModel {
  choice: ModelChoice | undefined;
  values: ParameterValues;
}

// A wide sheet suits three figures side by side, when the model offers one.
function sheetValues(choice: ModelChoice | undefined): ParameterValues {
  if (!choice) return {};
  const fields = parameterFields(choice);
  const values = defaultValues(fields);
  if (fields.ratio?.values.includes("16:9")) values.ratio = "16:9";
  return values;
}

export function useTurnaroundModel(): TurnaroundModel & {
  choices: ModelChoice[] | null;
  error: string;
  choose: (key: string) => void;
  setValues: (v: ParameterValues) => void;
} {
  const { choices: all, choicesError } = useModelChoices(true);
  const choices = useMemo(() => all?.filter((c) => c.kind === "image") ?? null, [all]);
  const [key, setKey] = useState("");
  const [picked, setPicked] = useState<ParameterValues | null>(null);
  const choice = choices?.find((c) => c.key === key) ?? choices?.[0];
  const values = picked ?? sheetValues(choice);
  return {
    choices,
    error: choicesError,
    choice,
    values,
    choose: (k) => {
      setKey(k);
      setPicked(null);
    },
    setValues: setPicked,
  };
}

export function TurnaroundModelPicker({ model }: { model: ReturnType<typeof useTurnaroundModel> }) {
  const { choices, choice, values } = model;
  if (model.error) return <span className="zx-error">{model.error}</span>;
  if (choices === null) return <span className="zx-muted">正在读取图片模型…</span>;
  if (choices.length === 0) return <span className="zx-muted">还没有可用的图片模型，请先在设置里添加渠道</span>;
  const fields = choice ? parameterFields(choice) : {};
  const sizes = fields.ratio ?? fields.size;
  return (
    <>
      <select aria-label="三视图模型" value={choice?.key ?? ""} onChange={(e) => model.choose(e.target.value)}>
        {choices.map((c) => (
          <option key={c.key} value={c.key}>
            {c.label}
          </option>
        ))}
      </select>
      {sizes && (
        <select
          aria-label="三视图尺寸"
          value={(fields.ratio ? values.ratio : values.size) ?? sizes.defaultValue}
          onChange={(e) => model.setValues(fields.ratio ? { ...values, ratio: e.target.value } : { ...values, size: e.target.value })}
        >
          {sizes.values.map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>
      )}
      <PriceLine choice={choice} kind="image" count={1} target={null} />
    </>
  );
}

const turnaroundsKey = (projectId: string) => [...keys.project(projectId), "turnarounds"];

// The latest turnaround task of every card, read again while one runs.
// When one ends the project is read again: its card then shows the sheet
// the backend bound.
export function useTurnarounds(projectId: string): Record<string, TaskView> {
  const read = useServerData(turnaroundsKey(projectId), (signal) => characterApi.latestTurnarounds(projectId, signal), {
    every: (data) => (data && Object.values(data).some((t) => !taskEnded(t)) ? 1500 : false),
  });
  const latest = read.data ?? {};
  const running = Object.values(latest)
    .filter((t) => !taskEnded(t))
    .map((t) => t.id)
    .sort()
    .join(",");
  const seen = useRef("");
  useEffect(() => {
    const before = seen.current;
    seen.current = running;
    if (before && before.split(",").some((id) => !running.split(",").includes(id))) void refresh(keys.project(projectId));
  }, [running, projectId]);
  return latest;
}

// What the card's latest turnaround task says: where it is while it runs,
// why it ended without a sheet, and, once done, whether the sheet was one
// the program bound late (after it was stopped before the bind).
function TurnaroundProgress({ projectId, task }: { projectId: string; task: TaskView }) {
  const done = task.status === "succeeded" && taskEnded(task);
  const log = useServerData(
    [...keys.project(projectId), "turnaround-log", task.id],
    (signal) => tasks.logs(task.id, signal),
    { enabled: done },
  );
  let line: string;
  if (!taskEnded(task)) {
    line = `三视图生成中：${shownStage(task)}`;
  } else if (task.status === "succeeded") {
    line = log.data?.some((l) => l.summary === kTurnaroundRestored) ? kTurnaroundRestored : "三视图已生成";
  } else if (task.status === "cancelled") {
    line = "三视图任务已取消";
  } else {
    line = `三视图生成失败：${shownError(task)}`;
  }
  const failed = taskEnded(task) && task.status !== "succeeded";
  return (
    <span className={failed ? "zx-error" : "zx-muted"} data-testid="turnaround-progress" data-status={task.status}>
      {line}
    </span>
  );
}

export function TurnaroundAction({
  projectId,
  projectName,
  assetId,
  title,
  card,
  task,
  model,
  archived,
}: {
  projectId: string;
  projectName: string;
  assetId: string;
  title: string;
  card: CharacterCard;
  task: TaskView | undefined;
  model: TurnaroundModel;
  archived: boolean;
}) {
  const write = useWrite();
  // The sheet is drawn in the project's style: told to the operation as its
  // 项目画风 and carried as the image task's style; a style the chosen
  // model cannot apply sends nothing.
  const { style, ready } = useProjectStyle(projectId);
  const execution = model.choice ? choiceStyleExecution(model.choice, style) : null;
  const refused = execution ? styleRefusal(execution) : "";
  const running = task !== undefined && !taskEnded(task);
  const start = () =>
    void write.run(async () => {
      if (!model.choice || refused) return;
      const body = turnaroundTaskRequest({
        choice: model.choice,
        project: { id: projectId, name: projectName },
        character: { assetId, name: title, definition: card.definition },
        style: projectStyleText(style?.styleProfileJson),
        values: model.values,
      });
      await tasks.create(withProjectStyle(body, style));
    }, [turnaroundsKey(projectId)]);
  return (
    <>
      <button
        className="zx-button small"
        disabled={archived || running || write.pending || !model.choice || !ready || refused !== ""}
        title={model.choice ? undefined : "请先选择图片模型"}
        onClick={start}
      >
        {running ? "三视图生成中" : "生成三视图"}
      </button>
      {refused && (
        <span className="zx-error" role="alert" data-testid="turnaround-style-refusal">
          {refused}
        </span>
      )}
      {task && <TurnaroundProgress projectId={projectId} task={task} />}
      <WriteStatus write={write} onReload={() => void refresh(keys.project(projectId))} />
    </>
  );
}

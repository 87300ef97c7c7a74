import { useState } from "react";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { WriteStatus } from "./common";
import { projects } from "./projectApi";

// A finished generation of a canvas linked to the chapter, made the
// result of one production stage for a shot: the server names the new
// project asset after the shot and registers it on the stage's step.

export const kStages: { key: string; label: string }[] = [
  { key: "storyboard", label: "分镜脚本" },
  { key: "previz", label: "黑白动作预演" },
  { key: "video", label: "视频生成" },
  { key: "delivery", label: "交付与打包" },
];

export function RegisterOutput({
  projectId,
  unitId,
  shot,
  canvasIds,
  archived,
  onChanged,
}: {
  projectId: string;
  unitId: string;
  shot: { id: string; title: string; currentRevisionId?: string };
  canvasIds: string[];
  archived: boolean;
  onChanged: () => void;
}) {
  const ids = [...new Set(canvasIds)];
  const { data } = useServerData([...keys.canvases, "tasks", ids], async () => {
    const lists = await Promise.all(ids.map(async (c) => (await projects.canvasTasks(c)).map((t) => ({ canvasId: c, task: t }))));
    return lists.flat().filter(({ task }) => task.status === "succeeded");
  });
  const [choice, setChoice] = useState("");
  const [stage, setStage] = useState("storyboard");
  const write = useWrite();
  if (ids.length === 0 || !data || data.length === 0) return null;
  const picked = data.find(({ task }) => task.id === choice);
  return (
    <div className="zx-toolbar" role="group" aria-label={`${shot.title} 的画布产出`}>
      <select aria-label="画布任务" value={choice} disabled={archived} onChange={(e) => setChoice(e.target.value)}>
        <option value="">选择画布上完成的生成</option>
        {data.map(({ task }) => (
          <option key={task.id} value={task.id}>
            {(task.prompt || task.type).slice(0, 40)}
          </option>
        ))}
      </select>
      <select aria-label="制作阶段" value={stage} disabled={archived} onChange={(e) => setStage(e.target.value)}>
        {kStages.map((s) => (
          <option key={s.key} value={s.key}>
            {s.label}
          </option>
        ))}
      </select>
      <button
        className="zx-button small"
        disabled={archived || write.pending || !picked}
        onClick={() =>
          void write.run(async () => {
            if (!picked) return;
            await projects.registerCanvasTask(projectId, picked.canvasId, {
              unitId,
              shotId: shot.id,
              shotRevisionId: shot.currentRevisionId ?? "",
              stepKey: stage,
              taskId: picked.task.id,
            });
            onChanged();
            // The filed output takes the shot's name in the library.
          }, [keys.library])
        }
      >
        登记到阶段
      </button>
      <WriteStatus write={write} onReload={onChanged} />
    </div>
  );
}

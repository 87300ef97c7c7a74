// The style of the project a canvas or chapter belongs to, read once for
// the page: what it shows of the style and what its image tasks send are
// the same snapshot, taken when the page first needed it (the project's
// own writes in this page read it again). A style changed elsewhere since
// is the executor's to notice: the current one is applied, and one taken
// away refuses the task ("项目画风已发生变化…").
import { keys } from "../keys";
import { projects } from "../projects/projectApi";
import { readOnce, useServerData } from "../serverData";
import type { ProjectStyle } from "./projectStyle";

export const projectStyleKey = (projectId: string) => [...keys.project(projectId), "style"] as const;

function loadStyle(projectId: string): Promise<ProjectStyle> {
  return projects.core(projectId).then((p) => ({ stylePresetId: p.stylePresetId ?? "", styleProfileJson: p.styleProfileJson ?? "" }));
}

// null for no project, and while it is read (then `ready` is false).
export function useProjectStyle(projectId: string): { style: ProjectStyle | null; ready: boolean; error: string } {
  const { data, error } = useServerData(projectStyleKey(projectId), () => loadStyle(projectId), {
    enabled: projectId !== "",
    fresh: Infinity,
  });
  if (!projectId) return { style: null, ready: true, error: "" };
  return { style: data, ready: data !== null, error };
}

// For an action outside a view: the snapshot the views hold, else one read.
export function projectStyleOnce(projectId: string): Promise<ProjectStyle | null> {
  return projectId ? readOnce(projectStyleKey(projectId), () => loadStyle(projectId)) : Promise.resolve(null);
}

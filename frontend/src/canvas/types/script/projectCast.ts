// The project a canvas belongs to, as its storyboard reads it: the
// project's style (told to the plan) and its characters with their
// current versions (told to the plan, and offered for a row's cast).
import { keys } from "../../../keys";
import { projectStyleText } from "../../../drama/projectStyle";
import type { CharacterVersion } from "../../../drama/promptTasks";
import { characterVersionsOf } from "../../../drama/projectCharacters";
import { projects } from "../../../projects/projectApi";
import { useServerData } from "../../../serverData";

export interface ProjectCast {
  style: string;
  characters: CharacterVersion[];
  // False while a linked project is read; true without a project.
  ready: boolean;
  error: string;
}

const kNoCast: CharacterVersion[] = [];

export function useProjectCast(projectId: string): ProjectCast {
  const { data, error } = useServerData([...keys.project(projectId), "storyboard-cast"], () => projects.detail(projectId), {
    enabled: projectId !== "",
  });
  if (!projectId) return { style: "", characters: kNoCast, ready: true, error: "" };
  if (!data) return { style: "", characters: kNoCast, ready: false, error };
  return { style: projectStyleText(data.project.styleProfileJson), characters: characterVersionsOf(data), ready: true, error: "" };
}

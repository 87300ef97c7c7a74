import type { JsonObject } from "../api";
import type { ProjectDetail } from "../projects/projectApi";
import type { CharacterVersion } from "./promptTasks";

// The project's characters as a storyboard plan is told of them and as its
// shots reference them: each one's current version. The chapter's plan
// and a project canvas's plan read them alike.
export function characterVersionsOf(detail: ProjectDetail): CharacterVersion[] {
  return detail.assets
    .filter((a) => a.category === "character" && a.character)
    .map((a) => ({
      assetId: a.id,
      name: a.title,
      versionId: a.character!.versionId,
      definition: (a.character!.definition ?? {}) as JsonObject,
    }));
}

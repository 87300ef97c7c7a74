// A private skill made from the model's draft. The skill keeps the draft
// task's id in its extra data (free JSON text of the skill), so one draft
// is made into one skill: found again after a reload or a restart, a
// draft whose skill exists is not offered, and a second press or a second
// tab opens the skill made first.
import type { Json, Schemas, TaskView } from "../api";
import { dismissedResults, unscopedPromptTasks, variablesOfInput } from "../drama/foundTasks";
import { isJsonObject } from "../drama/taskAnswer";
import { skillApi, type Skill } from "./skillApi";

export function draftExtraInfo(taskId: string): string {
  return JSON.stringify({ draftTaskId: taskId });
}

export function draftTaskOf(skill: Pick<Skill, "extraInfo">): string {
  try {
    const v = JSON.parse(skill.extraInfo ?? "") as { draftTaskId?: unknown } | null;
    return v && typeof v.draftTaskId === "string" ? v.draftTaskId : "";
  } catch {
    return "";
  }
}

// The user's skills made from drafts, by the draft's task.
async function draftedSkills(): Promise<Map<string, Skill>> {
  const out = new Map<string, Skill>();
  for (let page = 1; page <= 50; page++) {
    const list = await skillApi.list({ scope: "created", search: "", tag: "", page, pageSize: 80 });
    for (const s of list.skills ?? []) {
      const task = draftTaskOf(s);
      if (task && !out.has(task)) out.set(task, s);
    }
    if (!list.hasMore) break;
  }
  return out;
}

// Draft tasks running, or ended without their skill; newest first, none
// the user let go in this browser.
export async function skillDraftOffers(signal?: AbortSignal): Promise<TaskView[]> {
  const made = await draftedSkills();
  const dismissed = dismissedResults();
  return unscopedPromptTasks("skill_draft", (id) => dismissed.has(id) || made.has(id), signal);
}

export type SkillDraft = Schemas["SkillDraft"];

// The draft of the task's checked answer, its texts trimmed and its
// category in lower case; null when there is none to read.
export function draftOfAnswer(checked: Json | null): SkillDraft | null {
  if (!isJsonObject(checked) || typeof checked.skillName !== "string") return null;
  const d = checked as unknown as SkillDraft;
  return {
    skillName: d.skillName.trim(),
    tag: d.tag.trim().toLowerCase(),
    description: d.description.trim(),
    instruction: d.instruction.trim(),
  };
}

export function ideaOf(task: TaskView): string {
  return variablesOfInput(task.inputJson)["用户想法"] ?? "";
}

// Creates the private skill of the draft task `taskId` as the user left
// the draft, unless a skill of that draft exists already; the route's
// refusals (a name too long, a category it does not know) come back as
// they are.
export async function createSkillFromDraft(taskId: string, draft: SkillDraft): Promise<Skill> {
  const made = (await draftedSkills()).get(taskId);
  if (made) return made;
  return skillApi.create({
    skillName: draft.skillName,
    description: draft.description,
    instruction: draft.instruction,
    tag: draft.tag,
    isPrivate: true,
    extraInfo: draftExtraInfo(taskId),
  });
}

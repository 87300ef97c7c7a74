// A project made from a story outline: the outline task's answer becomes a
// project (its title the name the user may change, its synopsis the
// description) and the project's chapters. The project names the task it
// was made from in its source type, so the outline is made into one
// project only: found again after a reload or a restart, an outline whose
// project exists is not offered, and one whose project was made but whose
// chapters never arrived is finished by importing them. The import is one
// write: a project has either none of the outline's chapters or all.
import { api, type Json, type Schemas, type TaskView } from "../api";
import { dismissedResults, unscopedPromptTasks, variablesOfInput } from "../drama/foundTasks";
import type { OutlineSettings } from "../drama/promptTasks";
import { isJsonObject } from "../drama/taskAnswer";
import { projects, type Project, type ProjectSummary } from "./projectApi";

// The source type of a project made from the outline task `taskId` (the
// field holds at most 32 characters; 26 of a task id's 32 random hex
// digits tell it from every other).
export function storySourceType(taskId: string): string {
  return `story:${taskId.slice(0, 26)}`;
}

export function madeFromOutline(list: ProjectSummary[], taskId: string): ProjectSummary | null {
  const mark = storySourceType(taskId);
  return list.find((s) => s.project.sourceType === mark) ?? null;
}

// An outline task the user may still act on: running, or ended with an
// answer whose project does not exist yet (`made` null) or has none of
// its chapters (`made` set).
export interface OutlineOffer {
  task: TaskView;
  made: ProjectSummary | null;
}

// Newest first; none the user let go in this browser.
export async function outlineOffers(signal?: AbortSignal): Promise<OutlineOffer[]> {
  const list = await projects.list();
  const dismissed = dismissedResults();
  const found = await unscopedPromptTasks(
    "short_drama_outline",
    (id) => dismissed.has(id) || (madeFromOutline(list, id)?.unitCount ?? 0) > 0,
    signal,
  );
  return found.map((task) => ({ task, made: madeFromOutline(list, task.id) }));
}

export type DramaOutline = Schemas["DramaOutline"];

// The outline of the task's checked answer, its texts trimmed; null when
// there is none to read.
export function outlineOfAnswer(checked: Json | null): DramaOutline | null {
  if (!isJsonObject(checked) || !Array.isArray(checked.chapters)) return null;
  const o = checked as unknown as DramaOutline;
  return {
    title: o.title.trim(),
    synopsis: o.synopsis.trim(),
    chapters: o.chapters.map((c) => ({ title: c.title.trim(), content: c.content.trim() })),
  };
}

export const kDefaultOutlineSettings: OutlineSettings = {
  chapterCount: 6,
  structure: "三幕式",
  wordsPerChapter: 800,
  viewpoint: "第三人称",
  tone: "贴合故事",
  castSize: "2 到 3 人",
  chapterLength: "中",
};

// The story and settings an outline task was started with, to ask again.
export function outlineRequestOf(task: TaskView): { story: string; settings: OutlineSettings } {
  const v = variablesOfInput(task.inputJson);
  const d = kDefaultOutlineSettings;
  const count = (s: string | undefined, fallback: number) => {
    const n = Number.parseInt(s ?? "", 10);
    return Number.isFinite(n) && n > 0 ? n : fallback;
  };
  return {
    story: v["用户故事"] ?? "",
    settings: {
      chapterCount: count(v["章节数量"], d.chapterCount),
      structure: v["叙事结构"] ?? d.structure,
      wordsPerChapter: count(v["每章字数"], d.wordsPerChapter),
      viewpoint: v["叙事视角"] ?? d.viewpoint,
      tone: v["整体基调"] ?? d.tone,
      castSize: v["角色规模"] ?? d.castSize,
      chapterLength: v["章节篇幅"] ?? d.chapterLength,
    },
  };
}

// Makes the project of the outline task `taskId` under `name` and imports
// its chapters, or finishes what an earlier try left: the project as it
// now stands is read first, so a second press, a second tab or a try
// after a restart never makes a second project nor imports twice.
export async function makeProjectFromOutline(taskId: string, name: string, outline: DramaOutline): Promise<Project> {
  const made = madeFromOutline(await projects.list(), taskId);
  if (made && made.unitCount > 0) return made.project;
  const project =
    made?.project ??
    (
      await api.post("/projects", {
        body: { name: name.trim(), description: outline.synopsis, sourceType: storySourceType(taskId) },
      })
    ).project;
  await projects.importUnits(
    project.id,
    outline.chapters.map((c) => ({ title: c.title, sourceText: c.content })),
  );
  return project;
}

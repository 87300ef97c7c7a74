// The two rules a storyboard plan is asked under that the user sets: how
// many shots, and how long each may be (a range of whole seconds, or only
// the lengths the video model takes). The chapter's "生成分镜" and the
// script node's share them; the model is told them in the page's words
// and the plan's check holds it to the same.
import type { StoryboardRules } from "./promptTasks";

export interface RulesDraft {
  // Blank: as many as the plot needs.
  count: string;
  durationMode: "range" | "allowed";
  min: string;
  max: string;
  // Whole seconds between "、" or commas.
  allowed: string;
}

export const kDefaultRules: RulesDraft = { count: "", durationMode: "range", min: "1", max: "60", allowed: "5、10" };

function wholeIn(text: string, low: number, high: number): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= low && n <= high ? n : null;
}

// The rules of a draft, or the words of what is wrong with it.
export function rulesOf(d: RulesDraft): { rules: StoryboardRules; problem: string } {
  const rules: StoryboardRules = {};
  if (d.count.trim() !== "") {
    const n = wholeIn(d.count, 1, 200);
    if (n === null) return { rules, problem: "镜头数量必须是 1 到 200 的整数" };
    rules.count = { count: n };
  }
  if (d.durationMode === "allowed") {
    const parts = d.allowed.split(/[、,，\s]+/).filter((s) => s !== "");
    const seconds = parts.map((p) => wholeIn(p, 1, 60));
    if (parts.length === 0 || seconds.some((s) => s === null)) {
      return { rules, problem: "可选时长要写 1 到 60 的整数秒，用顿号或逗号隔开" };
    }
    rules.duration = { allowed: [...new Set(seconds as number[])].sort((a, b) => a - b) };
  } else {
    const min = wholeIn(d.min, 1, 60);
    const max = wholeIn(d.max, 1, 60);
    if (min === null || max === null || min > max) return { rules, problem: "镜头时长必须是 1 到 60 的整数秒，最短不能超过最长" };
    rules.duration = { min, max };
  }
  return { rules, problem: "" };
}

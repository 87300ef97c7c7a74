// The backend's render plan of the timeline as it stands, asked again a
// moment after each change. The sources sent are the media the library
// still holds, so a clip whose medium left the library is refused at that
// clip in the system's words.
import { library, timelines, type RenderPlan, type SourceFacts } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { useSettled } from "../useSettled";
import { assetOfClip, resourceOfClip, type Timeline } from "./model";

export interface PlanState {
  plan: RenderPlan | null;
  // The refusal's text, and the clip it names when it names one.
  refusal: string;
  refusedClip: string;
  busy: boolean;
}

const kQuiet = 250;

async function held(assetId: string, resourceId: string): Promise<boolean> {
  try {
    if (assetId) await library.asset(assetId);
    else await timelines.resource(resourceId);
    return true;
  } catch {
    return false;
  }
}

export async function librarySources(tl: Timeline): Promise<SourceFacts[]> {
  const byResource = new Map<string, SourceFacts & { assetId: string }>();
  for (const c of tl.clips) {
    if (c.kind === "subtitle") continue;
    const rid = resourceOfClip(c);
    if (!rid) continue;
    const had = byResource.get(rid);
    const length = Math.max(had?.durationMs ?? 0, c.sourceDurationMs);
    byResource.set(rid, { id: rid, kind: c.kind, durationMs: length, assetId: had?.assetId || assetOfClip(c) });
  }
  const checked = await Promise.all(
    [...byResource.values()].map(async (s) => ((await held(s.assetId, s.id)) ? s : null)),
  );
  return checked
    .filter((s): s is SourceFacts & { assetId: string } => s !== null)
    .map(({ assetId: _asset, durationMs, ...s }) => (durationMs && durationMs > 0 ? { ...s, durationMs } : s));
}

// The clip a refusal names: its text ends in "：<clip id or node id>".
export function clipOfRefusal(tl: Timeline, text: string): string {
  const at = text.lastIndexOf("：");
  if (at < 0) return "";
  const label = text.slice(at + 1);
  return tl.clips.find((c) => c.id === label || c.nodeId === label)?.id ?? "";
}

// The plan of the timeline as it stood a moment ago: the last plan stays
// on show while the next one is asked for. It is a view of the library (a
// medium leaving it changes the plan), read again with it.
export function usePlan(tl: Timeline | null): PlanState {
  const settled = useSettled(tl, kQuiet);
  const some = tl !== null && tl.clips.length > 0;
  const asked = some && settled !== null && settled.clips.length > 0 ? settled : null;
  const read = useServerData(
    [...keys.library, "timeline-plan", asked],
    async () => (asked ? timelines.plan(asked, await librarySources(asked)) : null),
    { enabled: asked !== null, keepPrevious: true },
  );
  if (!some) return { plan: null, refusal: "", refusedClip: "", busy: false };
  const busy = settled !== tl || read.fetching;
  if (read.error) return { plan: null, refusal: read.error, refusedClip: asked ? clipOfRefusal(asked, read.error) : "", busy };
  return { plan: read.data, refusal: "", refusedClip: "", busy };
}

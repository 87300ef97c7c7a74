// The backend's render plan of the timeline as it stands, asked again a
// moment after each change. The sources sent are the media the library
// still holds, so a clip whose medium left the library is refused at that
// clip in the system's words.
import { useEffect, useState } from "react";
import { errorText, library, timelines, type RenderPlan, type SourceFacts } from "../api";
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

export function usePlan(tl: Timeline | null): PlanState {
  const [state, setState] = useState<PlanState>({ plan: null, refusal: "", refusedClip: "", busy: false });
  useEffect(() => {
    if (!tl || tl.clips.length === 0) {
      setState({ plan: null, refusal: "", refusedClip: "", busy: false });
      return;
    }
    let live = true;
    setState((s) => ({ ...s, busy: true }));
    const timer = setTimeout(() => {
      librarySources(tl)
        .then((sources) => timelines.plan(tl, sources))
        .then((plan) => live && setState({ plan, refusal: "", refusedClip: "", busy: false }))
        .catch((e) => {
          if (!live) return;
          const text = errorText(e);
          setState({ plan: null, refusal: text, refusedClip: clipOfRefusal(tl, text), busy: false });
        });
    }, kQuiet);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [tl]);
  return state;
}

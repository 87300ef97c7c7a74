// Which canvases of a project hold a character's card (an image node of
// workflow kind "character" naming the character), and at which version:
// read from the canvases' documents, as the server's own check of an
// unlink reads them.
import { ApiError, canvases, type JsonObject } from "../api";
import { characterNodeOf } from "../drama/chapterCanvas";
import { projects } from "./projectApi";

export interface HeldCard {
  canvasId: string;
  title: string;
  versionId: string;
  version: number;
}

// Every character card on the project's canvases, by character.
export async function heldCards(projectId: string, assetIds: string[], signal?: AbortSignal): Promise<Record<string, HeldCard[]>> {
  const detail = await projects.detail(projectId);
  const out: Record<string, HeldCard[]> = {};
  const docs = await Promise.all((detail.canvases ?? []).map((c) => canvases.load(c.id, signal).then((doc) => ({ c, doc }))));
  for (const { c, doc } of docs) {
    for (const assetId of assetIds) {
      const node = characterNodeOf(doc as JsonObject, assetId);
      if (!node) continue;
      const m = (node.metadata ?? {}) as JsonObject;
      (out[assetId] ??= []).push({
        canvasId: c.id,
        title: c.title || "未命名画布",
        versionId: typeof m.characterVersionId === "string" ? m.characterVersionId : "",
        version: typeof m.characterVersion === "number" ? m.characterVersion : 0,
      });
    }
  }
  return out;
}

// The server's refusal to take a character out of a project while a
// canvas holds its card; the page adds which canvases those are.
export const kHeldCharacterWords = "角色仍被项目画布引用，请先删除对应角色卡节点";

export async function withHoldingCanvases(e: unknown, projectId: string, assetId: string): Promise<never> {
  if (e instanceof ApiError && e.message.includes(kHeldCharacterWords)) {
    const held = await heldCards(projectId, [assetId]).catch(() => ({}) as Record<string, HeldCard[]>);
    const titles = (held[assetId] ?? []).map((h) => `「${h.title}」`);
    if (titles.length > 0) throw new ApiError(e.status, `${e.message}（角色卡在画布${titles.join("、")}）`, e.reason, e.serverMessage, e.code, e.details);
  }
  throw e;
}

// The character routes the cards call beyond the project's own list, and
// the turnaround tasks the cards follow.
import { api, type JsonObject, type Schemas, type TaskView } from "../api";
import { kTurnaroundNodePrefix } from "../drama/promptTasks";

export type CharacterDetail = Schemas["CharacterDetail"];

export const characterApi = {
  get: (projectId: string, assetId: string, signal?: AbortSignal) =>
    api.get("/projects/{id}/characters/{assetId}", { path: { id: projectId, assetId }, signal }),
  // The next version with this name and the whole definition; images and
  // voice are copied forward.
  update: (projectId: string, assetId: string, name: string, definition: JsonObject) =>
    api.patch("/projects/{id}/characters/{assetId}", { path: { id: projectId, assetId }, body: { name, definition } }),
  // The project's latest turnaround task of each card, by the card's asset
  // id: the tasks name the card in their node id.
  latestTurnarounds: async (projectId: string, signal?: AbortSignal): Promise<Record<string, TaskView>> => {
    const list = (await api.get("/tasks", { query: { projectId, pageSize: 100 }, signal })) ?? [];
    const newest = [...list].sort((a, b) => (b.createdAt ?? "").localeCompare(a.createdAt ?? ""));
    const byCard: Record<string, TaskView> = {};
    for (const t of newest) {
      const node = t.clientContext?.nodeId ?? "";
      if (!node.startsWith(kTurnaroundNodePrefix)) continue;
      const card = node.slice(kTurnaroundNodePrefix.length);
      if (card && !byCard[card]) byCard[card] = t;
    }
    return byCard;
  },
};

// What the editor follows besides the document: the canvas's revision
// feed, the workspace's models, and the keys of the board.
import { useEffect } from "react";
import { fileUrl, workspace, type Json, type Schemas } from "../../api";
import { keys } from "../../keys";
import { useServerData } from "../../serverData";
import { modelChoices, type ModelChoice } from "../generation";
import type { BoardStore } from "../store/types";

// The canvas's revision feed: a result bound into a node arrives as a new
// revision of the document, which the store follows.
export function useRevisionFeed(id: string, drawn: boolean, store: BoardStore) {
  useEffect(() => {
    if (!drawn) return;
    const onRevision = (e: Event) => {
      try {
        const r = (JSON.parse((e as MessageEvent<string>).data) as Partial<Schemas["CanvasRevisionEvent"]>).revision;
        if (typeof r === "number") store.getState().noteRevision(r);
      } catch {
        // A malformed event changes nothing.
      }
    };
    const source = new EventSource(fileUrl("/zadavu-projects/{id}/events", { path: { id } }));
    source.addEventListener("ready", onRevision);
    source.addEventListener("zadavu.updated", onRevision);
    return () => source.close();
  }, [id, drawn, store]);
}

// The models are asked for once the document is drawn: the open of a
// large canvas does not share the line with them. A provider save in the
// settings reads them again.
export function useModelChoices(drawn: boolean) {
  const modelRead = useServerData(
    [...keys.modelConfig, "workspace"],
    async () => {
      const [config, boot] = await Promise.all([workspace.modelConfig(), workspace.bootstrap().catch(() => ({ logicalModels: [] }))]);
      return { config: config.config, choices: modelChoices(config.config, boot.logicalModels) };
    },
    { enabled: drawn },
  );
  const choices: ModelChoice[] | null = modelRead.data?.choices ?? null;
  const modelConfig: Json | undefined = modelRead.data?.config;
  return { choices, choicesError: modelRead.error, modelConfig };
}

// Ctrl+S saves; Ctrl+Z and Ctrl+Y (or Ctrl+Shift+Z) step the board back
// and forth, outside a field, whose text keeps the field's own undo.
export function useEditorKeys(store: BoardStore) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key === "s" || e.key === "S") {
        e.preventDefault();
        void store.getState().save();
        return;
      }
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) return;
      const key = e.key.toLowerCase();
      if (key === "z" || key === "y") {
        e.preventDefault();
        store.getState().step(key === "z" && !e.shiftKey);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [store]);
}

// What the editor follows besides the document: the canvas's revision
// feed, the workspace's models, and the keys of the board.
import { useEffect, useState } from "react";
import { errorText, fileUrl, workspace, type Json, type Schemas } from "../../api";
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
// large canvas does not share the line with them.
export function useModelChoices(drawn: boolean) {
  const [choices, setChoices] = useState<ModelChoice[] | null>(null);
  const [choicesError, setChoicesError] = useState("");
  const [modelConfig, setModelConfig] = useState<Json | undefined>(undefined);
  useEffect(() => {
    if (!drawn) return;
    let live = true;
    Promise.all([workspace.modelConfig(), workspace.bootstrap().catch(() => ({ logicalModels: [] }))])
      .then(([config, boot]) => {
        if (!live) return;
        setModelConfig(config.config);
        setChoices(modelChoices(config.config, boot.logicalModels));
      })
      .catch((e) => live && setChoicesError(errorText(e)));
    return () => {
      live = false;
    };
  }, [drawn]);
  return { choices, choicesError, modelConfig };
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

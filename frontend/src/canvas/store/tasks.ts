// Tasks of the board's nodes: a generation into a node (the node stored
// with its operation before the request, then linked to its task), and a
// node's own tasks whose results land in new nodes beside it.
import { ApiError, canvases, errorText, newId, tasks, type CanvasDocument, type JsonObject } from "../../api";
import { projectStyleOnce } from "../../drama/useProjectStyle";
import { styleRefusal } from "../../drama/projectStyle";
import { choiceStyleExecution, newOperationId, taskRequest } from "../generation";
import { fromFlow, nodeBox, toFlow, type FlowEdge, type FlowNode } from "../graph";
import { placeNode } from "../placement";
import { metadataOf } from "../types/module";
import type { BoardCore } from "./core";
import { linkStored, show, withTimeline } from "./following";
import type { TaskActions } from "./types";

export function taskActions(core: BoardCore): TaskActions {
  const { get, set } = core;
  return {
    generate: async (ask) => {
      // A save on its way stores at the revision this one would: it lands first.
      if (core.saveRun) await core.saveRun;
      const first = get().doc;
      if (!first || core.inFlight.has(ask.nodeId)) return;
      if (!get().nodes.some((n) => n.id === ask.nodeId)) return;
      core.inFlight.add(ask.nodeId);
      set({ submitting: true, generateError: "" });
      try {
        // An image of a project's canvas goes with the project's style, as
        // the page read it; a style the model cannot apply sends nothing.
        const projectId = typeof first.projectId === "string" ? first.projectId : "";
        const style = ask.parts.mode === "image" ? await projectStyleOnce(projectId) : null;
        const execution = choiceStyleExecution(ask.choice, style);
        if (execution?.status === "blocked") {
          set({ generateError: styleRefusal(execution) });
          return;
        }
        // The board as it stands after the style was read.
        const { doc } = get();
        const target = get().nodes.find((n) => n.id === ask.nodeId);
        if (!doc || !target) return;
        const metadata = metadataOf(target.data.raw);
        // The stored operation is sent again only while nothing says its
        // request got an answer: a node that shows a task, or one whose
        // task ended, asks for a new generation with a new operation.
        const stored =
          typeof metadata.clientOperationId === "string" && metadata.status === "generating" && !metadata.taskId
            ? metadata.clientOperationId
            : "";
        let op = core.pendingOps.get(ask.nodeId);
        if (!op) op = stored && !core.answeredOps.has(stored) ? stored : newOperationId();
        core.pendingOps.set(ask.nodeId, op);
        // The node is stored with its operation before the request, so a
        // reload finds the task and the result has a node to land in.
        const operation = op;
        // A node whose prompt is sent without its template (the user wrote
        // it anew) keeps no template either.
        const templated = typeof ask.parts.metadata?.promptTemplateOperation === "string";
        const mark = (nodes: FlowNode[]) =>
          core.withNodeMetadata(nodes, ask.nodeId, (m) => {
            const next: JsonObject = { ...m, ...ask.draft, prompt: ask.prompt, clientOperationId: operation, status: "generating" };
            if (!templated) {
              delete next.promptTemplateOperation;
              delete next.promptTemplateVariables;
            }
            return next;
          });
        const body = withTimeline({ ...doc, ...fromFlow(mark(get().nodes), get().edges), revision: doc.revision }, get().timeline);
        const saved = await canvases.save(body);
        // A step back past the operation's mark would lose the task's node.
        core.history.reset();
        core.change({
          nodes: mark(get().nodes),
          doc: { ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null },
          conflict: "",
        });
        const task = await tasks.create(
          taskRequest({ canvasId: core.id, nodeId: ask.nodeId, operationId: op, choice: ask.choice, prompt: ask.prompt, values: {}, parts: ask.parts, style }),
        );
        core.answeredOps.add(op);
        core.pendingOps.delete(ask.nodeId);
        core.tasks.add(task);
        // A result lands only in a node that shows its task: the link is
        // saved at once (the same answer on a replay links the same task).
        const linked = (nodes: FlowNode[]) =>
          core.withNodeMetadata(nodes, ask.nodeId, (m) => ({ ...m, taskId: task.id, status: "generating" }));
        const linkBody = { ...body, revision: saved.revision, ...fromFlow(linked(get().nodes), get().edges) };
        let relinked;
        try {
          relinked = await canvases.save(linkBody);
        } catch (e) {
          // Another result was bound into the canvas meanwhile. With no
          // edits of the user's own on the board, the link goes into the
          // stored document as it is now, which then replaces the board.
          if (!(e instanceof ApiError && e.status === 409) || get().dirty) throw e;
          show(core, await linkStored(core, ask.nodeId, task.id));
          return;
        }
        core.history.markClean();
        core.change({
          nodes: linked(get().nodes),
          doc: { ...linkBody, revision: relinked.revision, updatedAt: relinked.updatedAt ?? null },
        });
      } catch (e) {
        if (e instanceof ApiError && e.status === 409) set({ conflict: e.message });
        else set({ generateError: errorText(e) });
      } finally {
        core.inFlight.delete(ask.nodeId);
        set({ submitting: false });
      }
    },

    startResultTasks: async (ask) => {
      if (core.saveRun) await core.saveRun;
      const { doc } = get();
      const from = get().nodes.find((n) => n.id === ask.fromNodeId);
      if (!doc || !from || core.inFlight.has(ask.fromNodeId)) return;
      core.inFlight.add(ask.fromNodeId);
      try {
        // Beside the acting node, top to bottom, clear of every other node.
        const box = nodeBox(from);
        const taken = get().nodes.map(nodeBox);
        const area = { x: box.x + box.width + 40, y: box.y - 40, width: 2400, height: 6000 };
        let next = { x: area.x + 40, y: box.y };
        const now = new Date().toISOString();
        const made = ask.results.map(({ raw, size }) => {
          const { position } = placeNode(area, size, taken, next);
          taken.push({ ...position, ...size });
          next = { x: position.x, y: position.y + size.height + 24 };
          const metadata = { ...metadataOf(raw), clientOperationId: newOperationId(), status: "generating" };
          return { ...raw, id: newId(), position: { x: position.x, y: position.y }, createdAt: now, updatedAt: now, metadata };
        });
        const flow = toFlow(made, [], get().kinds);
        const joins: FlowEdge[] = made.map((n) => ({
          id: newId(),
          source: ask.fromNodeId,
          target: n.id as string,
          sourceHandle: "out",
          targetHandle: "in",
          data: { raw: {} },
        }));
        const withActor = (nodes: FlowNode[]) =>
          ask.metadata ? core.withNodeMetadata(nodes, ask.fromNodeId, () => ask.metadata ?? {}) : nodes;
        const nodes = [...withActor(get().nodes), ...flow.nodes];
        const edges = [...get().edges, ...joins];
        const body = withTimeline({ ...doc, ...fromFlow(nodes, edges), revision: doc.revision }, get().timeline);
        const saved = await canvases.save(body);
        core.history.reset();
        core.change({ nodes, edges, doc: { ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null }, conflict: "" });
        const linked = new Map<string, string>();
        let refusal: unknown = null;
        for (const [i, n] of made.entries()) {
          const op = String(metadataOf(n).clientOperationId);
          try {
            const task = await ask.create(n.id as string, op, i);
            core.answeredOps.add(op);
            core.tasks.add(task);
            linked.set(n.id as string, task.id);
          } catch (e) {
            refusal = e;
            break;
          }
        }
        if (linked.size > 0) {
          const link = (list: FlowNode[]) =>
            list.map((n) => {
              const taskId = linked.get(n.id);
              return taskId ? { ...n, data: { raw: { ...n.data.raw, metadata: { ...metadataOf(n.data.raw), taskId, status: "generating" } } } } : n;
            });
          const current = get().doc ?? doc;
          const linkBody = withTimeline({ ...current, ...fromFlow(link(get().nodes), get().edges) }, get().timeline);
          try {
            const relinked = await canvases.save(linkBody);
            core.history.markClean();
            core.change({ nodes: link(get().nodes), doc: { ...linkBody, revision: relinked.revision, updatedAt: relinked.updatedAt ?? null } });
          } catch (e) {
            // A result was bound meanwhile: each link goes into the stored
            // document as it is now, which then replaces the board.
            if (!(e instanceof ApiError && e.status === 409) || get().dirty) throw e;
            let latest: CanvasDocument | null = null;
            for (const [nodeId, taskId] of linked) latest = await linkStored(core, nodeId, taskId);
            if (latest) show(core, latest);
          }
        }
        // The nodes whose request was refused are taken away again, and
        // the board without them stored.
        const unsent = made.filter((n) => !linked.has(n.id as string)).map((n) => n.id as string);
        if (unsent.length > 0 && refusal) {
          const gone = new Set(unsent);
          core.record();
          core.change({ nodes: get().nodes.filter((n) => !gone.has(n.id)), edges: get().edges.filter((e) => !gone.has(e.target)) });
          await get().save();
          core.history.reset();
          core.change({});
        }
        if (refusal) throw refusal;
      } finally {
        core.inFlight.delete(ask.fromNodeId);
      }
    },
  };
}

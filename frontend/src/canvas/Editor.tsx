import { Suspense, lazy, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import {
  Background,
  ControlButton,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  getViewportForBounds,
  useReactFlow,
  useStore as useFlowState,
  useStoreApi,
  type Connection,
  type ReactFlowInstance,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import "./parts/parts.css";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { errorText, library, resourceFileUrl, resourceIdOf, workspace, type Asset, type CanvasDocument, type Json, type JsonObject } from "../api";
import { AssistantPanel } from "../assistant/AssistantPanel";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { createBoardStore } from "./boardStore";
import { GenerationPanel } from "./GenerationPanel";
import { leftOutModels, modelChoices, type ModelChoice } from "./generation";
import { CanvasHistory } from "./CanvasHistory";
import { ConversationPanel } from "./ConversationPanel";
import { CreationRunsPanel } from "./CreationRunsPanel";
import { afterPaint } from "./afterPaint";
import { FarLayer } from "./FarLayer";
import { kFarZoom } from "./farView";
import { boundsOf, docNodeType, fromFlow, nodeBox, type Box, type FlowEdge, type FlowNode } from "./graph";
import { partCutter, regionAround, regionHolds } from "./boardPart";
import { NodeEditContext, NodeGenerateContext, NodeTypesContext, nodeTypes } from "./nodes";
import { draftOrder, loadNodeTypes } from "./nodeTypes";
import { creatableTypes, creationLabel, moduleOf, newNodeOf } from "./types";
import { joinedReferences } from "./references";
import { metadataOf } from "./types/module";
import { AddNodeMenu } from "./parts/AddNodeMenu";
import { Link, useLeaveGuard } from "../router";
import { TaskQueue } from "./TaskQueue";
import { TaskStore, TaskStoreContext, useStoreNodeTask } from "./taskStore";
import { saveSelectionAsWorkflow } from "../workflowDefinition";
import { noteBoardMounted } from "./warmBoard";
import { useMediaArrivals } from "./useMediaArrivals";
import { mediaNodeOf } from "./mediaNodes";
import { withFramesDrawn } from "./frames";
import { BoardAccessContext, type BoardAccess } from "./parts/contexts";
import { UploadList } from "../Uploads";
import { CanvasProjectLinks } from "../projects/CanvasLinks";
import { DrawingLayer } from "./drawing/DrawingLayer";

export { warmBoard } from "./warmBoard";

const TimelinePanel = lazy(() => import("../timeline/TimelinePanel"));

const kDeleteKeys = ["Backspace", "Delete"];
const kMaxZoom = 2;
const kFitPadding = 0.1;

function FitIcon() {
  return (
    <svg viewBox="0 0 32 32" aria-hidden="true">
      <path d="M3 3h9v3H6v6H3V3zm17 0h9v9h-3V6h-6V3zM3 20h3v6h6v3H3v-9zm23 6v-6h3v9h-9v-3h6z" />
    </svg>
  );
}

function SelectionIcon() {
  return (
    <svg viewBox="0 0 32 32" aria-hidden="true">
      <path d="M13 4a9 9 0 1 1 0 18 9 9 0 0 1 0-18zm0 3a6 6 0 1 0 0 12 6 6 0 0 0 0-12zm7.5 14.4 2.1-2.1 6.4 6.4-2.1 2.1-6.4-6.4z" />
    </svg>
  );
}

function ImagePicker({ onPick, onClose }: { onPick: (a: Asset) => void; onClose: () => void }) {
  const { data: assets, error } = useServerData<Asset[]>([...keys.library, "images-to-pick"], (signal) =>
    library.assets({ kind: "image" }, signal),
  );
  return (
    <div className="zx-picker" role="dialog" aria-label="选择图片素材">
      <div className="zx-toolbar">
        <strong>选择图片素材</strong>
        <button className="zx-button" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {assets !== null && assets.length === 0 && <p className="zx-muted">素材库中还没有图片；可以用“添加图片”新建空的图片节点，再在节点中生成</p>}
      <div className="zx-picker-grid">
        {(assets ?? []).map((a) => {
          const rid = resourceIdOf(a.data?.storageKey ?? a.data?.dataUrl);
          return (
            <button key={a.id} className="zx-picker-item" onClick={() => onPick(a)} disabled={!rid}>
              {rid && <img src={resourceFileUrl(rid)} alt="" />}
              <span>{a.title}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

// The assistant is told only of nodes the stored canvas has: one added
// since the last save is not there for it to find.
function storedOnly(doc: CanvasDocument | null, chosen: FlowNode[]): string[] {
  const stored = new Set(
    (doc?.nodes ?? []).flatMap((n) => (typeof n === "object" && n !== null && !Array.isArray(n) && typeof n.id === "string" ? [n.id] : [])),
  );
  return chosen.filter((n) => stored.has(n.id)).map((n) => n.id);
}

// The board while the canvas is read: laid out, so its renderer has
// measured the pane by the time the board is drawn, but not seen.
const kUnseen = { visibility: "hidden" } as const;

type FlowHelpers = ReactFlowInstance<FlowNode, FlowEdge>;

// The renderer's helpers (view moves, screen to board points), kept in
// `into` for the board's handlers. Taken here and not by the board: they
// change once the renderer's pane is set up, and the board would be drawn
// again for it, a render of its own while the opened canvas is still
// being read.
function FlowHelpersOf({ into }: { into: MutableRefObject<FlowHelpers | null> }) {
  const flow = useReactFlow<FlowNode, FlowEdge>();
  useLayoutEffect(() => {
    into.current = flow;
  }, [into, flow]);
  return null;
}

// Whether the opened document is drawn (its part of the view handed to
// the renderer, or the far layer showing it) and that frame painted. Read
// from the renderer's store in an effect, not in the render: the board is
// not drawn again in the click's turn for it.
function useDrawnAndPainted(flowStore: ReturnType<typeof useStoreApi<FlowNode, FlowEdge>>, loaded: boolean): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    if (!loaded || painted) return;
    let cancel: (() => void) | null = null;
    const drawnIn = (s: { transform: [number, number, number]; width: number; height: number }) =>
      s.transform[2] < kFarZoom || (s.width > 0 && s.height > 0);
    const check = () => {
      if (cancel !== null || !drawnIn(flowStore.getState())) return;
      cancel = afterPaint(() => setPainted(true));
    };
    const unsubscribe = flowStore.subscribe(check);
    check();
    return () => {
      unsubscribe();
      cancel?.();
    };
  }, [flowStore, loaded, painted]);
  return painted;
}

function Board({ id }: { id: string }) {
  const flowHelpers = useRef<FlowHelpers | null>(null);
  const flowStore = useStoreApi<FlowNode, FlowEdge>();
  const [picking, setPicking] = useState(false);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [conversationsOpen, setConversationsOpen] = useState(false);
  const [workflowNotice, setWorkflowNotice] = useState<{ text: string; error: boolean; id?: string } | null>(null);
  const [runsOpen, setRunsOpen] = useState(false);
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [timelineOpen, setTimelineOpen] = useState(false);
  const [pen, setPen] = useState(false);
  const penOff = useCallback(() => setPen(false), []);
  const tasks = useMemo(() => new TaskStore(id), [id]);
  const store = useMemo(() => createBoardStore(id, tasks), [id, tasks]);
  const board = useStore(
    store,
    useShallow((s) => ({
      doc: s.doc,
      nodes: s.nodes,
      edges: s.edges,
      loadError: s.loadError,
      loadKey: s.loadKey,
      viewport: s.viewport,
      dirty: s.dirty,
      canUndo: s.canUndo,
      canRedo: s.canRedo,
      conflict: s.conflict,
      keptDraft: s.keptDraft,
      error: s.error,
      saving: s.saving,
      submitting: s.submitting,
      generateError: s.generateError,
      latestRevision: s.latestRevision,
      minZoom: s.minZoom,
      nodeTypes: s.nodeTypes,
      queueOpen: s.queueOpen,
      joinRefusal: s.joinRefusal,
    })),
  );
  // The store's actions are made once with it, so the board's handlers
  // stay the same objects across renders (a new one re-renders every node).
  const act = store.getState();
  const { doc, nodes, dirty, keptDraft } = board;
  const far = useFlowState((s) => s.transform[2] < kFarZoom);

  // The board's renderer holds only the part of the board about the view
  // (`boardPart`), and from far nothing at all (the far layer draws the
  // board then), so a fit of thousands of nodes makes no element for any
  // of them and the open of a large board passes over a few dozen. A new
  // region is taken, and the renderer given its part, in the same turn as
  // the change of view that leaves the old one, before the renderer draws
  // at the new view with what it held for the old.
  //
  // The part goes into the renderer's own store, never through its
  // `nodes` and `edges` props: a prop is taken in by an effect after the
  // render that passes it, so an opened board would be drawn in two
  // passes (the page first, then the nodes in view). Handed over in the
  // turn of each change of the board, the part is there for the render
  // that the change brings, as the renderer does itself with nodes it
  // holds on its own.
  useEffect(() => {
    const cut = partCutter();
    let current: Box | null = null;
    const hand = () => {
      const b = store.getState();
      const part = cut(withFramesDrawn(b.nodes), b.edges, current);
      const { nodes: held, edges: drawnEdges, setNodes, setEdges } = flowStore.getState();
      if (part.nodes !== held) setNodes(part.nodes);
      if (part.edges !== drawnEdges && (part.edges.length > 0 || drawnEdges.length > 0)) setEdges(part.edges);
    };
    const follow = (s: { transform: [number, number, number]; width: number; height: number }) => {
      const wanted =
        s.transform[2] < kFarZoom || s.width === 0 || s.height === 0
          ? null
          : current && regionHolds(current, s.transform, s.width, s.height)
            ? current
            : regionAround(s.transform, s.width, s.height);
      if (wanted === current) return;
      current = wanted;
      hand();
    };
    follow(flowStore.getState());
    hand();
    const unfollow = flowStore.subscribe(follow);
    const unwatch = store.subscribe((s, before) => {
      if (s.nodes !== before.nodes || s.edges !== before.edges) hand();
    });
    return () => {
      unfollow();
      unwatch();
    };
  }, [flowStore, store]);

  // The renderer is mounted while the canvas is read, so the first load
  // keeps that mount (its pane measured, the part of the view cut before
  // the first frame) and moves it to the stored viewport; each later load
  // draws the board anew at its stored viewport.
  const flowKey = Math.max(board.loadKey, 1);
  const { loadKey, viewport } = board;
  useLayoutEffect(() => {
    if (loadKey !== 1 || !viewport) return;
    const [x, y, zoom] = flowStore.getState().transform;
    if (x !== viewport.x || y !== viewport.y || zoom !== viewport.zoom) void flowHelpers.current?.setViewport(viewport);
  }, [loadKey, viewport, flowStore]);

  useEffect(() => {
    tasks.start();
    return () => tasks.stop();
  }, [tasks]);
  useEffect(() => store.getState().open(), [store]);

  useLeaveGuard(dirty || keptDraft !== null);

  // What the board needs besides the document waits until the document is
  // drawn (its part of the view handed to the renderer, or the far layer
  // showing it) and that frame painted. The drawing layer (the strokes,
  // read on its mount, and the pen) joins then: the first frame does not
  // wait for it, and the strokes could not be in it anyway. Without the
  // registry's types no join is offered; the board still shows and saves.
  const drawn = useDrawnAndPainted(flowStore, doc !== null);
  // The models are asked for once the document is drawn: the open of a
  // large canvas does not share the line with them. A provider save in the
  // settings reads them again.
  const modelRead = useServerData(
    [...keys.modelConfig, "workspace"],
    async () => {
      const [config, boot] = await Promise.all([workspace.modelConfig(), workspace.bootstrap().catch(() => ({ logicalModels: [] }))]);
      return { config: config.config, choices: modelChoices(config.config, boot.logicalModels) };
    },
    { enabled: drawn },
  );
  const choices: ModelChoice[] | null = modelRead.data?.choices ?? null;
  const choicesError = modelRead.error;
  const modelConfig: Json | undefined = modelRead.data?.config;
  useEffect(() => {
    if (drawn) store.getState().shown();
  }, [store, drawn]);
  useEffect(() => {
    if (!drawn) return;
    const ctl = new AbortController();
    loadNodeTypes(ctl.signal)
      .then(store.getState().setNodeTypes)
      .catch(() => {});
    return () => ctl.abort();
  }, [store, drawn]);

  // The view that holds `list` whole (every node by the box it has or, not
  // drawn yet, the box it will have), zoomed out past the usual floor when
  // the board is that large.
  const showNodes = useCallback(
    (list: FlowNode[]) => {
      if (list.length === 0) return;
      const { width, height } = flowStore.getState();
      if (width === 0 || height === 0) return;
      const view = getViewportForBounds(boundsOf(list.map(nodeBox)), width, height, 0, kMaxZoom, kFitPadding);
      store.getState().widenZoom(view.zoom);
      void flowHelpers.current?.setViewport(view);
    },
    [flowStore, store],
  );
  const fitAll = () => showNodes(store.getState().nodes);
  const zoomToSelection = () => showNodes(store.getState().nodes.filter((n) => n.selected));

  // A new node goes into the part of the board in view (the side panels
  // take their width from it), free of the other nodes (the store places
  // it); when the view is full the view widens to show it with the rest.
  const visibleBox = (): Box => {
    const box = document.querySelector(".zx-board .react-flow")?.getBoundingClientRect();
    const flow = flowHelpers.current;
    const at = (p: { x: number; y: number }) => flow?.screenToFlowPosition(p) ?? p;
    const topLeft = at(box ? { x: box.left, y: box.top } : { x: 0, y: 0 });
    const bottomRight = at(box ? { x: box.right, y: box.bottom } : { x: 800, y: 600 });
    return { x: topLeft.x, y: topLeft.y, width: bottomRight.x - topLeft.x, height: bottomRight.y - topLeft.y };
  };

  const addNode = (raw: JsonObject, size: { width: number; height: number }, near?: { x: number; y: number }) => {
    const view = visibleBox();
    const shown = act.addNode(raw, { view, size, near });
    if (shown === view) return;
    const { width, height } = flowStore.getState();
    if (width === 0 || height === 0) return;
    const fit = getViewportForBounds(shown, width, height, 0, kMaxZoom, 0);
    act.widenZoom(fit.zoom);
    void flowHelpers.current?.setViewport(fit);
  };

  // A join dropped on a port a node's module takes itself (a batch
  // table's reference cell) is that node's edit, not a join.
  const connect = useCallback(
    (c: Connection) => {
      const s = store.getState();
      const target = s.nodes.find((n) => n.id === c.target);
      const source = s.nodes.find((n) => n.id === c.source);
      const taken =
        c.targetHandle && target && source && s.isValidConnection(c)
          ? moduleOf(docNodeType(target.data.raw)).takesJoin?.(target.data.raw, c.targetHandle, source.id, source.data.raw)
          : null;
      if (taken && target) s.editNode(target.id, taken, "");
      else s.onConnect(c);
    },
    [store],
  );

  const boardAccess = useMemo<BoardAccess>(
    () => ({
      canvasId: id,
      serverWrite: act.serverWrite,
      choices,
      board: store,
      tasks,
      joined: (nodeId) => {
        const s = store.getState();
        const target = s.nodes.find((n) => n.id === nodeId);
        return target ? joinedReferences(target, s.nodes, s.edges) : [];
      },
      startResultTasks: act.startResultTasks,
    }),
    [id, act.serverWrite, act.startResultTasks, choices, store, tasks],
  );

  const arrivals = useMediaArrivals(id, drawn, board.nodeTypes, addNode, (x, y) => flowHelpers.current?.screenToFlowPosition({ x, y }) ?? { x, y });

  // A node of a creatable type, as the registry makes one: from the
  // toolbar into the view's first free place, from the board's menu where
  // the menu was opened.
  const addOfType = (type: string, at?: { x: number; y: number }) => {
    const made = newNodeOf(type, board.nodeTypes);
    addNode(made.raw, made.drawn, at);
  };

  const addImage = (a: Asset) => {
    const made = mediaNodeOf(a, board.nodeTypes);
    if (!made) return;
    setPicking(false);
    addNode(made.raw, made.drawn);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key === "s" || e.key === "S") {
        e.preventDefault();
        void store.getState().save();
        return;
      }
      // A field's own text keeps the field's own undo.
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

  // The canvas's revision feed: a result bound into a node arrives as a
  // new revision of the document, which the store follows.
  useEffect(() => {
    if (!drawn) return;
    const onRevision = (e: Event) => {
      try {
        const r = (JSON.parse((e as MessageEvent<string>).data) as { revision?: number }).revision;
        if (typeof r === "number") store.getState().noteRevision(r);
      } catch {
        // A malformed event changes nothing.
      }
    };
    const source = new EventSource(`/api/zadavu-projects/${encodeURIComponent(id)}/events`);
    source.addEventListener("ready", onRevision);
    source.addEventListener("zadavu.updated", onRevision);
    return () => source.close();
  }, [id, drawn, store]);

  const newer = doc !== null && board.latestRevision > doc.revision;
  const saveWorkflow = async () => {
    const chosen = nodes.filter((n) => n.selected);
    const ids = new Set(chosen.map((n) => n.id));
    const flow = fromFlow(chosen, board.edges.filter((e) => ids.has(e.source) && ids.has(e.target)));
    setWorkflowNotice({ text: "正在保存工作流…", error: false });
    try {
      const saved = await saveSelectionAsWorkflow(`${doc?.title || "画布"}的工作流`, flow.nodes, flow.connections);
      setWorkflowNotice({ text: "已保存为工作流", error: false, id: saved.id });
    } catch (e) {
      setWorkflowNotice({ text: errorText(e), error: true });
    }
  };
  // Found once for each change of the nodes, not at every render: an
  // opening board renders several times, each over all its nodes.
  const selectedNodes = useMemo(() => nodes.filter((n) => n.selected), [nodes]);
  const selectedModule = selectedNodes.length === 1 ? moduleOf(docNodeType(selectedNodes[0].data.raw)).generation : undefined;
  const selected = selectedModule ? selectedNodes[0] : null;
  const selectedType = selected ? docNodeType(selected.data.raw) : "";
  const references = useMemo(() => (selected ? joinedReferences(selected, nodes, board.edges) : []), [selected, nodes, board.edges]);
  const selectedTask = useStoreNodeTask(tasks, selected?.id ?? "");
  // A node's "重新生成" opens its form: the node alone is selected.
  const openGeneration = useCallback(
    (nodeId: string) =>
      store.getState().onNodesChange(store.getState().nodes.map((n) => ({ type: "select" as const, id: n.id, selected: n.id === nodeId }))),
    [store],
  );

  if (board.loadError) {
    return (
      <section className="zx-page">
        <p className="zx-error">{board.loadError}</p>
        <Link to="/">返回画布列表</Link>
      </section>
    );
  }

  return (
    <section className={timelineOpen ? "zx-editor with-timeline" : "zx-editor"}>
      <div className="zx-toolbar">
        <Link to="/" className="zx-back">
          画布
        </Link>
        {doc === null ? (
          <span className="zx-muted">正在加载画布…</span>
        ) : (
          <>
            <h1 className="zx-editor-title">{doc.title}</h1>
            <span className="zx-muted" data-testid="revision">
              版本 {doc.revision}
            </span>
            {dirty && (
              <span className="zx-unsaved" data-testid="unsaved">
                ● 未保存
              </span>
            )}
            <span className="zx-spacer" />
            <CanvasProjectLinks canvasId={doc.id} dirty={dirty} />
            {creatableTypes.map((t) => (
              <button key={t} className="zx-button" onClick={() => addOfType(t)}>
                添加{creationLabel(t, board.nodeTypes)}
              </button>
            ))}
            <button className="zx-button" aria-pressed={picking} onClick={() => setPicking((p) => !p)}>
              从素材库添加
            </button>
            <button className="zx-button" disabled={selectedNodes.length === 0} onClick={() => void saveWorkflow()}>
              保存为工作流
            </button>
            <button className="zx-button" onClick={act.deleteSelection}>
              删除所选
            </button>
            <button className="zx-button" aria-pressed={pen} onClick={() => setPen((p) => !p)}>
              画笔
            </button>
            <button className="zx-button" disabled={!board.canUndo} onClick={() => act.step(true)} title="Ctrl+Z">
              撤销
            </button>
            <button className="zx-button" disabled={!board.canRedo} onClick={() => act.step(false)} title="Ctrl+Shift+Z">
              重做
            </button>
            <button className="zx-button" aria-pressed={board.queueOpen} onClick={() => act.setQueueOpen(!board.queueOpen)}>
              任务队列
            </button>
            <button className="zx-button" aria-pressed={historyOpen} onClick={() => setHistoryOpen((o) => !o)}>
              历史版本
            </button>
            <button className="zx-button" aria-pressed={conversationsOpen} onClick={() => setConversationsOpen((o) => !o)}>
              创作对话
            </button>
            <button className="zx-button" aria-pressed={runsOpen} onClick={() => setRunsOpen((o) => !o)}>
              智能创作
            </button>
            <button className="zx-button" aria-pressed={assistantOpen} onClick={() => setAssistantOpen((o) => !o)}>
              创作助手
            </button>
            <button className="zx-button" aria-pressed={timelineOpen} onClick={() => setTimelineOpen((o) => !o)}>
              时间线
            </button>
            <button className="zx-button primary" disabled={board.saving} onClick={() => void act.save()}>
              保存
            </button>
          </>
        )}
      </div>
      {workflowNotice && (
        <div className={workflowNotice.error ? "zx-banner zx-error" : "zx-banner"} role={workflowNotice.error ? "alert" : "status"}>
          <span>{workflowNotice.text}</span>
          {workflowNotice.id && <Link to={`/workflows/${encodeURIComponent(workflowNotice.id)}`}>打开工作流</Link>}
        </div>
      )}
      {newer && dirty && !board.conflict && (
        <div className="zx-banner" role="status">
          <span>画布已有新版本（例如生成结果已写入节点）；当前有未保存的修改</span>
          <button className="zx-button" onClick={() => void act.loadLatest()}>
            加载最新版本
          </button>
        </div>
      )}
      {board.conflict && (
        <div className="zx-banner zx-error" role="alert">
          <span>{board.conflict}</span>
          <button className="zx-button" onClick={() => void act.loadLatest()}>
            加载最新版本
          </button>
        </div>
      )}
      {keptDraft && (
        <div className="zx-banner" role="status" aria-label="草稿">
          <span>已加载最新版本；你未保存的草稿仍保留着</span>
          <button className="zx-button" onClick={act.restoreDraft}>
            恢复我的草稿
          </button>
          <button className="zx-button" onClick={act.dropDraft}>
            丢弃草稿
          </button>
        </div>
      )}
      {board.error && (
        <div className="zx-banner zx-error" role="alert">
          {board.error}
        </div>
      )}
      {board.joinRefusal && (
        <div className="zx-banner zx-error" role="alert" data-testid="join-refusal">
          {board.joinRefusal}
        </div>
      )}
      {picking && <ImagePicker onPick={addImage} onClose={() => setPicking(false)} />}
      {menuAt && (
        <AddNodeMenu
          at={menuAt}
          entries={creatableTypes.map((t) => ({ type: t, label: creationLabel(t, board.nodeTypes) }))}
          onPick={(t) => {
            const at = flowHelpers.current?.screenToFlowPosition(menuAt) ?? menuAt;
            setMenuAt(null);
            addOfType(t, at);
          }}
          onClose={() => setMenuAt(null)}
        />
      )}
      <div className="zx-workarea">
      <div className={"zx-board" + (arrivals.over ? " drop-target" : "")} style={doc === null ? kUnseen : undefined} {...arrivals.dropProps}>
        <UploadList items={arrivals.uploads.items} onCancel={arrivals.uploads.cancel} onDismiss={arrivals.uploads.dismiss} />
        <TaskStoreContext.Provider value={tasks}>
        <NodeTypesContext.Provider value={board.nodeTypes}>
        <BoardAccessContext.Provider value={boardAccess}>
        <NodeEditContext.Provider value={act.editNode}>
        <NodeGenerateContext.Provider value={openGeneration}>
          <FlowHelpersOf into={flowHelpers} />
          <ReactFlow<FlowNode, FlowEdge>
            key={flowKey}
            nodeTypes={nodeTypes}
            onNodesChange={act.onNodesChange}
            onEdgesChange={act.onEdgesChange}
            onConnect={connect}
            isValidConnection={act.isValidConnection}
            onConnectEnd={(_, c) => {
              if (!c.isValid && c.fromNode && c.toNode) act.refuseJoin(c.fromNode.id, c.toNode.id);
            }}
            onPaneContextMenu={(e) => {
              e.preventDefault();
              setMenuAt({ x: e.clientX, y: e.clientY });
            }}
            onPaneClick={() => {
              setMenuAt(null);
              if (far) act.unpickAll();
            }}
            defaultViewport={board.viewport}
            deleteKeyCode={kDeleteKeys}
            minZoom={board.minZoom}
            maxZoom={kMaxZoom}
            onlyRenderVisibleElements
          >
            <Background />
            {drawn && <DrawingLayer canvasId={id} pen={pen} onPenOff={penOff} />}
            {far && <FarLayer store={store} onZoomTo={(n) => showNodes([n])} />}
            <Controls showInteractive={false} showFitView={false}>
              <ControlButton onClick={fitAll} title="适应视图" aria-label="适应视图">
                <FitIcon />
              </ControlButton>
              <ControlButton onClick={zoomToSelection} title="缩放到所选" aria-label="缩放到所选">
                <SelectionIcon />
              </ControlButton>
            </Controls>
          </ReactFlow>
        </NodeGenerateContext.Provider>
        </NodeEditContext.Provider>
        </BoardAccessContext.Provider>
        </NodeTypesContext.Provider>
        </TaskStoreContext.Provider>
      </div>
      {selected && (
        <GenerationPanel
          key={selected.id}
          nodeId={selected.id}
          module={selectedModule!}
          raw={selected.data.raw}
          projectId={typeof doc?.projectId === "string" ? doc.projectId : ""}
          draftOrder={draftOrder(board.nodeTypes, selectedType)}
          references={references}
          onReorder={(ids) => act.editNode(selected.id, { ...metadataOf(selected.data.raw), referenceNodeIds: ids })}
          choices={choices}
          leftOut={leftOutModels(modelConfig, selectedModule!.kind)}
          choicesError={choicesError}
          busy={board.submitting}
          error={board.generateError}
          task={selectedTask}
          onGenerate={(ask) => void act.generate(ask)}
        />
      )}
      {board.queueOpen && <TaskQueue store={tasks} onClose={() => act.setQueueOpen(false)} />}
      {historyOpen && doc && (
        <CanvasHistory
          id={id}
          revision={doc.revision}
          unsaved={dirty}
          onRestored={() => void act.loadLatest()}
          onClose={() => setHistoryOpen(false)}
        />
      )}
      {conversationsOpen && <ConversationPanel zadavuId={id} onClose={() => setConversationsOpen(false)} />}
      {runsOpen && <CreationRunsPanel zadavuId={id} onClose={() => setRunsOpen(false)} />}
      {assistantOpen && (
        <AssistantPanel
          zadavuId={id}
          selectedNodeIds={storedOnly(doc, selectedNodes)}
          onRevision={act.noteRevision}
          onClose={() => setAssistantOpen(false)}
        />
      )}
      </div>
      {timelineOpen && doc && (
        <Suspense fallback={<p className="zx-muted">正在打开时间线…</p>}>
          <TimelinePanel store={store} taskStore={tasks} canvasId={id} onClose={() => setTimelineOpen(false)} />
        </Suspense>
      )}
    </section>
  );
}

export function Editor({ id }: { id: string }) {
  useLayoutEffect(noteBoardMounted, []);
  return (
    <ReactFlowProvider>
      <Board id={id} />
    </ReactFlowProvider>
  );
}

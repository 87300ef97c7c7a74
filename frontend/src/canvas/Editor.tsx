// The canvas editor: the one-row toolbar, the board, one side panel at a
// time beside it (switched from the rail along its right edge) and the
// notices above it, inside the page's frame (a long panel scrolls in
// itself; the page never grows past the window). The node-module table
// is read here, at the top, and handed down: to the renderer as its node
// views, to the store as the board's kinds, to the node views as a node
// maker.
import { Suspense, lazy, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ReactFlowProvider, getViewportForBounds, useStore as useFlowState, useStoreApi, type Connection } from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import "./parts/parts.css";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { errorText, resourceIdOf, type Asset, type JsonObject } from "../api";
import { createBoardStore } from "./boardStore";
import { GenerationPanel } from "./GenerationPanel";
import { generationState } from "./generationState";
import { leftOutModels } from "./generation";
import { kFarZoom } from "./farView";
import { boundsOf, docNodeType, fromFlow, nodeBox, type Box, type FlowEdge, type FlowNode } from "./graph";
import type { NodeMaker } from "./kinds";
import { draftOrder, loadNodeTypes } from "./nodeTypes";
import { boardKinds, creationLabel, moduleOf, newNodeOf, paletteOf } from "./types";
import { joinedReferences } from "./references";
import { metadataOf } from "./types/module";
import { Link, useLeaveGuard, useRouter } from "../router";
import { TaskStore, useStoreNodeTask } from "./taskStore";
import { saveSelectionAsWorkflow } from "../workflowDefinition";
import { noteBoardMounted } from "./warmBoard";
import { afterPaint } from "./afterPaint";
import { useMediaArrivals } from "./useMediaArrivals";
import { mediaNodeOf } from "./mediaNodes";
import type { BoardAccess } from "./parts/contexts";
import { UploadList } from "../Uploads";
import { Banners, type WorkflowNotice } from "./editor/Banners";
import { FlowHelpersOf, useBoardPart, useDrawnAndPainted, useKeepInView, type FlowHelpers } from "./editor/boardView";
import { useEditorKeys, useModelChoices, useRevisionFeed } from "./editor/feeds";
import { BoardFlow, NodeContexts, kMaxZoom } from "./editor/BoardFlow";
import { MediaPicker } from "./editor/MediaPicker";
import { AsNewVersion } from "../library/AsNewVersion";
import { NodePalette } from "./editor/NodePalette";
import { PanelRail, type SidePanel } from "./editor/PanelRail";
import { SidePanels } from "./editor/SidePanels";
import { Toolbar } from "./editor/Toolbar";
import { useConfirmedRuns } from "./types/script/confirmedRun";

export { warmBoard } from "./warmBoard";

const TimelinePanel = lazy(() => import("../timeline/TimelinePanel"));

const kFitPadding = 0.1;
// The board's edits are stored by themselves once the user has paused
// this long.
const kIdleSaveMs = 1000;
// How far right of the chosen node a voice made for it lands.
const kBesideGap = 40;

// The board while the canvas is read: laid out, so its renderer has
// measured the pane by the time the board is drawn, but not seen.
const kUnseen = { visibility: "hidden" } as const;

// Where a palette is open: under the toolbar's button, or at the pointer
// of a right press on the board (where its node is then placed).
interface PaletteAt {
  x: number;
  y: number;
  onBoard: boolean;
}

function Board({ id }: { id: string }) {
  const flowHelpers = useRef<FlowHelpers | null>(null);
  const flowStore = useStoreApi<FlowNode, FlowEdge>();
  // The library's picker, and the board point a picked picture goes near.
  const [picking, setPicking] = useState<{ near?: { x: number; y: number } } | null>(null);
  const [palette, setPalette] = useState<PaletteAt | null>(null);
  const [panel, setPanel] = useState<SidePanel>("generation");
  const [workflowNotice, setWorkflowNotice] = useState<WorkflowNotice | null>(null);
  const [pen, setPen] = useState(false);
  const penOff = useCallback(() => setPen(false), []);
  const tasks = useMemo(() => new TaskStore(id), [id]);
  const store = useMemo(() => createBoardStore(id, tasks, { kinds: boardKinds, idleSaveMs: kIdleSaveMs }), [id, tasks]);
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
      generateFor: s.generateFor,
      asked: s.asked,
      latestRevision: s.latestRevision,
      clashed: s.clashed,
      minZoom: s.minZoom,
      nodeTypes: s.nodeTypes,
      joinRefusal: s.joinRefusal,
    })),
  );
  // The store's actions are made once with it, so the board's handlers
  // stay the same objects across renders (a new one re-renders every node).
  const act = store.getState();
  const { doc, nodes, dirty, keptDraft } = board;
  const far = useFlowState((s) => s.transform[2] < kFarZoom);

  // The page keeps its frame while the editor is open: the window's
  // height, the panels scrolling inside.
  useLayoutEffect(() => {
    document.documentElement.classList.add("zx-framed");
    return () => document.documentElement.classList.remove("zx-framed");
  }, []);

  useBoardPart(flowStore, store);
  useKeepInView(flowStore, store, flowHelpers);

  // The renderer is mounted while the canvas is read, so the first load
  // keeps that mount (its pane measured, the part of the view cut before
  // the first frame) and moves it to the stored viewport; each later load
  // draws the board anew at its stored viewport.
  const flowKey = Math.max(board.loadKey, 1);
  const { loadKey, viewport } = board;
  // The renderer reads the view it starts at only as it mounts: the one of
  // each mount is kept, so the opened document's arrival draws the board
  // without rendering the renderer's own parts again.
  const [mounted, setMounted] = useState({ key: flowKey, viewport });
  if (mounted.key !== flowKey) setMounted({ key: flowKey, viewport });
  const startView = mounted.key === flowKey ? mounted.viewport : viewport;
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
  useEffect(() => {
    if (drawn) store.getState().shown();
  }, [store, drawn]);
  // An address held while the board was opened is written now that it is
  // drawn, or now that it cannot be.
  const { addressShown } = useRouter();
  const { loadError } = board;
  useEffect(() => {
    if (drawn || loadError) addressShown();
  }, [drawn, loadError, addressShown]);
  useEffect(() => {
    if (!drawn) return;
    const ctl = new AbortController();
    loadNodeTypes(ctl.signal)
      .then(store.getState().setNodeTypes)
      .catch(() => {});
    return () => ctl.abort();
  }, [store, drawn]);
  const { choices, choicesError, modelConfig } = useModelChoices(drawn);
  useRevisionFeed(id, drawn, store);
  useEditorKeys(store);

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
  
  // A new node goes into the part of the board in view (the side panel
  // takes its width from it), free of the other nodes (the store places
  // it); when the view is full the view widens to show it with the rest.
  const visibleBox = (): Box => {
    const box = document.querySelector(".zx-board .react-flow")?.getBoundingClientRect();
    const flow = flowHelpers.current;
    const at = (p: { x: number; y: number }) => flow?.screenToFlowPosition(p) ?? p;
    const topLeft = at(box ? { x: box.left, y: box.top } : { x: 0, y: 0 });
    const bottomRight = at(box ? { x: box.right, y: box.bottom } : { x: 800, y: 600 });
    return { x: topLeft.x, y: topLeft.y, width: bottomRight.x - topLeft.x, height: bottomRight.y - topLeft.y };
  };

  // Widens the view to the part of the board a new node was placed in.
  const showPart = useCallback(
    (shown: { x: number; y: number; width: number; height: number }) => {
      const { width, height } = flowStore.getState();
      if (width === 0 || height === 0) return;
      const fit = getViewportForBounds(shown, width, height, 0, kMaxZoom, 0);
      store.getState().widenZoom(fit.zoom);
      void flowHelpers.current?.setViewport(fit);
    },
    [flowStore, store],
  );
  const addNode = (raw: JsonObject, size: { width: number; height: number }, near?: { x: number; y: number }) => {
    const view = visibleBox();
    const shown = act.addNode(raw, { view, size, near });
    if (shown !== view) showPart(shown);
  };
  // A new node drawn larger than its kind's usual box is placed again by
  // its drawn size, in a larger part of the board where the view had no
  // room for it.
  useEffect(
    () =>
      store.subscribe((s, prev) => {
        if (s.placedView && s.placedView !== prev.placedView) showPart(s.placedView);
      }),
    [store, showPart],
  );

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

  const { nodeTypes } = board;
  const newNode = useCallback<NodeMaker>((type, filled) => newNodeOf(type, nodeTypes, filled), [nodeTypes]);
  const typeLabel = useCallback((type: string) => creationLabel(type, nodeTypes), [nodeTypes]);

  // The node chosen first, then the view fitted to it: by its stored box
  // while it has never been drawn, by the box it is drawn with once it is.
  // The fit is done again each time the pane or the node takes another
  // size (a side panel taking its width, the node measured late on a slow
  // machine), so the node comes to rest at the middle of the pane as it is
  // shown, however late those sizes come; until the user moves the board
  // themselves, picks another node, or another node is revealed.
  const revealing = useRef<(() => void) | null>(null);
  useEffect(() => () => revealing.current?.(), []);
  const reveal = useCallback(
    (nodeId: string) => {
      revealing.current?.();
      const s = store.getState();
      if (!s.nodes.some((n) => n.id === nodeId)) return;
      s.onNodesChange(s.nodes.map((n) => ({ type: "select" as const, id: n.id, selected: n.id === nodeId })));
      let fitted = "";
      const fit = () => {
        const picked = store.getState().nodes.filter((n) => n.selected);
        if (picked.length !== 1 || picked[0].id !== nodeId) return stop();
        const { width, height, nodeLookup } = flowStore.getState();
        if (width === 0 || height === 0) return;
        const measured = nodeLookup.get(nodeId)?.measured;
        const box = measured?.width && measured.height ? { ...nodeBox(picked[0]), width: measured.width, height: measured.height } : nodeBox(picked[0]);
        const sizes = [width, height, box.x, box.y, box.width, box.height].join();
        if (sizes === fitted) return;
        fitted = sizes;
        const view = getViewportForBounds(box, width, height, 0, 1, kFitPadding);
        store.getState().widenZoom(view.zoom);
        void flowHelpers.current?.setViewport(view, { duration: 200 });
      };
      let unfollow = () => {};
      let unwatch = () => {};
      const byUser = (e: Event) => {
        if (e.target instanceof Element && e.target.closest(".zx-board")) stop();
      };
      const stop = () => {
        cancelPaint();
        unfollow();
        unwatch();
        document.removeEventListener("pointerdown", byUser, true);
        document.removeEventListener("wheel", byUser, true);
        if (revealing.current === stop) revealing.current = null;
      };
      const cancelPaint = afterPaint(() => {
        unfollow = flowStore.subscribe(fit);
        unwatch = store.subscribe((now, before) => {
          if (now.nodes !== before.nodes) fit();
        });
        fit();
      });
      document.addEventListener("pointerdown", byUser, true);
      document.addEventListener("wheel", byUser, { capture: true, passive: true });
      revealing.current = stop;
    },
    [store, flowStore],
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
      newNode,
      reveal,
    }),
    [id, act.serverWrite, act.startResultTasks, choices, store, tasks, newNode, reveal],
  );

  // A "生成全部" confirmed before this page opened the canvas goes on.
  useConfirmedRuns(store, tasks, choices);

  const arrivals = useMediaArrivals(id, drawn, newNode, addNode, (x, y) => flowHelpers.current?.screenToFlowPosition({ x, y }) ?? { x, y });

  // A node of a type of the palette: into the view's first free place, or
  // where the board's menu was opened.
  // A voice made while one node is chosen (the clip or shot it speaks
  // for) lands beside that node, not wherever the view has room.
  const besideSelected = () => {
    const chosen = store.getState().nodes.filter((n) => n.selected);
    if (chosen.length !== 1) return undefined;
    const b = nodeBox(chosen[0]);
    return { x: b.x + b.width + kBesideGap, y: b.y };
  };
  const addOfType = (type: string, at?: { x: number; y: number }) => {
    const made = newNode(type);
    addNode(made.raw, made.drawn, at ?? (type === "audio" ? besideSelected() : undefined));
  };

  // A library picture, video or sound picked: a node of its kind.
  const addMedia = (a: Asset) => {
    const made = mediaNodeOf(a, newNode);
    if (!made) return;
    const near = picking?.near;
    setPicking(null);
    addNode(made.raw, made.drawn, near);
  };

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
  // The stored picture of a selected image node, which can become a
  // character's next version.
  const selectedPicture =
    selected && selectedType === "image" ? resourceIdOf(metadataOf(selected.data.raw).storageKey ?? selected.data.raw.storageKey) : null;
  const references = useMemo(() => (selected ? joinedReferences(selected, nodes, board.edges) : []), [selected, nodes, board.edges]);
  const selectedTask = useStoreNodeTask(tasks, selected?.id ?? "");
  // A node's "重新生成" opens its form: the node alone is selected, and
  // the form is the panel shown.
  const openGeneration = useCallback(
    (nodeId: string) => {
      store.getState().onNodesChange(store.getState().nodes.map((n) => ({ type: "select" as const, id: n.id, selected: n.id === nodeId })));
      setPanel("generation");
    },
    [store],
  );
  const closePanel = useCallback(() => setPanel("generation"), []);
  const openBoardMenu = useCallback((at: { x: number; y: number }) => setPalette({ ...at, onBoard: true }), []);
  const closePalette = useCallback(() => setPalette(null), []);

  if (board.loadError) {
    return (
      <section className="zx-page">
        <p className="zx-error">{board.loadError}</p>
        <Link to="/">返回画布列表</Link>
      </section>
    );
  }

  const paletteEntries = paletteOf(nodeTypes);
  return (
    <section className="zx-editor">
      <Toolbar
        doc={doc}
        ready={drawn}
        dirty={dirty}
        saving={board.saving}
        canUndo={board.canUndo}
        canRedo={board.canRedo}
        selected={selectedNodes.length > 0}
        pen={pen}
        paletteOpen={palette !== null && !palette.onBoard}
        onPalette={(below) => setPalette((p) => (p && !p.onBoard ? null : { ...below, onBoard: false }))}
        onUndo={() => act.step(true)}
        onRedo={() => act.step(false)}
        onDelete={act.deleteSelection}
        onPen={() => setPen((p) => !p)}
        onSaveWorkflow={() => void saveWorkflow()}
        onSave={() => void act.save()}
      />
      <Banners
        workflowNotice={workflowNotice}
        newerBesideEdits={board.clashed && newer && dirty}
        conflict={board.conflict}
        keptDraft={keptDraft !== null}
        error={board.error}
        joinRefusal={board.joinRefusal}
        onLoadLatest={() => void act.loadLatest()}
        onRestoreDraft={act.restoreDraft}
        onDropDraft={act.dropDraft}
      />
      {picking && <MediaPicker onPick={addMedia} onClose={() => setPicking(null)} />}
      {palette && (
        <NodePalette
          label={palette.onBoard ? "画布菜单" : "添加节点"}
          at={palette}
          entries={paletteEntries}
          onPick={(t) => {
            const at = palette.onBoard ? (flowHelpers.current?.screenToFlowPosition(palette) ?? palette) : undefined;
            setPalette(null);
            addOfType(t, at);
          }}
          onLibrary={() => {
            const near = palette.onBoard ? (flowHelpers.current?.screenToFlowPosition(palette) ?? palette) : undefined;
            setPalette(null);
            setPicking({ near });
          }}
          onClose={() => setPalette(null)}
        />
      )}
      <div className="zx-editor-body">
        <div className="zx-editor-main">
          <div className="zx-workarea">
            <div className={"zx-board" + (arrivals.over ? " drop-target" : "")} style={doc === null ? kUnseen : undefined} {...arrivals.dropProps}>
              <UploadList items={arrivals.uploads.items} onCancel={arrivals.uploads.cancel} onDismiss={arrivals.uploads.dismiss} />
              <NodeContexts tasks={tasks} nodeTypes={nodeTypes} access={boardAccess} edit={act.editNode} openGeneration={openGeneration}>
                <FlowHelpersOf into={flowHelpers} />
                <BoardFlow
                  flowKey={flowKey}
                  store={store}
                  canvasId={id}
                  connect={connect}
                  far={far}
                  drawn={drawn}
                  pen={pen}
                  onPenOff={penOff}
                  viewport={startView}
                  minZoom={board.minZoom}
                  onMenu={openBoardMenu}
                  onPaneClick={closePalette}
                  showNodes={showNodes}
                />
              </NodeContexts>
            </div>
            {panel === "generation" && selected && (
              <GenerationPanel
                key={selected.id}
                nodeId={selected.id}
                module={selectedModule!}
                raw={selected.data.raw}
                projectId={typeof doc?.projectId === "string" ? doc.projectId : ""}
                draftOrder={draftOrder(nodeTypes, selectedType)}
                references={references}
                typeLabel={typeLabel}
                onReorder={(ids) => act.editNode(selected.id, { ...metadataOf(selected.data.raw), referenceNodeIds: ids })}
                choices={choices}
                leftOut={leftOutModels(modelConfig, selectedModule!.kind)}
                choicesError={choicesError}
                generation={generationState(board, tasks.forNode, selected.id)}
                error={board.generateFor === selected.id ? board.generateError : ""}
                task={selectedTask}
                onGenerate={(ask) => void act.generate(ask)}
              >
                {selectedPicture && <AsNewVersion resourceId={selectedPicture} projectId={typeof doc?.projectId === "string" ? doc.projectId : ""} small={false} />}
              </GenerationPanel>
            )}
            <SidePanels
              panel={panel}
              canvasId={id}
              doc={doc}
              dirty={dirty}
              tasks={tasks}
              selectedNodes={selectedNodes}
              onLoadLatest={() => void act.loadLatest()}
              onRevision={act.noteRevision}
              onClose={closePanel}
            />
          </div>
          {panel === "timeline" && doc && (
            <Suspense fallback={<p className="zx-muted">正在打开时间线…</p>}>
              <TimelinePanel store={store} taskStore={tasks} canvasId={id} onClose={closePanel} />
            </Suspense>
          )}
        </div>
        <PanelRail open={panel} canGenerate={selected !== null} ready={drawn} onSwitch={setPanel} />
      </div>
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

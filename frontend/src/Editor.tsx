import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  Background,
  ControlButton,
  Controls,
  ReactFlow,
  ReactFlowProvider,
  addEdge,
  applyEdgeChanges,
  applyNodeChanges,
  getViewportForBounds,
  useReactFlow,
  useStoreApi,
  type Connection,
  type EdgeChange,
  type IsValidConnection,
  type NodeChange,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import {
  ApiError,
  canvases,
  errorText,
  library,
  newId,
  resourceFileUrl,
  resourceIdOf,
  tasks,
  workspace,
  type Asset,
  type CanvasDocument,
  type JsonObject,
} from "./api";
import { GenerationPanel, type GenerationAsk } from "./GenerationPanel";
import { modelChoices, newOperationId, taskRequest, type ModelChoice } from "./generation";
import { CanvasHistory } from "./CanvasHistory";
import { EditHistory } from "./editHistory";
import { docNodeType, fromFlow, toFlow, withoutGuesses, type FlowEdge, type FlowNode } from "./graph";
import { NodeEditContext, NodeTypesContext, nodeTypes } from "./nodes";
import { canConnect, inputLimit, kNoNodeTypes, loadNodeTypes, type NodeTypeTable } from "./nodeTypes";
import { Link, useLeaveGuard } from "./router";
import { TaskQueue } from "./TaskQueue";
import { TaskStore, TaskStoreContext } from "./taskStore";

const kTextSize = { width: 340, height: 240 };
const kDeleteKeys = ["Backspace", "Delete"];
const kImageSize = { width: 720, height: 405 };
const kMinZoom = 0.05;
const kMaxZoom = 2;
const kFitPadding = 0.1;

interface BoardShape {
  nodes: FlowNode[];
  edges: FlowEdge[];
}

// A board brought back from a step keeps what the page has measured of
// the nodes still drawn, so they are not laid out again.
function restored(step: BoardShape, current: FlowNode[]): FlowNode[] {
  const now = new Map(current.map((n) => [n.id, n]));
  return step.nodes.map((n) => {
    const cur = now.get(n.id);
    if (!cur?.measured) return n;
    const { handles: _guess, ...rest } = n;
    return cur.handles === undefined ? { ...rest, measured: cur.measured } : { ...n, measured: cur.measured };
  });
}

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

function viewportOf(doc: CanvasDocument) {
  const v = doc.viewport;
  if (typeof v === "object" && v !== null && !Array.isArray(v)) {
    const x = typeof v.x === "number" ? v.x : 0;
    const y = typeof v.y === "number" ? v.y : 0;
    const zoom = typeof v.k === "number" && v.k > 0 ? v.k : 1;
    return { x, y, zoom };
  }
  return { x: 0, y: 0, zoom: 1 };
}

function ImagePicker({ onPick, onClose }: { onPick: (a: Asset) => void; onClose: () => void }) {
  const [assets, setAssets] = useState<Asset[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    const ctl = new AbortController();
    library
      .assets({ kind: "image" }, ctl.signal)
      .then(setAssets)
      .catch((e) => !ctl.signal.aborted && setError(errorText(e)));
    return () => ctl.abort();
  }, []);
  return (
    <div className="zx-picker" role="dialog" aria-label="选择图片素材">
      <div className="zx-toolbar">
        <strong>选择图片素材</strong>
        <button className="zx-button" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {assets !== null && assets.length === 0 && <p className="zx-muted">素材库中还没有图片</p>}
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

function Board({ id }: { id: string }) {
  const flow = useReactFlow<FlowNode, FlowEdge>();
  const flowStore = useStoreApi<FlowNode, FlowEdge>();
  const [doc, setDoc] = useState<CanvasDocument | null>(null);
  const [nodes, setNodes] = useState<FlowNode[]>([]);
  const [edges, setEdges] = useState<FlowEdge[]>([]);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState("");
  const [error, setError] = useState("");
  const [conflict, setConflict] = useState("");
  const [picking, setPicking] = useState(false);
  const [loadKey, setLoadKey] = useState(0);
  const [queueOpen, setQueueOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [latestRevision, setLatestRevision] = useState(0);
  const [choices, setChoices] = useState<ModelChoice[] | null>(null);
  const [choicesError, setChoicesError] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [generateError, setGenerateError] = useState("");
  // The user's draft after they loaded a newer version over it: kept
  // beside the board until they bring it back or let it go.
  const [keptDraft, setKeptDraft] = useState<BoardShape | null>(null);
  const [minZoom, setMinZoom] = useState(kMinZoom);
  const [nodeTypeTable, setNodeTypeTable] = useState<NodeTypeTable>(kNoNodeTypes);
  const nodeTypesRef = useRef(nodeTypeTable);
  nodeTypesRef.current = nodeTypeTable;
  const history = useRef(new EditHistory<BoardShape>());
  const edits = useRef(0);
  const [, setSteps] = useState(0);
  const changed = useCallback(() => setSteps((k) => k + 1), []);
  // The unsaved mark is the edit history's: away from the stored board.
  const dirty = history.current.dirty();
  const store = useMemo(() => new TaskStore(id), [id]);
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  // The callbacks handed to the board stay the same objects across renders
  // (a new one re-renders every node); they read the nodes through a ref.
  const nodesRef = useRef(nodes);
  nodesRef.current = nodes;
  const edgesRef = useRef(edges);
  edgesRef.current = edges;
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

  useLeaveGuard(dirty || keptDraft !== null);

  // Every edit of the user's goes through here first: the board it
  // changes from becomes an undo step.
  const record = useCallback((key = "") => {
    history.current.record({ nodes: nodesRef.current, edges: edgesRef.current }, key);
    edits.current += 1;
    changed();
  }, [changed]);

  const step = useCallback((back: boolean) => {
    const h = history.current;
    const current = { nodes: nodesRef.current, edges: edgesRef.current };
    const to = back ? h.undo(current) : h.redo(current);
    if (!to) return;
    const nodes = restored(to, current.nodes);
    nodesRef.current = nodes;
    edgesRef.current = to.edges;
    setNodes(nodes);
    setEdges(to.edges);
    edits.current += 1;
    changed();
  }, [changed]);

  const show = (d: CanvasDocument) => {
    const f = toFlow(Array.isArray(d.nodes) ? d.nodes : [], Array.isArray(d.connections) ? d.connections : []);
    // A reload keeps what was selected, so an open generation form stays.
    const picked = new Set(nodesRef.current.filter((n) => n.selected).map((n) => n.id));
    setDoc(d);
    setNodes(picked.size === 0 ? f.nodes : f.nodes.map((n) => (picked.has(n.id) ? { ...n, selected: true } : n)));
    setEdges(f.edges);
    history.current.reset();
    changed();
    setConflict("");
    setError("");
    setMinZoom(kMinZoom);
    setLoadKey((k) => k + 1);
    followStoredOperations(d);
  };

  // A client operation id is kept with its node from the save before the
  // request until the answer arrives; the ones already answered here are
  // never sent again, so a new press makes a new task.
  const pendingOps = useRef(new Map<string, string>());
  const answeredOps = useRef(new Set<string>());
  const inFlight = useRef(new Set<string>());

  // After a reload a node still marked as generating names its operation:
  // the task it got (if the request arrived) is followed again.
  const followStoredOperations = (d: CanvasDocument) => {
    for (const n of Array.isArray(d.nodes) ? d.nodes : []) {
      if (typeof n !== "object" || n === null || Array.isArray(n)) continue;
      const m = n.metadata;
      if (typeof m !== "object" || m === null || Array.isArray(m)) continue;
      const op = m.clientOperationId;
      if (m.status !== "generating" || typeof op !== "string" || answeredOps.current.has(op)) continue;
      tasks
        .byOperation(id, op)
        .then((t) => {
          answeredOps.current.add(op);
          store.add(t);
        })
        .catch(() => {
          // Not found: the request never arrived; a press sends it again.
        });
    }
  };

  useEffect(() => {
    const ctl = new AbortController();
    canvases
      .load(id, ctl.signal)
      .then(show)
      .catch((e) => {
        if (ctl.signal.aborted) return;
        setLoadError(e instanceof ApiError && e.status === 404 ? "画布不存在或已被删除" : errorText(e));
      });
    return () => ctl.abort();
  }, [id]);

  // Without the registry's types no join is offered; the board still
  // shows and saves.
  useEffect(() => {
    const ctl = new AbortController();
    loadNodeTypes(ctl.signal)
      .then(setNodeTypeTable)
      .catch(() => {});
    return () => ctl.abort();
  }, []);


  const onNodesChange = useCallback((changes: NodeChange<FlowNode>[]) => {
    const dragging = new Set(nodesRef.current.filter((n) => n.dragging).map((n) => n.id));
    const moves = changes.filter((c) => c.type === "position" && c.position !== undefined);
    // A drag is one step, from where the nodes were when it began; a move
    // outside a drag (the arrow keys) is a step of its own.
    if (moves.some((c) => c.type === "position" && c.dragging === true && !dragging.has(c.id))) record("drag");
    else if (moves.some((c) => c.type === "position" && !c.dragging && !dragging.has(c.id))) record();
    if (changes.some((c) => c.type === "remove" || c.type === "add")) {
      // The node's edges are removed by a second call in the same turn.
      record("remove");
      queueMicrotask(() => history.current.endRun());
    }
    if (changes.some((c) => c.type === "position" && c.dragging === false)) history.current.endRun();
    const measured = new Set<string>();
    for (const c of changes) if (c.type === "dimensions") measured.add(c.id);
    setNodes((ns) => withoutGuesses(applyNodeChanges(changes, ns), measured));
  }, [record]);
  const onEdgesChange = useCallback((changes: EdgeChange<FlowEdge>[]) => {
    if (changes.some((c) => c.type === "remove" || c.type === "add")) {
      record("remove");
      queueMicrotask(() => history.current.endRun());
    }
    setEdges((es) => applyEdgeChanges(changes, es));
  }, [record]);

  const isValidConnection: IsValidConnection<FlowEdge> = useCallback(
    (c) => {
      if (!c.source || !c.target || c.source === c.target) return false;
      const s = nodesRef.current.find((n) => n.id === c.source);
      const t = nodesRef.current.find((n) => n.id === c.target);
      if (!s || !t) return false;
      const target = docNodeType(t.data.raw);
      if (!canConnect(nodeTypesRef.current, docNodeType(s.data.raw), target)) return false;
      const limit = inputLimit(nodeTypesRef.current, target);
      return limit === 0 || edgesRef.current.filter((e) => e.target === t.id).length < limit;
    },
    [],
  );

  const onConnect = useCallback(
    (c: Connection) => {
      if (!isValidConnection(c)) return;
      record();
      setEdges((es) => addEdge({ ...c, id: newId(), data: { raw: {} } }, es));
    },
    [isValidConnection, record],
  );

  const editNode = useCallback((nodeId: string, metadata: JsonObject) => {
    record(`edit:${nodeId}`);
    setNodes((ns) => ns.map((n) => (n.id === nodeId ? { ...n, data: { raw: { ...n.data.raw, metadata } } } : n)));
  }, [record]);

  // The view that holds `list` whole (every node by the box it has or, not
  // drawn yet, the box it will have), zoomed out past the usual floor when
  // the board is that large.
  const showNodes = useCallback(
    (list: FlowNode[]) => {
      if (list.length === 0) return;
      const { width, height } = flowStore.getState();
      if (width === 0 || height === 0) return;
      const view = getViewportForBounds(flow.getNodesBounds(list), width, height, 0, kMaxZoom, kFitPadding);
      setMinZoom((z) => Math.min(z, view.zoom));
      void flow.setViewport(view);
    },
    [flow, flowStore],
  );
  const fitAll = () => showNodes(nodesRef.current);
  const zoomToSelection = () => showNodes(nodesRef.current.filter((n) => n.selected));

  const placeNew = () => {
    const box = document.querySelector(".react-flow")?.getBoundingClientRect();
    const corner = box ? { x: box.left + 40, y: box.top + 40 } : { x: 40, y: 40 };
    const p = flow.screenToFlowPosition(corner);
    // New nodes fill a grid from the visible top left so they do not cover
    // each other.
    const n = nodes.length;
    return { x: Math.round(p.x + (n % 4) * 300), y: Math.round(p.y + (Math.floor(n / 4) % 4) * 240) };
  };

  const addNode = (raw: JsonObject) => {
    const position = placeNew();
    const now = new Date().toISOString();
    const full: JsonObject = { ...raw, id: newId(), position, createdAt: now, updatedAt: now };
    record();
    setNodes((ns) => [...ns, ...toFlow([full], []).nodes]);
  };

  const addText = () =>
    addNode({ type: "text", title: "文本", ...kTextSize, metadata: { content: "", status: "idle", fontSize: 14 } });

  const addImage = (a: Asset) => {
    const rid = resourceIdOf(a.data?.storageKey ?? a.data?.dataUrl);
    if (!rid) return;
    setPicking(false);
    addNode({
      type: "image",
      title: a.title || "图片",
      ...kImageSize,
      metadata: { content: "", prompt: "", composerContent: "", status: "idle", storageKey: `resource:${rid}`, assetId: a.id },
    });
  };

  const deleteSelection = () => {
    const gone = new Set(nodes.filter((n) => n.selected).map((n) => n.id));
    const edgesLeft = edges.filter((e) => !e.selected && !gone.has(e.source) && !gone.has(e.target));
    if (gone.size === 0 && edgesLeft.length === edges.length) return;
    record();
    setNodes((ns) => ns.filter((n) => !gone.has(n.id)));
    setEdges(edgesLeft);
  };

  const save = useCallback(async () => {
    if (!doc || saving) return;
    setSaving(true);
    setError("");
    const body = { ...doc, ...fromFlow(nodes, edges), revision: doc.revision };
    const editsSent = edits.current;
    try {
      const saved = await canvases.save(body);
      setDoc({ ...doc, ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null });
      // Edits made while the save was on its way are not in it.
      if (edits.current === editsSent) {
        history.current.markClean();
        changed();
      }
      setConflict("");
    } catch (e) {
      // The draft stays on the board whatever the answer was.
      if (e instanceof ApiError && e.status === 409) setConflict(e.message);
      else setError(errorText(e));
    } finally {
      setSaving(false);
    }
  }, [doc, nodes, edges, saving]);

  // Links a node of the stored document to its task, reading the document
  // again for each save the stored revision refuses.
  const linkStored = async (nodeId: string, taskId: string): Promise<CanvasDocument> => {
    let refusal: unknown = null;
    for (let attempt = 0; attempt < 3; attempt++) {
      const latest = await canvases.load(id);
      const list = Array.isArray(latest.nodes) ? latest.nodes : [];
      const at = list.findIndex((n) => typeof n === "object" && n !== null && !Array.isArray(n) && n.id === nodeId);
      if (at < 0) return latest;
      const target = list[at] as JsonObject;
      const m = target.metadata;
      const meta: JsonObject = typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
      if (meta.taskId === taskId) return latest;
      const patched: CanvasDocument = {
        ...latest,
        nodes: list.map((n, i) => (i === at ? { ...target, metadata: { ...meta, taskId, status: "generating" } } : n)),
      };
      try {
        const saved = await canvases.save(patched);
        return { ...patched, revision: saved.revision, updatedAt: saved.updatedAt ?? null };
      } catch (e) {
        if (!(e instanceof ApiError && e.status === 409)) throw e;
        refusal = e;
      }
    }
    throw refusal;
  };

  const generate = async (ask: GenerationAsk) => {
    if (!doc || inFlight.current.has(ask.nodeId)) return;
    const target = nodes.find((n) => n.id === ask.nodeId);
    if (!target) return;
    inFlight.current.add(ask.nodeId);
    setSubmitting(true);
    setGenerateError("");
    try {
      const m = target.data.raw.metadata;
      const metadata: JsonObject = typeof m === "object" && m !== null && !Array.isArray(m) ? m : {};
      const stored = typeof metadata.clientOperationId === "string" ? metadata.clientOperationId : "";
      let op = pendingOps.current.get(ask.nodeId);
      if (!op) op = stored && !answeredOps.current.has(stored) ? stored : newOperationId();
      pendingOps.current.set(ask.nodeId, op);
      // The node is stored with its operation before the request, so a
      // reload finds the task and the result has a node to land in.
      const marked = nodes.map((n) =>
        n.id === ask.nodeId
          ? { ...n, data: { ...n.data, raw: { ...n.data.raw, metadata: { ...metadata, prompt: ask.prompt, clientOperationId: op, status: "generating" } } } }
          : n,
      );
      const body = { ...doc, ...fromFlow(marked, edges), revision: doc.revision };
      const saved = await canvases.save(body);
      setNodes(marked);
      setDoc({ ...doc, ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null });
      // A step back past the operation's mark would lose the task's node.
      history.current.reset();
      changed();
      setConflict("");
      const task = await tasks.create(
        taskRequest({ canvasId: id, nodeId: ask.nodeId, operationId: op, choice: ask.choice, prompt: ask.prompt, values: ask.values }),
      );
      answeredOps.current.add(op);
      pendingOps.current.delete(ask.nodeId);
      store.add(task);
      setQueueOpen(true);
      // A result lands only in a node that shows its task: the link is
      // saved at once (the same answer on a replay links the same task).
      const linked = (current: FlowNode[]) =>
        current.map((n) => {
          if (n.id !== ask.nodeId) return n;
          const meta = n.data.raw.metadata;
          const base: JsonObject = typeof meta === "object" && meta !== null && !Array.isArray(meta) ? meta : {};
          return { ...n, data: { ...n.data, raw: { ...n.data.raw, metadata: { ...base, taskId: task.id, status: "generating" } } } };
        });
      const next = linked(nodesRef.current);
      const after = { ...body, revision: saved.revision };
      const linkBody = { ...after, ...fromFlow(next, edgesRef.current) };
      let relinked;
      try {
        relinked = await canvases.save(linkBody);
      } catch (e) {
        // Another result was bound into the canvas meanwhile. With no edits
        // of the user's own on the board, the link goes into the stored
        // document as it is now, which then replaces the board.
        if (!(e instanceof ApiError && e.status === 409) || dirtyRef.current) throw e;
        show(await linkStored(ask.nodeId, task.id));
        return;
      }
      setNodes(linked);
      setDoc({ ...doc, ...linkBody, revision: relinked.revision, updatedAt: relinked.updatedAt ?? null });
      history.current.markClean();
      changed();
    } catch (e) {
      if (e instanceof ApiError && e.status === 409) setConflict(e.message);
      else setGenerateError(errorText(e));
    } finally {
      inFlight.current.delete(ask.nodeId);
      setSubmitting(false);
    }
  };

  // The newer version replaces the board; unsaved edits stay beside it.
  const loadLatest = async () => {
    try {
      const latest = await canvases.load(id);
      if (dirtyRef.current) setKeptDraft({ nodes: nodesRef.current, edges: edgesRef.current });
      show(latest);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // The kept draft goes on the board at the newer revision; saving it then
  // stores it over that version, as the user chose. A step back undoes it.
  const restoreDraft = () => {
    if (!keptDraft) return;
    record();
    const doc = fromFlow(keptDraft.nodes, keptDraft.edges);
    const f = toFlow(doc.nodes, doc.connections);
    setNodes(f.nodes);
    setEdges(f.edges);
    setKeptDraft(null);
  };

  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      if (e.key === "s" || e.key === "S") {
        e.preventDefault();
        void saveRef.current();
        return;
      }
      // A field's own text keeps the field's own undo.
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) return;
      const key = e.key.toLowerCase();
      if (key === "z" || key === "y") {
        e.preventDefault();
        step(key === "z" && !e.shiftKey);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [step]);

  // What the board needs besides the document waits until the document is
  // drawn: the open of a large canvas does not share the line with them.
  const loaded = doc !== null;
  useEffect(() => {
    if (!loaded) return;
    let live = true;
    Promise.all([workspace.modelConfig(), workspace.bootstrap().catch(() => ({ logicalModels: [] }))])
      .then(([config, boot]) => live && setChoices(modelChoices(config.config, boot.logicalModels)))
      .catch((e) => live && setChoicesError(errorText(e)));
    return () => {
      live = false;
    };
  }, [loaded]);

  // The canvas's revision feed: a result bound into a node arrives as a
  // new revision of the document.
  useEffect(() => {
    if (!loaded) return;
    const source = new EventSource(`/api/zadavu-projects/${encodeURIComponent(id)}/events`);
    const onRevision = (e: Event) => {
      try {
        const r = (JSON.parse((e as MessageEvent<string>).data) as { revision?: number }).revision;
        if (typeof r === "number") setLatestRevision((v) => Math.max(v, r));
      } catch {
        // A malformed event changes nothing.
      }
    };
    source.addEventListener("ready", onRevision);
    source.addEventListener("zadavu.updated", onRevision);
    return () => source.close();
  }, [id, loaded]);

  // A newer stored revision replaces a board without unsaved edits; with
  // edits the draft stays and the banner offers the latest version, as a
  // refused save does.
  const reloading = useRef(false);
  const newer = doc !== null && latestRevision > doc.revision;
  useEffect(() => {
    if (!newer || dirty || saving || submitting || reloading.current) return;
    reloading.current = true;
    canvases
      .load(id)
      .then((d) => show(d))
      .catch((e) => setError(errorText(e)))
      .finally(() => {
        reloading.current = false;
      });
  }, [newer, dirty, saving, submitting, id]);

  const viewport = useMemo(() => (doc ? viewportOf(doc) : undefined), [loadKey]);

  const selectedNodes = nodes.filter((n) => n.selected);
  const selected =
    selectedNodes.length === 1 && ["text", "image"].includes(docNodeType(selectedNodes[0].data.raw))
      ? selectedNodes[0]
      : null;

  if (loadError) {
    return (
      <section className="zx-page">
        <p className="zx-error">{loadError}</p>
        <Link to="/">返回画布列表</Link>
      </section>
    );
  }
  if (!doc) return <p className="zx-muted zx-page">正在加载画布…</p>;

  return (
    <section className="zx-editor">
      <div className="zx-toolbar">
        <Link to="/">画布</Link>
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
        <button className="zx-button" onClick={addText}>
          添加文本
        </button>
        <button className="zx-button" onClick={() => setPicking(true)}>
          添加图片
        </button>
        <button className="zx-button" onClick={deleteSelection}>
          删除所选
        </button>
        <button className="zx-button" disabled={!history.current.canUndo()} onClick={() => step(true)} title="Ctrl+Z">
          撤销
        </button>
        <button className="zx-button" disabled={!history.current.canRedo()} onClick={() => step(false)} title="Ctrl+Shift+Z">
          重做
        </button>
        <button className="zx-button" aria-pressed={queueOpen} onClick={() => setQueueOpen((o) => !o)}>
          任务队列
        </button>
        <button className="zx-button" aria-pressed={historyOpen} onClick={() => setHistoryOpen((o) => !o)}>
          历史版本
        </button>
        <button className="zx-button primary" disabled={saving} onClick={() => void save()}>
          保存
        </button>
      </div>
      {newer && dirty && !conflict && (
        <div className="zx-banner" role="status">
          <span>画布已有新版本（例如生成结果已写入节点）；当前有未保存的修改</span>
          <button className="zx-button" onClick={() => void loadLatest()}>
            加载最新版本
          </button>
        </div>
      )}
      {conflict && (
        <div className="zx-banner zx-error" role="alert">
          <span>{conflict}</span>
          <button className="zx-button" onClick={() => void loadLatest()}>
            加载最新版本
          </button>
        </div>
      )}
      {keptDraft && (
        <div className="zx-banner" role="status" aria-label="草稿">
          <span>已加载最新版本；你未保存的草稿仍保留着</span>
          <button className="zx-button" onClick={restoreDraft}>
            恢复我的草稿
          </button>
          <button className="zx-button" onClick={() => setKeptDraft(null)}>
            丢弃草稿
          </button>
        </div>
      )}
      {error && (
        <div className="zx-banner zx-error" role="alert">
          {error}
        </div>
      )}
      {picking && <ImagePicker onPick={addImage} onClose={() => setPicking(false)} />}
      <div className="zx-workarea">
      <div className="zx-board">
        <TaskStoreContext.Provider value={store}>
        <NodeTypesContext.Provider value={nodeTypeTable}>
        <NodeEditContext.Provider value={editNode}>
          <ReactFlow<FlowNode, FlowEdge>
            key={loadKey}
            nodes={nodes}
            edges={edges}
            nodeTypes={nodeTypes}
            onNodesChange={onNodesChange}
            onEdgesChange={onEdgesChange}
            onConnect={onConnect}
            isValidConnection={isValidConnection}
            defaultViewport={viewport}
            deleteKeyCode={kDeleteKeys}
            minZoom={minZoom}
            maxZoom={kMaxZoom}
            onlyRenderVisibleElements
          >
            <Background />
            <Controls showInteractive={false} showFitView={false}>
              <ControlButton onClick={fitAll} title="适应视图" aria-label="适应视图">
                <FitIcon />
              </ControlButton>
              <ControlButton onClick={zoomToSelection} title="缩放到所选" aria-label="缩放到所选">
                <SelectionIcon />
              </ControlButton>
            </Controls>
          </ReactFlow>
        </NodeEditContext.Provider>
        </NodeTypesContext.Provider>
        </TaskStoreContext.Provider>
      </div>
      {selected && (
        <GenerationPanel
          key={selected.id}
          nodeId={selected.id}
          kind={docNodeType(selected.data.raw) === "image" ? "image" : "text"}
          raw={selected.data.raw}
          choices={choices}
          choicesError={choicesError}
          busy={submitting}
          error={generateError}
          onGenerate={(ask) => void generate(ask)}
        />
      )}
      {queueOpen && <TaskQueue store={store} onClose={() => setQueueOpen(false)} />}
      {historyOpen && (
        <CanvasHistory
          id={id}
          revision={doc.revision}
          unsaved={dirty}
          onRestored={() => void loadLatest()}
          onClose={() => setHistoryOpen(false)}
        />
      )}
      </div>
    </section>
  );
}

export function Editor({ id }: { id: string }) {
  return (
    <ReactFlowProvider>
      <Board id={id} />
    </ReactFlowProvider>
  );
}

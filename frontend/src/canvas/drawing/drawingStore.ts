// The canvas's drawing board: one board per canvas ("board"), stored
// beside it through the drawing routes with a revision of its own. The
// scene is the Excalidraw engine's ({type, version, elements, appState,
// files}); the page draws and adds pen strokes ("freedraw" elements) and
// keeps every other element and key of a stored scene as it came.
//
// Each finished stroke, undo or redo is saved at once, one write at a time
// at the revision last stored; a change made while a write is on its way
// is saved after it. A refused write (a newer board stored elsewhere)
// keeps the strokes on the page and offers the stored board.
import { createStore } from "zustand/vanilla";
import { ApiError, drawings, errorText, type Json, type JsonObject } from "../../api";

export const kDrawingId = "board";

export interface Stroke {
  id: string;
  x: number;
  y: number;
  points: [number, number][];
  color: string;
  width: number;
}

export interface DrawingState {
  // Every element of the scene, in its order; strokes among them.
  elements: JsonObject[];
  revision: number;
  loaded: boolean;
  loadError: string;
  saveError: string;
  saving: boolean;
  // Steps back and forward since the board was read.
  past: JsonObject[][];
  future: JsonObject[][];
  load: () => Promise<void>;
  addStroke: (points: { x: number; y: number }[], color: string, width: number) => void;
  step: (back: boolean) => void;
}

const num = (v: Json | undefined, d = 0) => (typeof v === "number" && Number.isFinite(v) ? v : d);

// A scene element as a stroke to draw; null for what the page does not draw.
export function strokeOf(e: JsonObject): Stroke | null {
  if (e.type !== "freedraw" || e.isDeleted === true || !Array.isArray(e.points)) return null;
  const points: [number, number][] = [];
  for (const p of e.points) {
    if (Array.isArray(p) && p.length >= 2 && typeof p[0] === "number" && typeof p[1] === "number") points.push([p[0], p[1]]);
  }
  if (points.length === 0) return null;
  return {
    id: typeof e.id === "string" ? e.id : "",
    x: num(e.x),
    y: num(e.y),
    points,
    color: typeof e.strokeColor === "string" ? e.strokeColor : "#1e1e1e",
    width: num(e.strokeWidth, 2),
  };
}

function randomInt(): number {
  return Math.floor(Math.random() * 2 ** 31);
}

// A pen stroke in the engine's own element shape, its points relative to
// its first one.
export function freedrawElement(points: { x: number; y: number }[], color: string, width: number): JsonObject {
  const x0 = points[0].x;
  const y0 = points[0].y;
  const rel = points.map((p) => [p.x - x0, p.y - y0]);
  const xs = rel.map((p) => p[0]);
  const ys = rel.map((p) => p[1]);
  return {
    id: crypto.randomUUID(),
    type: "freedraw",
    x: x0,
    y: y0,
    width: Math.max(...xs) - Math.min(...xs),
    height: Math.max(...ys) - Math.min(...ys),
    angle: 0,
    strokeColor: color,
    backgroundColor: "transparent",
    fillStyle: "solid",
    strokeWidth: width,
    strokeStyle: "solid",
    roughness: 0,
    opacity: 100,
    groupIds: [],
    frameId: null,
    roundness: null,
    seed: randomInt(),
    version: 1,
    versionNonce: randomInt(),
    isDeleted: false,
    boundElements: null,
    updated: Date.now(),
    link: null,
    locked: false,
    points: rel,
    pressures: [],
    simulatePressure: true,
    lastCommittedPoint: rel[rel.length - 1],
  };
}

const kEmptyScene: JsonObject = { type: "excalidraw", version: 2, source: "zolvex", elements: [], appState: { viewBackgroundColor: "#ffffff" }, files: {} };

export function createDrawingStore(canvasId: string) {
  // The stored scene's other keys, kept through every write.
  let scene: JsonObject = kEmptyScene;
  // The elements last stored, to know whether a write is still owed.
  let stored: JsonObject[] = [];
  let inFlight = false;
  let live = true;

  const store = createStore<DrawingState>()((set, get) => {
    const flush = async () => {
      if (inFlight || !live) return;
      const { elements, revision } = get();
      if (elements === stored) return;
      inFlight = true;
      set({ saving: true });
      const shapes = elements.filter((e) => e.isDeleted !== true).length;
      try {
        const got = await drawings.put(canvasId, kDrawingId, revision, { ...scene, elements }, shapes);
        stored = elements;
        if (live) set({ revision: got.revision, saveError: "" });
      } catch (e) {
        if (live) set({ saveError: errorText(e) });
        inFlight = false;
        if (live) set({ saving: false });
        return;
      }
      inFlight = false;
      if (live) set({ saving: false });
      void flush();
    };
    const change = (elements: JsonObject[], past: JsonObject[][], future: JsonObject[][]) => {
      set({ elements, past, future });
      void flush();
    };
    return {
      elements: [],
      revision: 0,
      loaded: false,
      loadError: "",
      saveError: "",
      saving: false,
      past: [],
      future: [],
      load: async () => {
        set({ loadError: "" });
        try {
          const got = await drawings.get(canvasId, kDrawingId);
          const snap = got.snapshot;
          scene = snap && typeof snap === "object" && !Array.isArray(snap) ? { ...kEmptyScene, ...snap } : kEmptyScene;
          const elements = Array.isArray(scene.elements)
            ? scene.elements.filter((e): e is JsonObject => !!e && typeof e === "object" && !Array.isArray(e))
            : [];
          stored = elements;
          if (live) set({ elements, revision: got.revision, loaded: true, past: [], future: [], saveError: "" });
        } catch (e) {
          if (e instanceof ApiError && e.status === 404) {
            scene = kEmptyScene;
            stored = [];
            if (live) set({ elements: [], revision: 0, loaded: true, past: [], future: [], saveError: "" });
            return;
          }
          if (live) set({ loadError: errorText(e) });
        }
      },
      addStroke: (points, color, width) => {
        if (points.length === 0 || !get().loaded) return;
        const { elements, past } = get();
        change([...elements, freedrawElement(points, color, width)], [...past, elements], []);
      },
      step: (back) => {
        const { elements, past, future } = get();
        if (back) {
          if (past.length === 0) return;
          change(past[past.length - 1], past.slice(0, -1), [elements, ...future]);
        } else {
          if (future.length === 0) return;
          change(future[0], [...past, elements], future.slice(1));
        }
      },
    };
  });
  return {
    store,
    open: () => {
      live = true;
    },
    close: () => {
      live = false;
    },
  };
}

export type DrawingStore = ReturnType<typeof createDrawingStore>["store"];

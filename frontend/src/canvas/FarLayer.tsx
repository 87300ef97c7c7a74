import { useLayoutEffect, useRef } from "react";
import { useStoreApi } from "@xyflow/react";
import type { BoardStore } from "./store/types";
import { fileUrl, resourceIdOf } from "../api";
import { drawFar, farHit, type FarColours, type FarLabels } from "./farView";
import { docNodeType, type FlowEdge, type FlowNode } from "./graph";
import { metadataOf, text } from "./types/module";

// A press that moves less than this (screen pixels) is a click.
const kDragPx = 3;
const kDeleteKeys = new Set(["Backspace", "Delete"]);

function colourOf(style: CSSStyleDeclaration, name: string, fallback: string): string {
  return style.getPropertyValue(name).trim() || fallback;
}

// The skin's colours, read at each drawing, so dark mode and a changed
// skin are drawn as the rest of the board is.
function coloursOf(el: Element): FarColours {
  const s = getComputedStyle(el);
  return {
    edge: colourOf(s, "--xy-edge-stroke-default", "#b1b1b7"),
    border: colourOf(s, "--zx-control-border", "#d1d1d1"),
    fill: colourOf(s, "--zx-surface", "#ffffff"),
    small: colourOf(s, "--zx-icon-muted", "#a1a1aa"),
    selected: colourOf(s, "--zx-primary", "#171717"),
  };
}

// The thumbnails boxes show from far, loaded once per picture and kept
// while the page lives; a box draws its picture once it has come.
const thumbnails = new Map<string, HTMLImageElement>();

function thumbnailOf(resourceId: string, kind: "image" | "video", arrived: () => void): HTMLImageElement | null {
  let img = thumbnails.get(resourceId);
  if (!img) {
    img = new Image();
    img.decoding = "async";
    img.addEventListener("load", arrived, { once: true });
    img.src =
      kind === "video"
        ? fileUrl("/resources/{id}/asset", { path: { id: resourceId }, query: { variant: "poster" } })
        : fileUrl("/resources/{id}/asset", { path: { id: resourceId }, query: { variant: "preview" } });
    thumbnails.set(resourceId, img);
  }
  return img.complete && img.naturalWidth > 0 ? img : null;
}

// What a node shows from far: its title, and its picture or clip's poster.
function labelsOf(el: Element, redraw: () => void): FarLabels {
  return {
    title: (n) => text(n.data.raw.title).trim(),
    picture: (n) => {
      const type = docNodeType(n.data.raw);
      if (type !== "image" && type !== "video") return null;
      const rid = resourceIdOf(metadataOf(n.data.raw).storageKey ?? n.data.raw.storageKey);
      return rid ? thumbnailOf(rid, type, redraw) : null;
    },
    text: colourOf(getComputedStyle(el), "--zx-text", "#171717"),
  };
}

function isTextField(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable);
}

// The board while it is seen from far (the editor hands the board's own
// renderer no nodes then): one canvas under the pane, drawn again on the
// next frame after the view or the board changes. Presses on the pane are
// read here first: one on a box selects its node as a click on a node
// would (the multi-select key adds or takes away), a drag moves the
// selection, a double click zooms to the node, and Delete removes the
// selection; a press beside every box stays the pane's (pan, zoom,
// selection box).
export function FarLayer({ store, onZoomTo }: { store: BoardStore; onZoomTo: (node: FlowNode) => void }) {
  const flowStore = useStoreApi<FlowNode, FlowEdge>();
  const canvas = useRef<HTMLCanvasElement>(null);
  const zoomTo = useRef(onZoomTo);
  zoomTo.current = onZoomTo;

  useLayoutEffect(() => {
    const el = canvas.current;
    const g = el?.getContext("2d");
    const wrapper = el?.parentElement;
    if (!el || !g || !wrapper) return;

    const draw = () => {
      const { transform, width, height } = flowStore.getState();
      const dpr = window.devicePixelRatio || 1;
      const w = Math.round(width * dpr);
      const h = Math.round(height * dpr);
      if (el.width !== w || el.height !== h) {
        el.width = w;
        el.height = h;
        el.style.width = `${width}px`;
        el.style.height = `${height}px`;
      }
      const { nodes, edges, kinds } = store.getState();
      drawFar(g, nodes, edges, { x: transform[0], y: transform[1], zoom: transform[2] }, { width: w, height: h, dpr }, coloursOf(el), kinds, labelsOf(el, redraw));
    };
    let frame = 0;
    const redraw = () => {
      if (frame === 0) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          draw();
        });
      }
    };
    draw();
    const unwatchBoard = store.subscribe((s, prev) => {
      if (s.nodes !== prev.nodes || s.edges !== prev.edges) redraw();
    });
    const unwatchView = flowStore.subscribe((s, prev) => {
      if (s.transform !== prev.transform || s.width !== prev.width || s.height !== prev.height) redraw();
    });
    const scheme = window.matchMedia("(prefers-color-scheme: dark)");
    scheme.addEventListener("change", redraw);

    const flowPoint = (e: MouseEvent) => {
      const { transform, domNode } = flowStore.getState();
      const at = (domNode ?? wrapper).getBoundingClientRect();
      return { x: (e.clientX - at.left - transform[0]) / transform[2], y: (e.clientY - at.top - transform[1]) / transform[2] };
    };
    const onPane = (e: Event) => !!(e.target as Element | null)?.closest?.(".react-flow__pane");
    const hitAt = (e: MouseEvent) => farHit(store.getState().nodes, flowPoint(e), flowStore.getState().transform[2], store.getState().kinds);
    const additive = () => flowStore.getState().multiSelectionActive;

    // A press on a box: a click, or once it moves a drag of the selection.
    let press: { id: string; x: number; y: number; pointer: number; starts: Map<string, { x: number; y: number }> | null } | null = null;
    // The click the browser sends after a press of ours is ours too.
    let ownClick = false;

    // The drag's end leaves each moved node where it is now, as one step.
    const endDrag = (ids: Iterable<string>) => {
      const nodes = new Map(store.getState().nodes.map((n) => [n.id, n]));
      store.getState().onNodesChange(
        [...ids].flatMap((id) => {
          const n = nodes.get(id);
          return n ? [{ type: "position" as const, id, position: n.position, dragging: false }] : [];
        }),
      );
    };
    const onMove = (e: PointerEvent) => {
      if (!press || e.pointerId !== press.pointer) return;
      const dx = e.clientX - press.x;
      const dy = e.clientY - press.y;
      if (!press.starts) {
        if (Math.hypot(dx, dy) < kDragPx) return;
        // A drag takes its node into the selection first, as on the board.
        const node = store.getState().nodes.find((n) => n.id === press!.id);
        if (node && !node.selected) store.getState().pick(node.id, additive());
        press.starts = new Map(store.getState().nodes.filter((n) => n.selected).map((n) => [n.id, { ...n.position }]));
      }
      const k = flowStore.getState().transform[2];
      store.getState().onNodesChange(
        [...press.starts].map(([id, p]) => ({ type: "position", id, position: { x: p.x + dx / k, y: p.y + dy / k }, dragging: true })),
      );
    };
    const onUp = (e: PointerEvent) => {
      if (!press || e.pointerId !== press.pointer) return;
      const done = press;
      press = null;
      window.removeEventListener("pointermove", onMove, true);
      window.removeEventListener("pointerup", onUp, true);
      window.removeEventListener("pointercancel", onUp, true);
      ownClick = true;
      setTimeout(() => (ownClick = false), 0);
      if (done.starts) endDrag(done.starts.keys());
      else store.getState().pick(done.id, additive());
    };
    const onDown = (e: PointerEvent) => {
      if (e.button !== 0 || !e.isPrimary || !onPane(e) || flowStore.getState().userSelectionRect) return;
      const hit = hitAt(e);
      if (!hit) return;
      // Not the pane's: no pan and no selection box starts under a box.
      e.preventDefault();
      e.stopPropagation();
      press = { id: hit.id, x: e.clientX, y: e.clientY, pointer: e.pointerId, starts: null };
      window.addEventListener("pointermove", onMove, true);
      window.addEventListener("pointerup", onUp, true);
      window.addEventListener("pointercancel", onUp, true);
    };
    const onMouseDown = (e: MouseEvent) => {
      if (press) e.stopPropagation();
    };
    const onClick = (e: MouseEvent) => {
      if (!ownClick) return;
      ownClick = false;
      e.stopPropagation();
    };
    const onDoubleClick = (e: MouseEvent) => {
      if (!onPane(e)) return;
      const hit = hitAt(e);
      if (!hit) return;
      e.preventDefault();
      e.stopPropagation();
      zoomTo.current(hit);
    };
    const onKey = (e: KeyboardEvent) => {
      if (!kDeleteKeys.has(e.key) || isTextField(e.target)) return;
      e.preventDefault();
      store.getState().deleteSelection();
    };
    wrapper.addEventListener("pointerdown", onDown, true);
    wrapper.addEventListener("mousedown", onMouseDown, true);
    wrapper.addEventListener("click", onClick, true);
    wrapper.addEventListener("dblclick", onDoubleClick, true);
    window.addEventListener("keydown", onKey);
    return () => {
      // A drag cut short (the view left far meanwhile) still ends.
      if (press?.starts) endDrag(press.starts.keys());
      cancelAnimationFrame(frame);
      unwatchBoard();
      unwatchView();
      scheme.removeEventListener("change", redraw);
      wrapper.removeEventListener("pointerdown", onDown, true);
      wrapper.removeEventListener("mousedown", onMouseDown, true);
      wrapper.removeEventListener("click", onClick, true);
      wrapper.removeEventListener("dblclick", onDoubleClick, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointermove", onMove, true);
      window.removeEventListener("pointerup", onUp, true);
      window.removeEventListener("pointercancel", onUp, true);
    };
  }, [store, flowStore]);

  return <canvas ref={canvas} className="zx-far-layer" aria-hidden="true" />;
}

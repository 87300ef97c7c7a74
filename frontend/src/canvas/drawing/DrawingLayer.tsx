// The drawing board over the canvas: its pen strokes drawn in the board's
// own coordinates (they move and zoom with the nodes), and, while the pen
// is on, the presses that draw them. Undo and redo (the bar's buttons, or
// Ctrl+Z / Ctrl+Shift+Z while the pen is on) walk the strokes since the
// board was read; every change is saved by the drawing store.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Panel, useViewport } from "@xyflow/react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { createDrawingStore, strokeOf, type Stroke } from "./drawingStore";

const kColors: { value: string; label: string }[] = [
  { value: "#1e1e1e", label: "黑色" },
  { value: "#e03131", label: "红色" },
  { value: "#1971c2", label: "蓝色" },
  { value: "#2f9e44", label: "绿色" },
];
const kWidth = 3;

function pathOf(x: number, y: number, points: [number, number][]): string {
  if (points.length === 1) {
    const [px, py] = points[0];
    return `M${x + px} ${y + py}l0.01 0`;
  }
  return points.map(([px, py], i) => `${i === 0 ? "M" : "L"}${(x + px).toFixed(1)} ${(y + py).toFixed(1)}`).join("");
}

function StrokePath({ s }: { s: Stroke }) {
  return (
    <path
      d={pathOf(s.x, s.y, s.points)}
      stroke={s.color}
      strokeWidth={s.width}
      fill="none"
      strokeLinecap="round"
      strokeLinejoin="round"
      data-stroke-id={s.id}
    />
  );
}

export function DrawingLayer({ canvasId, pen, onPenOff }: { canvasId: string; pen: boolean; onPenOff: () => void }) {
  const made = useMemo(() => createDrawingStore(canvasId), [canvasId]);
  const d = useStore(
    made.store,
    useShallow((s) => ({
      elements: s.elements,
      loaded: s.loaded,
      loadError: s.loadError,
      saveError: s.saveError,
      saving: s.saving,
      canUndo: s.past.length > 0,
      canRedo: s.future.length > 0,
    })),
  );
  const { x, y, zoom } = useViewport();
  const box = useRef<HTMLDivElement>(null);
  const [color, setColor] = useState(kColors[0].value);
  const [drawing, setDrawing] = useState<{ x: number; y: number }[] | null>(null);

  useEffect(() => {
    made.open();
    void made.store.getState().load();
    return made.close;
  }, [made]);

  // With the pen on, Ctrl+Z walks the strokes, not the board's nodes.
  useEffect(() => {
    if (!pen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        onPenOff();
        return;
      }
      if (!(e.ctrlKey || e.metaKey)) return;
      const key = e.key.toLowerCase();
      if (key !== "z" && key !== "y") return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      made.store.getState().step(key === "z" && !e.shiftKey);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [pen, made, onPenOff]);

  const strokes = useMemo(() => d.elements.map(strokeOf).filter((s): s is Stroke => s !== null), [d.elements]);

  const at = (e: ReactPointerEvent) => {
    const r = box.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left - x) / zoom, y: (e.clientY - r.top - y) / zoom };
  };
  const down = (e: ReactPointerEvent) => {
    if (!pen || e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    (e.target as Element).setPointerCapture?.(e.pointerId);
    setDrawing([at(e)]);
  };
  const move = (e: ReactPointerEvent) => {
    if (!drawing) return;
    e.stopPropagation();
    const p = at(e);
    const last = drawing[drawing.length - 1];
    if (Math.hypot(p.x - last.x, p.y - last.y) * zoom < 1.5) return;
    setDrawing([...drawing, p]);
  };
  const up = (e: ReactPointerEvent) => {
    if (!drawing) return;
    e.stopPropagation();
    made.store.getState().addStroke(drawing, color, kWidth);
    setDrawing(null);
  };

  const status = d.loadError
    ? d.loadError
    : d.saveError
      ? d.saveError
      : !d.loaded
        ? "正在读取画板…"
        : d.saving
          ? "正在保存画板…"
          : "画板已保存";

  return (
    <>
      <div
        ref={box}
        className={"zx-drawing-layer" + (pen ? " pen" : "")}
        data-testid="drawing-layer"
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={() => setDrawing(null)}
      >
        <svg aria-label="画板" role="img">
          <g transform={`translate(${x} ${y}) scale(${zoom})`}>
            {strokes.map((s) => (
              <StrokePath key={s.id} s={s} />
            ))}
            {drawing && (
              <StrokePath s={{ id: "drawing", x: 0, y: 0, points: drawing.map((p) => [p.x, p.y]), color, width: kWidth }} />
            )}
          </g>
        </svg>
      </div>
      {pen && (
        <Panel position="top-center" className="zx-drawing-bar" aria-label="画笔工具" role="toolbar">
          {kColors.map((c) => (
            <button
              key={c.value}
              className="zx-drawing-color"
              style={{ background: c.value }}
              aria-label={c.label}
              aria-pressed={color === c.value}
              onClick={() => setColor(c.value)}
            />
          ))}
          <button className="zx-button small" disabled={!d.canUndo} onClick={() => made.store.getState().step(true)} title="Ctrl+Z">
            撤销笔画
          </button>
          <button className="zx-button small" disabled={!d.canRedo} onClick={() => made.store.getState().step(false)} title="Ctrl+Shift+Z">
            重做笔画
          </button>
          {d.saveError && (
            <button className="zx-button small" onClick={() => void made.store.getState().load()}>
              加载最新画板
            </button>
          )}
          <span className={d.loadError || d.saveError ? "zx-error" : "zx-muted"} data-testid="drawing-status" role="status">
            {status}
          </span>
          <button className="zx-button small" onClick={onPenOff}>
            完成
          </button>
        </Panel>
      )}
    </>
  );
}

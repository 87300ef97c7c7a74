// The board seen from far, where no node's contents can be read: every
// node is a box and every join a curve, drawn together on one canvas
// instead of as a page element per node, so a fit of thousands of nodes
// costs one drawing. What a press there means (which node it lands on) is
// decided here too, from the same boxes.
import { drawnBox, type Box, type FlowEdge, type FlowNode } from "./graph";
import type { NodeKinds } from "./kinds";

// Below this zoom a node's 12 px text is under 2.5 px on the screen.
export const kFarZoom = 0.2;

// A press this close to a box (in screen pixels) still lands on it: from
// far a box may be a pixel or two wide.
const kHitSlackPx = 4;

export interface Transform {
  x: number;
  y: number;
  zoom: number;
}

export interface FarColours {
  edge: string;
  border: string;
  fill: string;
  // A box too small to show a border and a fill is filled with this.
  small: string;
  selected: string;
}

// The node a press at `at` (board units) lands on: the topmost whose box
// holds the point, else the nearest within a few screen pixels of it.
// Selected nodes lie on top, as they are drawn last.
export function farHit(nodes: readonly FlowNode[], at: { x: number; y: number }, zoom: number, kinds: NodeKinds): FlowNode | null {
  const slack = kHitSlackPx / zoom;
  let best: FlowNode | null = null;
  let bestDistance = Infinity;
  let bestOnTop = false;
  for (const n of nodes) {
    const b = drawnBox(n, kinds);
    const dx = Math.max(b.x - at.x, 0, at.x - (b.x + b.width));
    const dy = Math.max(b.y - at.y, 0, at.y - (b.y + b.height));
    const distance = Math.hypot(dx, dy);
    if (distance > slack) continue;
    const onTop = n.selected === true;
    // Later nodes cover earlier ones; a selected node covers the rest.
    if (distance < bestDistance || (distance === bestDistance && (onTop || !bestOnTop))) {
      best = n;
      bestDistance = distance;
      bestOnTop = onTop;
    }
  }
  return best;
}

// Where a join leaves and enters a node: the middle of its right side
// and of its left side, where its ports are.
function sourcePort(b: Box) {
  return { x: b.x + b.width, y: b.y + b.height / 2 };
}

function targetPort(b: Box) {
  return { x: b.x, y: b.y + b.height / 2 };
}

// How far a join's curve reaches out of its ports, as the board's own
// joins do, so a join keeps its shape across the switch to and from far.
function controlOffset(distance: number): number {
  return distance >= 0 ? 0.5 * distance : 0.25 * 25 * Math.sqrt(-distance);
}

interface DeviceRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// A box in device pixels, snapped to whole pixels and at least one wide
// and high, so even the smallest node shows as a crisp dot.
function deviceRect(b: Box, t: Transform, dpr: number): DeviceRect {
  const x = Math.round((b.x * t.zoom + t.x) * dpr);
  const y = Math.round((b.y * t.zoom + t.y) * dpr);
  const x2 = Math.round(((b.x + b.width) * t.zoom + t.x) * dpr);
  const y2 = Math.round(((b.y + b.height) * t.zoom + t.y) * dpr);
  return { x, y, w: Math.max(1, x2 - x), h: Math.max(1, y2 - y) };
}

// Under this size (device pixels) a box is one filled rectangle.
const kSmallBox = 6;

// What a box says of its node from far, once it is large enough to read:
// its title, and its picture (a thumbnail already loaded, else none).
export interface FarLabels {
  title: (n: FlowNode) => string;
  picture: (n: FlowNode) => CanvasImageSource | null;
  text: string;
}

// A box narrower than this (screen pixels) shows nothing of its node.
// The title keeps a readable size whatever the zoom: it stands on the
// box's top edge, as wide as the box or a little wider, cut with "…".
const kLabelMinWidth = 24;
const kTitlePx = 11;
const kTitleMinWidth = 96;
const kLabelPad = 3;

// `title` cut to `width` (device pixels) with "…".
function fitted(g: CanvasRenderingContext2D, title: string, width: number): string {
  if (g.measureText(title).width <= width) return title;
  const chars = [...title];
  let n = chars.length;
  while (n > 0 && g.measureText(chars.slice(0, n).join("") + "…").width > width) n--;
  return n > 0 ? chars.slice(0, n).join("") + "…" : "";
}

// The picture inside a box, and the title on its top edge.
function drawLabel(g: CanvasRenderingContext2D, r: DeviceRect, n: FlowNode, labels: FarLabels, dpr: number) {
  const pad = Math.max(1, Math.round(dpr));
  const picture = labels.picture(n);
  if (picture && r.w > 4 * pad && r.h > 4 * pad) {
    const pw = (picture as HTMLImageElement).naturalWidth || 1;
    const ph = (picture as HTMLImageElement).naturalHeight || 1;
    const room = { x: r.x + 2 * pad, y: r.y + 2 * pad, w: r.w - 4 * pad, h: r.h - 4 * pad };
    const k = Math.min(room.w / pw, room.h / ph);
    const w = pw * k;
    const h = ph * k;
    g.drawImage(picture, room.x + (room.w - w) / 2, room.y + (room.h - h) / 2, w, h);
  }
  const title = labels.title(n);
  if (!title) return;
  g.font = `${Math.round(kTitlePx * dpr)}px system-ui, sans-serif`;
  g.textBaseline = "bottom";
  g.fillStyle = labels.text;
  const shown = fitted(g, title, Math.max(r.w, kTitleMinWidth * dpr));
  if (shown) g.fillText(shown, r.x, r.y - kLabelPad * dpr);
}

// Draws the board at `t` onto a canvas of `width` x `height` device
// pixels: joins first, then boxes, the selected ones last, then what the
// boxes large enough to read say (`labels`). Only what reaches into the
// canvas is drawn.
export function drawFar(
  g: CanvasRenderingContext2D,
  nodes: readonly FlowNode[],
  edges: readonly FlowEdge[],
  t: Transform,
  size: { width: number; height: number; dpr: number },
  colours: FarColours,
  kinds: NodeKinds,
  labels?: FarLabels,
) {
  const { width, height, dpr } = size;
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, width, height);
  const boxes = new Map<string, Box>();
  for (const n of nodes) boxes.set(n.id, drawnBox(n, kinds));
  const toX = (x: number) => (x * t.zoom + t.x) * dpr;
  const toY = (y: number) => (y * t.zoom + t.y) * dpr;
  const outside = (x1: number, y1: number, x2: number, y2: number) =>
    Math.max(x1, x2) < 0 || Math.min(x1, x2) > width || Math.max(y1, y2) < 0 || Math.min(y1, y2) > height;

  g.beginPath();
  for (const e of edges) {
    const s = boxes.get(e.source);
    const d = boxes.get(e.target);
    if (!s || !d) continue;
    const from = sourcePort(s);
    const to = targetPort(d);
    const reach = controlOffset(to.x - from.x);
    const x1 = toX(from.x);
    const y1 = toY(from.y);
    const x2 = toX(to.x);
    const y2 = toY(to.y);
    const c = reach * t.zoom * dpr;
    // The curve stays inside the box of its ends and control points.
    if (outside(Math.min(x1, x2 - c), y1, Math.max(x2, x1 + c), y2)) continue;
    g.moveTo(x1, y1);
    g.bezierCurveTo(x1 + c, y1, x2 - c, y2, x2, y2);
  }
  g.lineWidth = Math.max(1, dpr);
  g.strokeStyle = colours.edge;
  g.stroke();

  const plain: DeviceRect[] = [];
  const picked: DeviceRect[] = [];
  const readable: [DeviceRect, FlowNode][] = [];
  for (const n of nodes) {
    const r = deviceRect(boxes.get(n.id)!, t, dpr);
    if (r.x + r.w < 0 || r.x > width || r.y + r.h < 0 || r.y > height) continue;
    (n.selected ? picked : plain).push(r);
    if (labels && r.w >= kLabelMinWidth * dpr) readable.push([r, n]);
  }
  const fillAll = (rects: DeviceRect[], style: string, inset = 0, only: (r: DeviceRect) => boolean = () => true) => {
    g.beginPath();
    for (const r of rects) if (only(r)) g.rect(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset);
    g.fillStyle = style;
    g.fill();
  };
  const small = (r: DeviceRect) => r.w < kSmallBox || r.h < kSmallBox;
  const large = (r: DeviceRect) => !small(r);
  const line = Math.max(1, Math.round(dpr));
  // A large box is its border colour with its fill inset by the border.
  fillAll(plain, colours.small, 0, small);
  fillAll(plain, colours.border, 0, large);
  fillAll(plain, colours.fill, line, large);
  fillAll(picked, colours.selected);
  fillAll(picked, colours.fill, 2 * line, (r) => r.w > 4 * line + 2 && r.h > 4 * line + 2 && large(r));
  if (labels) for (const [r, n] of readable) drawLabel(g, r, n, labels, dpr);
}

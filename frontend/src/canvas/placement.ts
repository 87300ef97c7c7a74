import type { Box } from "./graph";

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

// Where a new node goes, and the part of the board to show so that it is
// seen: the view it was asked for, or that view grown to the right and
// down when the view had no free place left.
export interface Placement {
  position: Point;
  view: Box;
}

const kGap = 24;
// Each growth widens the searched part by a quarter; a dozen of them is
// fourteen views across, past which the node goes beside everything.
const kGrowth = 1.25;
const kGrowths = 12;

function overlaps(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The node at `p` with its gap around it covers none of `taken`.
function freeAt(p: Point, size: Size, taken: readonly Box[]): boolean {
  const want = { x: p.x - kGap / 2, y: p.y - kGap / 2, width: size.width + kGap, height: size.height + kGap };
  return !taken.some((b) => overlaps(b, want));
}

// The free places of `area` on a grid of half the node's size from its
// top left, in reading order; with `near`, the point itself comes first
// and the grid's places follow nearest first.
function freeIn(area: Box, size: Size, taken: readonly Box[], near: Point | undefined): Point | null {
  const inside = taken.filter((b) => overlaps(b, area));
  const left = area.x + kGap;
  const top = area.y + kGap;
  const right = area.x + area.width - kGap - size.width;
  const bottom = area.y + area.height - kGap - size.height;
  if (right < left || bottom < top) return null;
  const stepX = Math.max(8, (size.width + kGap) / 2);
  const stepY = Math.max(8, (size.height + kGap) / 2);
  const places: Point[] = [];
  if (near) places.push({ x: Math.min(Math.max(near.x, left), right), y: Math.min(Math.max(near.y, top), bottom) });
  for (let y = top; y <= bottom; y += stepY) for (let x = left; x <= right; x += stepX) places.push({ x, y });
  if (near) {
    const d = (p: Point) => (p.x - near.x) ** 2 + (p.y - near.y) ** 2;
    places.sort((a, b) => d(a) - d(b));
  }
  const found = places.find((p) => freeAt(p, size, inside));
  return found ? { x: Math.round(found.x), y: Math.round(found.y) } : null;
}

// A new node of `size` in `view`, covering none of `taken` (the boxes of
// the board's nodes): the first free place from the view's top left, or
// with `near` (where a file was dropped) the free place nearest to it.
// When the view is full the part searched grows to the right and down, so
// the view that shows the node still holds everything the old one showed.
export function placeNode(view: Box, size: Size, taken: readonly Box[], near?: Point): Placement {
  let area = view;
  for (let i = 0; i <= kGrowths; i++) {
    const position = freeIn(area, size, taken, near);
    if (position) return { position, view: area };
    area = { x: view.x, y: view.y, width: area.width * kGrowth, height: area.height * kGrowth };
  }
  // Beside everything in the part searched.
  const right = Math.max(view.x, ...taken.filter((b) => overlaps(b, area)).map((b) => b.x + b.width));
  const position = { x: Math.round(right + kGap), y: Math.round(view.y + kGap) };
  const width = Math.max(view.width, position.x + size.width + kGap - view.x);
  const height = Math.max(view.height, size.height + 2 * kGap);
  return { position, view: { x: view.x, y: view.y, width, height } };
}

// A node drawn larger than the box it was placed by (or grown since, as a
// result came into it) newly covering others: each node it now covers and
// did not before moves out of its way, down when it stood below the node,
// right when it stood beside it, and those it then covers move on in turn.
// `grown` holds each node's box before and after; `boxes` every movable
// node's box (frames and what the grown node already covered are left
// alone). Answers the new place of every node moved.
export function makeRoom(grown: readonly { id: string; was: Box; now: Box }[], boxes: ReadonlyMap<string, Box>): Map<string, Point> {
  const at = new Map(boxes);
  for (const g of grown) at.set(g.id, g.now);
  const moved = new Map<string, Point>();
  const queue = [...grown];
  // Every move pushes a node further down or right, so the walk ends; the
  // bound only keeps a pathological board from taking the page with it.
  let budget = 4 * (boxes.size + grown.length);
  while (queue.length > 0 && budget-- > 0) {
    const { id, was, now } = queue.shift()!;
    const room = { x: now.x - kGap / 2, y: now.y - kGap / 2, width: now.width + kGap, height: now.height + kGap };
    for (const [other, b] of at) {
      if (other === id || !overlaps(b, room) || overlaps(b, was)) continue;
      const below = b.y >= was.y + was.height;
      const beside = b.x >= was.x + was.width;
      if (!below && !beside) continue;
      const next = below ? { x: b.x, y: Math.round(now.y + now.height + kGap) } : { x: Math.round(now.x + now.width + kGap), y: b.y };
      const box = { ...b, ...next };
      at.set(other, box);
      moved.set(other, next);
      queue.push({ id: other, was: b, now: box });
    }
  }
  return moved;
}

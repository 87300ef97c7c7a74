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
// result came into it) newly covering others makes room: the nodes below
// its old box in the band it now spans move down together, by as much as
// the one it covers most needs, and so do the nodes below those in their
// own bands; the nodes beside it move right the same way. Moving a whole
// band by one amount keeps the nodes' order and the gaps between them.
// `grown` holds each node's box before and after; `boxes` every movable
// node's box (what the grown node already covered is left alone).
// Answers the new place of every node moved.
export function makeRoom(grown: readonly { id: string; was: Box; now: Box }[], boxes: ReadonlyMap<string, Box>): Map<string, Point> {
  const at = new Map(boxes);
  for (const g of grown) at.set(g.id, g.now);
  const moved = new Map<string, Point>();
  for (const { id, was, now } of grown) {
    const room = { x: now.x - kGap / 2, y: now.y - kGap / 2, width: now.width + kGap, height: now.height + kGap };
    const others = [...at].filter(([other, b]) => other !== id && !overlaps(b, was));
    const hit = others.filter(([, b]) => overlaps(b, room));
    const below = hit.filter(([, b]) => b.y >= was.y + was.height);
    const beside = hit.filter(([, b]) => b.y < was.y + was.height && b.x >= was.x + was.width);
    const shift = (start: [string, Box][], inBand: (b: Box, band: Box) => boolean, after: (b: Box) => boolean, by: (b: Box) => Point) => {
      if (start.length === 0) return;
      const band = new Map(start);
      // The nodes past the old box that meet a member of the band join it.
      for (let grew = true; grew; ) {
        grew = false;
        for (const [other, b] of others) {
          if (band.has(other) || !after(b) || moved.has(other)) continue;
          if ([...band.values()].some((m) => inBand(b, m))) {
            band.set(other, b);
            grew = true;
          }
        }
      }
      for (const [other, b] of band) {
        const p = by(b);
        at.set(other, { ...b, ...p });
        moved.set(other, p);
      }
    };
    const dy = Math.max(0, ...below.map(([, b]) => now.y + now.height + kGap - b.y));
    shift(
      below,
      (b, m) => b.x < m.x + m.width && m.x < b.x + b.width && b.y >= m.y,
      (b) => b.y >= was.y + was.height,
      (b) => ({ x: b.x, y: Math.round(b.y + dy) }),
    );
    const dx = Math.max(0, ...beside.map(([, b]) => now.x + now.width + kGap - b.x));
    shift(
      beside,
      (b, m) => b.y < m.y + m.height && m.y < b.y + b.height && b.x >= m.x,
      (b) => b.x >= was.x + was.width && b.y < was.y + was.height,
      (b) => ({ x: Math.round(b.x + dx), y: b.y }),
    );
  }
  return moved;
}

import { Position, type NodeHandle } from "@xyflow/react";
import type { Json, JsonObject } from "../api";

// How a node is drawn before the page has measured it: the usual box of
// its view with its ports halfway down the sides. The board shows only
// what is in view, so these let it pick the nodes and edges of the first
// frame without laying out every node; the real box and ports replace them
// as soon as a node is drawn.
//
// A look is `sure` where the node shows nothing its box depends on beyond
// what the look was made for (a plain node of its kind: a short title, no
// result, no task line, no history). The board then takes a sure look as
// the node's measure: the renderer's own measure of a node drawn at that
// box finds nothing changed and asks the board for nothing, so an opened
// canvas is drawn in one pass and not rendered again for its first
// measure. Where a sure look is wrong after all (another font, a skin's
// wider border) that measure finds the difference and the real box and
// ports replace the look as they do for any other.
export interface Look {
  width: number;
  height: number;
  handles: NodeHandle[];
  sure: boolean;
  // The box as the node's measure where the look is sure; one object for
  // every node of the look (nothing changes a measure in place).
  measured: { width: number; height: number } | undefined;
}

const kHandleSize = 6;

export type Port = "source" | "target";

export function guessedLook(width: number, height: number, ports: readonly Port[]): Look {
  const handles: NodeHandle[] = ports.map((type) => ({
    id: type === "source" ? "out" : "in",
    type,
    position: type === "source" ? Position.Right : Position.Left,
    x: type === "source" ? width - kHandleSize / 2 : -kHandleSize / 2,
    y: height / 2 - kHandleSize / 2,
    width: kHandleSize,
    height: kHandleSize,
  }));
  return { width, height, handles, sure: false, measured: undefined };
}

// The same box and ports, taken as what a plain node is drawn at.
export function sureOf(look: Look): Look {
  return { ...look, sure: true, measured: { width: look.width, height: look.height } };
}

// A title at most this long fits the narrowest plain node's line (144 px
// of 12 px characters, the widest of them some 16 px) without widening it.
const kPlainTitle = 8;

// Whether the node shows no more than a plain one of its kind: its title
// (or the kind's own name) short enough for one line of the usual width,
// no task line (only a cancelled one shows before the page follows a
// task) and, for media, no history of results (`historyKey`).
export function plainNode(raw: JsonObject, metadata: JsonObject, historyKey?: string): boolean {
  const title = typeof raw.title === "string" ? raw.title.trim() : "";
  // A string of at most twice as many code units is counted by its code
  // points; a board's thousand titles are mostly far shorter.
  if (title.length > kPlainTitle && (title.length > kPlainTitle * 2 || [...title].length > kPlainTitle)) return false;
  if (metadata.status === "cancelled") return false;
  const history: Json | undefined = historyKey ? metadata[historyKey] : undefined;
  return !(Array.isArray(history) && history.length > 0);
}

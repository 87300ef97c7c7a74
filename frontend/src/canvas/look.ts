import { Position, type NodeHandle } from "@xyflow/react";

// How a node is drawn before the page has measured it: the usual box of
// its view with its ports halfway down the sides. The board shows only
// what is in view, so these let it pick the nodes and edges of the first
// frame without laying out every node; the real box and ports replace them
// as soon as a node is drawn.
export interface Look {
  width: number;
  height: number;
  handles: NodeHandle[];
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
  return { width, height, handles };
}

import type { Asset } from "./api";

// A library asset on its way to a canvas: "添加到画布" in the library
// hands it over and opens the canvas, whose editor takes it once the board
// is drawn and places it in view as a node of its kind. Held in memory
// only: after a reload the asset is still in the library.
let pending: { canvasId: string; asset: Asset } | null = null;

export function handOver(canvasId: string, asset: Asset) {
  pending = { canvasId, asset };
}

export function takeHandedOver(canvasId: string): Asset | null {
  if (pending?.canvasId !== canvasId) return null;
  const { asset } = pending;
  pending = null;
  return asset;
}

import { useEffect, useState, type DragEvent } from "react";
import type { Asset, JsonObject } from "../api";
import { takeHandedOver } from "../canvasHandoff";
import { fileKind } from "../upload";
import { useUploads } from "../Uploads";
import type { NodeMaker } from "./kinds";
import { mediaNodeOf } from "./mediaNodes";

type AddNode = (raw: JsonObject, drawn: { width: number; height: number }, near?: { x: number; y: number }) => void;

// Media that arrive on the board: a picture, video or sound file dropped
// on it is uploaded (in chunks when large, with its progress and "取消"),
// filed in the library and added as a node of its kind where it was
// dropped, or the free place nearest; an asset the library handed over
// ("添加到画布") is added once the board is drawn.
export function useMediaArrivals(
  canvasId: string,
  drawn: boolean,
  newNode: NodeMaker,
  addNode: AddNode,
  boardPoint: (x: number, y: number) => { x: number; y: number },
) {
  const uploads = useUploads();
  const [over, setOver] = useState(false);
  const add = (asset: Asset, near?: { x: number; y: number }) => {
    const node = mediaNodeOf(asset, newNode);
    if (node) addNode(node.raw, node.drawn, near);
  };
  useEffect(() => {
    if (!drawn) return;
    const asset = takeHandedOver(canvasId);
    if (asset) add(asset);
    // Taken once, as the board is first drawn.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [canvasId, drawn]);
  const hasFiles = (e: DragEvent) => e.dataTransfer.types.includes("Files");
  const dropProps = {
    onDragOver: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      setOver(true);
    },
    onDragLeave: () => setOver(false),
    onDrop: (e: DragEvent) => {
      setOver(false);
      if (!hasFiles(e)) return;
      e.preventDefault();
      const near = boardPoint(e.clientX, e.clientY);
      for (const file of Array.from(e.dataTransfer.files)) {
        if (!["image", "video", "audio"].includes(fileKind(file))) continue;
        void uploads.upload(file).then((done) => done && add(done.asset, near));
      }
    },
  };
  return { over, dropProps, uploads };
}

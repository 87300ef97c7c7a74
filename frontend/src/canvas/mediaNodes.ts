import { resourceIdOf, type Asset, type JsonObject } from "../api";
import type { MadeNode, NodeMaker } from "./kinds";

// The node a library picture, video or sound becomes on the board: a new
// node of its kind as the type's module makes one (size, new-node
// metadata, the box it is drawn with once it holds a file), with the
// asset's file and facts in the keys a generated result writes, so the
// node shows it as one.
const kMediaKinds = new Set(["image", "video", "audio"]);

function positive(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

export function mediaNodeOf(asset: Asset, newNode: NodeMaker): MadeNode | null {
  const data = (asset.data ?? {}) as Record<string, unknown>;
  const rid = resourceIdOf(data.storageKey ?? data.dataUrl ?? data.url);
  if (!kMediaKinds.has(asset.kind) || !rid) return null;
  const made = newNode(asset.kind, true);
  const metadata: JsonObject = { ...(made.raw.metadata as JsonObject), storageKey: `resource:${rid}`, assetId: asset.id };
  if (typeof data.mimeType === "string" && data.mimeType) metadata.mimeType = data.mimeType;
  if (positive(data.bytes)) metadata.bytes = positive(data.bytes);
  if (positive(data.durationMs)) metadata.durationMs = positive(data.durationMs);
  if (asset.kind !== "audio" && positive(data.width) && positive(data.height)) {
    metadata.naturalWidth = positive(data.width);
    metadata.naturalHeight = positive(data.height);
  }
  return { raw: { ...made.raw, title: asset.title || made.raw.title, metadata }, drawn: made.drawn };
}

import { resourceIdOf, type Asset, type JsonObject } from "../api";

// The node a library picture, video or sound becomes on the board: the
// node type's size and new-node metadata with the asset's file and facts
// (the keys a generated result writes, so the node shows it as one), and
// the box it is drawn with, for finding it a free place.
const kMediaNodes: Record<string, { label: string; size: { width: number; height: number }; drawn: { width: number; height: number } }> = {
  image: { label: "图片", size: { width: 720, height: 405 }, drawn: { width: 220, height: 240 } },
  video: { label: "视频", size: { width: 720, height: 405 }, drawn: { width: 360, height: 260 } },
  audio: { label: "音频", size: { width: 340, height: 120 }, drawn: { width: 300, height: 120 } },
};

function positive(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

export function mediaNodeOf(asset: Asset): { raw: JsonObject; drawn: { width: number; height: number } } | null {
  const kind = kMediaNodes[asset.kind];
  const data = (asset.data ?? {}) as Record<string, unknown>;
  const rid = resourceIdOf(data.storageKey ?? data.dataUrl ?? data.url);
  if (!kind || !rid) return null;
  const metadata: JsonObject = { content: "", prompt: "", composerContent: "", status: "idle", storageKey: `resource:${rid}`, assetId: asset.id };
  if (typeof data.mimeType === "string" && data.mimeType) metadata.mimeType = data.mimeType;
  if (positive(data.bytes)) metadata.bytes = positive(data.bytes);
  if (positive(data.durationMs)) metadata.durationMs = positive(data.durationMs);
  if (asset.kind !== "audio" && positive(data.width) && positive(data.height)) {
    metadata.naturalWidth = positive(data.width);
    metadata.naturalHeight = positive(data.height);
  }
  return { raw: { type: asset.kind, title: asset.title || kind.label, ...kind.size, metadata }, drawn: kind.drawn };
}

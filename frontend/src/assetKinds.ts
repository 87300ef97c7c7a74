import type { Asset } from "./api";

const kKindLabels: Record<string, string> = { image: "图片", video: "视频", audio: "音频", text: "文本", entity: "设定" };

// What the card says an asset is: the library's kind, and for a plain
// stored file the type its name or MIME type tells.
export function kindLabel(asset: Pick<Asset, "kind" | "title" | "data">): string {
  if (kKindLabels[asset.kind]) return kKindLabels[asset.kind];
  const data = (asset.data ?? {}) as { fileName?: unknown; mimeType?: unknown };
  const name = typeof data.fileName === "string" && data.fileName !== "" ? data.fileName : asset.title;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : "";
  if (ext && ext.length <= 5) return `${ext} 文件`;
  if (typeof data.mimeType === "string" && data.mimeType.startsWith("text/")) return "文本文件";
  return "文件";
}

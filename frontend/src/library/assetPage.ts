// What one read of the library asks for (a page under a search, a kind,
// the quick filters, a project key and a folder) and how the library page
// writes it into its address, so a reload shows the same page. The
// library route answers the page with side counts over the whole library.
import { library, type AssetQuery, type Schemas } from "../api";

export type AssetPage = Schemas["AssetPage"];

export interface LibraryView {
  // 1 and up.
  page: number;
  // The search text as typed; the route trims it.
  q: string;
  // An asset kind ("image", "video", ...); "" for every kind.
  kind: string;
  favorite: boolean;
  recent: boolean;
  generated: boolean;
  // A project key of the route's "projectCounts"; "" for none.
  project: string;
  // A folder id; "" for the whole library.
  folder: string;
}

export const kFirstView: LibraryView = {
  page: 1,
  q: "",
  kind: "",
  favorite: false,
  recent: false,
  generated: false,
  project: "",
  folder: "",
};

// The page size the page reads; the route's own default.
export const kPageSize = 40;

export const kKindWords: Record<string, string> = {
  image: "图片",
  video: "视频",
  audio: "音频",
  text: "文本",
  model: "文件",
};

// The kinds a board or a timeline takes.
export const kMediaKinds = ["image", "video", "audio"];

const flag = (v: string | null) => v === "1" || v?.toLowerCase() === "true";

// The view an address names ("?page=3&q=雨夜&kind=image&favorite=1..."); what
// it leaves out, or gives as nothing a view can be, is the first view's.
export function viewOfAddress(search: string): LibraryView {
  const a = new URLSearchParams(search);
  const page = Number(a.get("page"));
  return {
    page: Number.isInteger(page) && page > 0 ? page : 1,
    q: a.get("q") ?? "",
    kind: a.get("kind") ?? "",
    favorite: flag(a.get("favorite")),
    recent: flag(a.get("recent")),
    generated: flag(a.get("generated")),
    project: a.get("project") ?? "",
    folder: a.get("folder") ?? "",
  };
}

// The address's query for a view ("" for the first view), in a fixed order.
export function addressOfView(v: LibraryView): string {
  const a = new URLSearchParams();
  if (v.folder) a.set("folder", v.folder);
  if (v.q) a.set("q", v.q);
  if (v.kind) a.set("kind", v.kind);
  if (v.favorite) a.set("favorite", "1");
  if (v.recent) a.set("recent", "1");
  if (v.generated) a.set("generated", "1");
  if (v.project) a.set("project", v.project);
  if (v.page > 1) a.set("page", String(v.page));
  const text = a.toString();
  return text ? `?${text}` : "";
}

// The route's query for a view: only the conditions set, so the route
// reads the same filter the address names.
export function routeQueryOf(v: LibraryView, pageSize = kPageSize): AssetQuery & { page: number } {
  const q: AssetQuery & { page: number } = { page: v.page, pageSize };
  if (v.folder) q.folderId = v.folder;
  if (v.q.trim()) q.q = v.q.trim();
  if (v.kind) q.kind = v.kind;
  if (v.favorite) q.favorite = "1";
  if (v.recent) q.recent = "1";
  if (v.generated) q.generated = "1";
  if (v.project) q.project = v.project;
  return q;
}

// A change of anything but the page starts again at its first page.
export function withFilter(v: LibraryView, change: Partial<Omit<LibraryView, "page">>): LibraryView {
  return { ...v, ...change, page: 1 };
}

export function pageCount(total: number, pageSize: number): number {
  return Math.max(1, Math.ceil(total / Math.max(1, pageSize)));
}

export function readAssetPage(v: LibraryView, signal: AbortSignal, pageSize = kPageSize): Promise<AssetPage> {
  return library.page(routeQueryOf(v, pageSize), signal);
}

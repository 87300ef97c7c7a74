import { useQuery } from "@tanstack/react-query";
import { library, type JsonObject } from "../../api";
import { keys } from "../../keys";

// The library's title of a generated result, read under the library's
// key: kept for the page's life (many nodes of a board show few assets),
// and read again by every write that refreshes the library (a result filed
// on a shot takes the shot's name there).
function titleOptions(assetId: string) {
  return {
    queryKey: keys.libraryAsset(assetId),
    queryFn: () => library.asset(assetId).then((a) => (typeof a.title === "string" ? a.title.trim() : "")),
    enabled: assetId !== "",
    staleTime: Infinity,
  };
}

// The names the library gives a delivered result until someone renames it:
// one for every picture, clip or sound, so no name of a node.
const kDeliveredTitles = new Set(["生成图片", "生成视频", "生成音频"]);

// A node that holds a generated result is named by its own title (the
// board's, its storyboard row's as "镜头 2 · 视频", an upscale's): the
// library's name of the result stands in only for a node that carries no
// more than its type's name (`fallback`), and only a name of the result's
// own, not the library's delivered one.
export function useResultTitle(raw: JsonObject, metadata: JsonObject, fallback: string): string {
  const own = typeof raw.title === "string" ? raw.title.trim() : "";
  const named = own !== "" && own !== fallback;
  const generated = !named && metadata.resultOrigin === "generated" && typeof metadata.assetId === "string" ? metadata.assetId.trim() : "";
  const read = useQuery(titleOptions(generated));
  const title = generated && !read.error ? (read.data ?? "") : "";
  return title && !kDeliveredTitles.has(title) ? title : own || fallback;
}

import { useEffect, useState } from "react";
import { library, type JsonObject } from "../../api";

// The library's titles of generated results, read once per asset for the
// nodes that show them.
const resultTitles = new Map<string, Promise<string>>();

function resultTitle(assetId: string): Promise<string> {
  let title = resultTitles.get(assetId);
  if (!title) {
    title = library
      .asset(assetId)
      .then((a) => (typeof a.title === "string" ? a.title.trim() : ""))
      .catch(() => {
        resultTitles.delete(assetId);
        return "";
      });
    resultTitles.set(assetId, title);
  }
  return title;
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
  const [read, setRead] = useState({ id: "", title: "" });
  useEffect(() => {
    if (!generated) return;
    let live = true;
    void resultTitle(generated).then((title) => live && setRead({ id: generated, title }));
    return () => {
      live = false;
    };
  }, [generated]);
  const library = generated && read.id === generated ? read.title : "";
  return library && !kDeliveredTitles.has(library) ? library : own || fallback;
}

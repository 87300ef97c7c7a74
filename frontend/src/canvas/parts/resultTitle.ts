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

// A node that holds a generated result is named by that result, not by
// the file it was first made from.
export function useResultTitle(raw: JsonObject, metadata: JsonObject, fallback: string): string {
  const own = typeof raw.title === "string" && raw.title ? raw.title : fallback;
  const generated = metadata.resultOrigin === "generated" && typeof metadata.assetId === "string" ? metadata.assetId.trim() : "";
  const [read, setRead] = useState({ id: "", title: "" });
  useEffect(() => {
    if (!generated) return;
    let live = true;
    void resultTitle(generated).then((title) => live && setRead({ id: generated, title }));
    return () => {
      live = false;
    };
  }, [generated]);
  return generated && read.id === generated && read.title ? read.title : own;
}

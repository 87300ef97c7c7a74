import { useRef, useState } from "react";
import { library, newId, type Asset, type JsonObject, type StoredResource } from "../api";
import { keys as readKeys } from "../keys";
import { useWrite } from "../serverData";

// "截取画面" and "分离音频" of a library video. Both run on this machine
// inside the request (up to a minute and a half); their files come back as
// stored resources, which become assets in the video's folder. A request
// carries one key, kept until it is answered, so a second click or a retry
// after a failed save gets the same files, and the assets are named by
// their resource, so saving them again makes no second copy.

function stemOf(title: string): string {
  const dot = title.lastIndexOf(".");
  return dot > 0 ? title.slice(0, dot) : title;
}

export function secondsText(ms: number): string {
  return `${Number((ms / 1000).toFixed(3))}秒`;
}

// "1.5, 3 4" and "1.5，3、4" alike; null when a part is not a time.
export function parseSeconds(text: string): number[] | null {
  const parts = text.split(/[\s,，、;；]+/).filter((p) => p !== "");
  if (parts.length === 0) return null;
  const out: number[] = [];
  for (const p of parts) {
    const n = Number(p);
    if (!Number.isFinite(n) || n < 0) return null;
    out.push(Math.round(n * 1000));
  }
  return out;
}

function derivedAsset(source: Asset, resource: StoredResource, kind: string, title: string): JsonObject {
  const data: JsonObject = {
    storageKey: `resource:${resource.id}`,
    bytes: resource.size,
    mimeType: resource.mimeType,
  };
  if (kind !== "audio" && resource.width && resource.height) {
    data.width = resource.width;
    data.height = resource.height;
  }
  if (kind !== "image" && resource.durationMs && resource.durationMs > 0) data.durationMs = resource.durationMs;
  return { id: `derived-${resource.id}`, folderId: source.folderId ?? "", kind, title, coverUrl: "", tags: [], data };
}

export function VideoDerive({ asset, resourceId }: { asset: Asset; resourceId: string }) {
  const [open, setOpen] = useState(false);
  const [times, setTimes] = useState("");
  const [label, setLabel] = useState("");
  const [status, setStatus] = useState("");
  const [typo, setTypo] = useState("");
  const write = useWrite();
  const busy = write.pending ? label : "";
  const error = typo || write.error;
  const keys = useRef(new Map<string, string>());
  // The key of a request stays until the request and its saves succeed.
  const keyFor = (what: string) => {
    let key = keys.current.get(what);
    if (!key) {
      key = `${what}-${newId()}`;
      keys.current.set(what, key);
    }
    return key;
  };
  // The saved files join the library: its lists read again.
  const run = (doing: string, what: string, work: (key: string) => Promise<string>) => {
    if (write.pending) return;
    setLabel(doing);
    setTypo("");
    setStatus("");
    return write.run(async () => {
      setStatus(await work(keyFor(what)));
      keys.current.delete(what);
    }, [readKeys.library]);
  };
  const stem = stemOf(asset.title);
  const frames = (request: { preset?: "first" | "last"; timesMs?: number[] }, what: string, label: string) =>
    run(label, what, async (key) => {
      const got = await library.extractFrames(resourceId, key, request);
      for (const f of got.frames) {
        const name = request.preset === "first" ? "首帧" : request.preset === "last" ? "尾帧" : secondsText(f.timeMs);
        await library.saveAsset(derivedAsset(asset, f.resource, "image", `${stem} ${name}.png`));
      }
      const failed = (got.failures ?? []).map((f) => `${secondsText(f.timeMs)}：${f.reason}`);
      return [`已截取 ${got.frames.length} 张画面，已加入素材库`, ...failed].join("；");
    });
  const fromTimes = () => {
    const list = parseSeconds(times);
    if (!list) {
      setTypo("请填写要截取的时间点（秒），如 0.5, 1.5");
      return;
    }
    void frames({ timesMs: list }, `frames-${list.join(",")}`, "截取");
  };
  const separate = () =>
    run("分离音频", "separate", async (key) => {
      const got = await library.separateAudio(resourceId, key);
      const audioExt = got.audio.mimeType === "audio/wav" ? "wav" : "mp3";
      await library.saveAsset(derivedAsset(asset, got.audio, "audio", `${stem} 音频.${audioExt}`));
      await library.saveAsset(derivedAsset(asset, got.mutedVideo, "video", `${stem} 无声.mp4`));
      return "已分离出音频和无声视频，已加入素材库";
    });
  return (
    <div className="zx-asset-actions" data-testid="video-derive">
      <button className="zx-button small" aria-expanded={open} onClick={() => setOpen(!open)}>
        截取画面
      </button>
      <button className="zx-button small" disabled={busy !== ""} onClick={() => void separate()}>
        分离音频
      </button>
      {open && (
        <div className="zx-asset-actions" role="group" aria-label="截取画面">
          <button className="zx-button small" disabled={busy !== ""} onClick={() => void frames({ preset: "first" }, "first", "首帧")}>
            首帧
          </button>
          <button className="zx-button small" disabled={busy !== ""} onClick={() => void frames({ preset: "last" }, "last", "尾帧")}>
            尾帧
          </button>
          <input
            className="small"
            aria-label="时间点（秒）"
            placeholder="时间点（秒），如 0.5, 1.5"
            value={times}
            onChange={(e) => setTimes(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && fromTimes()}
          />
          <button className="zx-button small" disabled={busy !== ""} onClick={fromTimes}>
            截取
          </button>
        </div>
      )}
      {busy && (
        <span className="zx-muted" role="status">
          正在本机处理（{busy}）…
        </span>
      )}
      {!busy && status && (
        <span className="zx-muted" role="status" data-testid="derive-status">
          {status}
        </span>
      )}
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

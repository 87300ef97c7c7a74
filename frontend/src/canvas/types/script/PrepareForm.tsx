import { useState } from "react";
import type { Schemas } from "../../../api";
import type { ModelChoice } from "../../generation";
import { storedModelKey } from "../../formStart";

// The models and the sound choice (the draft keeps parameters as text)
// picked once for every chosen row; the
// preparation makes each row's first-frame image node and video node,
// lays them out and wires them, and sends nothing to a provider.
export function PrepareForm({
  count,
  choices,
  busy,
  onPrepare,
  onCancel,
}: {
  count: number;
  choices: ModelChoice[] | null;
  busy: boolean;
  onPrepare: (image: Schemas["StoryboardImageChoice"], video: Schemas["StoryboardVideoChoice"]) => void;
  onCancel: () => void;
}) {
  const images = (choices ?? []).filter((c) => c.kind === "image");
  const videos = (choices ?? []).filter((c) => c.kind === "video");
  const [image, setImage] = useState("");
  const [video, setVideo] = useState("");
  const [audio, setAudio] = useState(false);
  const imageChoice = images.find((c) => c.key === image) ?? images[0];
  const videoChoice = videos.find((c) => c.key === video) ?? videos[0];
  return (
    <form
      className="zx-script-prepare nodrag"
      aria-label="准备镜头"
      onSubmit={(e) => {
        e.preventDefault();
        if (!imageChoice || !videoChoice) return;
        // On the channel picked, not whichever first serves a model of that name.
        onPrepare({ model: storedModelKey(imageChoice) }, { model: storedModelKey(videoChoice), generateAudio: audio ? "true" : "false" });
      }}
    >
      <div>
        为所选 {count} 个镜头各建一个首帧图片节点和一个视频节点，连到对应的分镜行；不会开始生成。
      </div>
      {choices === null ? (
        <div className="zx-muted">正在读取模型…</div>
      ) : (
        <>
          <label className="zx-field">
            首帧图片模型
            <select value={imageChoice?.key ?? ""} onChange={(e) => setImage(e.target.value)}>
              {images.length === 0 && <option value="">没有可用的图片模型</option>}
              {images.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          <label className="zx-field">
            视频模型
            <select value={videoChoice?.key ?? ""} onChange={(e) => setVideo(e.target.value)}>
              {videos.length === 0 && <option value="">没有可用的视频模型</option>}
              {videos.map((c) => (
                <option key={c.key} value={c.key}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
          <label className="zx-field zx-field-toggle">
            视频生成声音
            <input type="checkbox" checked={audio} onChange={(e) => setAudio(e.target.checked)} />
          </label>
        </>
      )}
      <div className="zx-script-bar">
        <button className="zx-button small primary" type="submit" disabled={busy || !imageChoice || !videoChoice}>
          创建首帧与视频节点
        </button>
        <button className="zx-button small" type="button" onClick={onCancel}>
          取消
        </button>
      </div>
    </form>
  );
}

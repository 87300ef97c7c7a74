import { useState } from "react";
import type { Schemas } from "../../../api";
import { dramaApi } from "../../../drama/dramaApi";
import { preferenceOf, type TemplatePreference } from "../../../drama/promptRender";
import { projectStyleText } from "../../../drama/projectStyle";
import { useProjectStyle } from "../../../drama/useProjectStyle";
import { keys } from "../../../keys";
import { useServerData } from "../../../serverData";
import type { ModelChoice } from "../../generation";
import { storedModelKey } from "../../formStart";

// How the chosen rows' prompts are made: the project's look they share
// (项目视觉, the project's style to begin with) and the video template as
// it stands in the settings now.
export interface ShotPromptSource {
  visual: string;
  video: TemplatePreference | null;
}

// The models and the sound choice (the draft keeps parameters as text)
// picked once for every chosen row, with the look the shots share; the
// preparation makes each row's first-frame image node and video node,
// lays them out and wires them, and sends nothing to a provider.
export function PrepareForm({
  count,
  choices,
  projectId,
  busy,
  onPrepare,
  onCancel,
}: {
  count: number;
  choices: ModelChoice[] | null;
  // The canvas's project ("" for none), whose style the look starts from.
  projectId: string;
  busy: boolean;
  onPrepare: (image: Schemas["StoryboardImageChoice"], video: Schemas["StoryboardVideoChoice"], prompts: ShotPromptSource) => void;
  onCancel: () => void;
}) {
  const images = (choices ?? []).filter((c) => c.kind === "image");
  const videos = (choices ?? []).filter((c) => c.kind === "video");
  const [image, setImage] = useState("");
  const [video, setVideo] = useState("");
  const [audio, setAudio] = useState(false);
  // The settings page's own rows: a customisation saved there is what the
  // clips are rendered with.
  const { data: templates, error: templatesError } = useServerData(keys.settings("prompt-templates"), () => dramaApi.promptPreferences());
  const { style, ready: styleReady } = useProjectStyle(projectId);
  const [visual, setVisual] = useState<string | null>(null);
  const look = visual ?? projectStyleText(style?.styleProfileJson);
  const imageChoice = images.find((c) => c.key === image) ?? images[0];
  const videoChoice = videos.find((c) => c.key === video) ?? videos[0];
  return (
    <form
      className="zx-script-prepare nodrag"
      aria-label="准备镜头"
      onSubmit={(e) => {
        e.preventDefault();
        if (!imageChoice || !videoChoice || !templates) return;
        // On the channel picked, not whichever first serves a model of that name.
        onPrepare(
          { model: storedModelKey(imageChoice) },
          { model: storedModelKey(videoChoice), generateAudio: audio ? "true" : "false" },
          { visual: look.trim(), video: preferenceOf(templates, "storyboard_video") },
        );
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
          <label className="zx-field">
            项目视觉
            <textarea
              rows={2}
              value={look}
              placeholder="镜头共同的画风与媒介，例如：二维手绘动画，冷色雨夜"
              onChange={(e) => setVisual(e.target.value)}
            />
          </label>
          <div className="zx-muted">首帧按「分镜首帧」模板生成，视频提示词按「分镜视频」模板和设置里的个人要求写入分镜。</div>
        </>
      )}
      {templatesError && !templates && (
        <div className="zx-error" role="alert">
          {templatesError}
        </div>
      )}
      <div className="zx-script-bar">
        <button className="zx-button small primary" type="submit" disabled={busy || !imageChoice || !videoChoice || !templates || !styleReady}>
          创建首帧与视频节点
        </button>
        <button className="zx-button small" type="button" onClick={onCancel}>
          取消
        </button>
      </div>
    </form>
  );
}

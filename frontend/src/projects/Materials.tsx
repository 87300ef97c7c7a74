import type { ProjectDetail, VoiceProfile } from "./projectApi";

// output of a shot under that shot's name.
const kMediaWords: Record<string, string> = { image: "图片", video: "视频", audio: "音频", text: "文本" };

export function Materials({ detail }: { detail: ProjectDetail }) {
  const materials = detail.assets.filter((a) => a.category !== "character");
  const shots = new Map(detail.shots.map((s) => [s.id, s]));
  return (
    <section className="zx-project-section" aria-label="项目素材">
      <h2>项目素材</h2>
      {materials.length === 0 && <p className="zx-muted">还没有素材</p>}
      <ul className="zx-canvas-list">
        {materials.map((a) => {
          const shot = a.shotId ? shots.get(a.shotId) : undefined;
          return (
            <li key={a.id} className="zx-card zx-project-asset" data-asset-id={a.id} data-shot-id={a.shotId ?? ""}>
              <strong data-testid="asset-title">{a.title}</strong>
              <span className="zx-muted">{kMediaWords[a.mediaType] ?? a.mediaType}</span>
              {a.shotId && (
                <span className="zx-muted" data-testid="asset-shot">
                  镜头：{shot ? shot.title : "已删除的镜头"}
                </span>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function Voices({ voices }: { voices: VoiceProfile[] }) {
  return (
    <section className="zx-project-section" aria-label="声音库">
      <h2>声音库</h2>
      <ul className="zx-voice-list">
        {voices.map((v) => (
          <li key={v.id} className="zx-card">
            <strong>{v.name}</strong>
            <span className="zx-muted">{v.provider === "user_upload" ? "上传样本" : "内置声音"}</span>
            <span className="zx-muted">{v.language}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

import { keys } from "../keys";
import { useServerData } from "../serverData";
import { projects, type OverviewMetrics } from "./projectApi";

// The project's workbench overview: how far its chapters, shots and media
// have come, as the overview route counts them.

const kMetrics: [keyof OverviewMetrics, string][] = [
  ["unitCount", "章节"],
  ["completedUnitCount", "已完成章节"],
  ["totalWordCount", "总字数"],
  ["unitsWithoutText", "无正文章节"],
  ["unitsWithoutShots", "无分镜章节"],
  ["shotCount", "镜头"],
  ["zadavuCount", "画布"],
  ["assetCount", "素材"],
  ["pendingCandidateCount", "待确认资产"],
  ["readyStoryboardCount", "已就绪分镜"],
  ["readyPrevizCount", "已就绪预演"],
  ["readyVideoCount", "已就绪视频"],
  ["renderSucceededCount", "成片渲染"],
  ["staleArtifactCount", "已过期产出"],
];

export function Overview({ id }: { id: string }) {
  const { data, error } = useServerData([...keys.project(id), "overview"], () => projects.overview(id));
  return (
    <section className="zx-project-section" aria-label="项目概览">
      <h2>概览</h2>
      {error && <p className="zx-error">{error}</p>}
      {data && (
        <dl className="zx-overview">
          {kMetrics.map(([key, label]) => (
            <div key={key} data-metric={key}>
              <dt>{label}</dt>
              <dd>{data.metrics[key] ?? 0}</dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}

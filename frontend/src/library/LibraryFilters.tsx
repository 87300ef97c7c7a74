import type { LibraryView, AssetPage } from "./assetPage";
import { withFilter, kMediaKinds } from "./assetPage";
import { KindChoice, SearchBox } from "./pageParts";

// The library page's search and filters, each with the route's count of
// the whole library beside it: kinds, favourites, the last 30 days,
// generated media and the project keys.
export function LibraryFilters({ view, page, onView }: { view: LibraryView; page: AssetPage | null; onView: (v: LibraryView) => void }) {
  const set = (change: Partial<Omit<LibraryView, "page">>) => onView(withFilter(view, change));
  const toggle = (key: "favorite" | "recent" | "generated", word: string, count: number | undefined) => (
    <button className="zx-chip" aria-pressed={view[key]} data-filter={key} onClick={() => set({ [key]: !view[key] })}>
      {word}
      <span className="zx-chip-count" data-testid="count">
        {count ?? 0}
      </span>
    </button>
  );
  const projects = Object.entries(page?.projectCounts ?? {}).sort(([a], [b]) => a.localeCompare(b, "zh-CN"));
  // A key the address names stays a choice while the counts no longer hold it.
  if (view.project && !projects.some(([k]) => k === view.project)) projects.push([view.project, 0]);
  const filtered = view.q !== "" || view.kind !== "" || view.favorite || view.recent || view.generated || view.project !== "";
  return (
    <div className="zx-library-filters">
      <SearchBox value={view.q} onSearch={(q) => set({ q })} />
      {/* The counts are the library's whole, whatever folder or search is shown. */}
      <span className="zx-muted zx-count-scope" data-testid="count-scope">
        数量按整个素材库统计
      </span>
      <KindChoice kinds={kMediaKinds} others counts={page?.kindCounts} value={view.kind} onChange={(kind) => set({ kind })} />
      <span className="zx-chips" role="group" aria-label="筛选">
        {toggle("favorite", "收藏", page?.favoriteTotal)}
        {toggle("recent", "最近 30 天", page?.recentTotal)}
        {toggle("generated", "生成的", page?.generatedTotal)}
      </span>
      <select className="zx-filter-select" aria-label="按项目" value={view.project} onChange={(e) => set({ project: e.target.value })}>
        <option value="">全部项目</option>
        {projects.map(([key, n]) => (
          <option key={key} value={key} data-count={n}>
            {key}（{n}）
          </option>
        ))}
      </select>
      {filtered && (
        <button className="zx-button small" onClick={() => onView({ ...view, q: "", kind: "", favorite: false, recent: false, generated: false, project: "", page: 1 })}>
          清除筛选
        </button>
      )}
    </div>
  );
}

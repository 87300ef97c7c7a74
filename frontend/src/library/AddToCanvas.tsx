import { useState } from "react";
import { canvases, type Asset } from "../api";
import { handOver } from "../canvasHandoff";
import { keys } from "../keys";
import { useRouter } from "../router";
import { useServerData } from "../serverData";

// "添加到画布": the canvas is chosen from the list, then opened with the
// asset handed over; its editor adds the node where the user sees it.
export function AddToCanvas({ asset }: { asset: Asset }) {
  const { navigate } = useRouter();
  const [asked, setAsked] = useState(false);
  const { data: list, error } = useServerData(keys.canvasList, (signal) => canvases.list(signal), { enabled: asked });
  return (
    <div className="zx-asset-actions">
      {list === null ? (
        <button className="zx-button small" onClick={() => setAsked(true)}>
          添加到画布
        </button>
      ) : list.length === 0 ? (
        <span className="zx-muted">还没有画布，请先在“画布”中新建</span>
      ) : (
        <select
          className="small"
          aria-label="添加到画布"
          autoFocus
          value=""
          onChange={(e) => {
            if (!e.target.value) return;
            handOver(e.target.value, asset);
            navigate(`/canvas/${encodeURIComponent(e.target.value)}`);
          }}
        >
          <option value="">选择画布…</option>
          {list.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title || "未命名画布"}
            </option>
          ))}
        </select>
      )}
      {error && (
        <span className="zx-error" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

import { library, resourceFileUrl, resourceIdOf, type Asset } from "../../api";
import { keys } from "../../keys";
import { useServerData } from "../../serverData";

// "从素材库添加": the library's pictures, one picked becomes an image node.
export function ImagePicker({ onPick, onClose }: { onPick: (a: Asset) => void; onClose: () => void }) {
  const { data: assets, error } = useServerData<Asset[]>([...keys.library, "images-to-pick"], (signal) =>
    library.assets({ kind: "image" }, signal),
  );
  return (
    <div className="zx-picker" role="dialog" aria-label="选择图片素材">
      <div className="zx-toolbar">
        <strong>选择图片素材</strong>
        <button className="zx-button" onClick={onClose}>
          关闭
        </button>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {assets !== null && assets.length === 0 && <p className="zx-muted">素材库中还没有图片；可以从“添加节点”新建空的图片节点，再在节点中生成</p>}
      <div className="zx-picker-grid">
        {(assets ?? []).map((a) => {
          const rid = resourceIdOf(a.data?.storageKey ?? a.data?.dataUrl);
          return (
            <button key={a.id} className="zx-picker-item" onClick={() => onPick(a)} disabled={!rid}>
              {rid && <img src={resourceFileUrl(rid)} alt="" />}
              <span>{a.title}</span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

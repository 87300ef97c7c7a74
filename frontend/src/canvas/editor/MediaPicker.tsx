import type { Asset } from "../../api";
import { AssetPicker, assetResourceId } from "../../library/AssetPicker";
import { kMediaKinds } from "../../library/assetPage";

// "从素材库添加": the library's pictures, videos and sounds, searched and
// paged; the one picked becomes a node of its kind.
export function MediaPicker({ onPick, onClose }: { onPick: (a: Asset) => void; onClose: () => void }) {
  return (
    <div className="zx-picker" role="dialog" aria-label="选择素材">
      <div className="zx-toolbar">
        <strong>从素材库添加</strong>
        <span className="zx-spacer" />
        <button className="zx-button" onClick={onClose}>
          关闭
        </button>
      </div>
      <AssetPicker
        label="素材库"
        kinds={kMediaKinds}
        refusal={(a) => (assetResourceId(a) ? "" : "这个素材没有可用的文件")}
        onPick={onPick}
      />
    </div>
  );
}

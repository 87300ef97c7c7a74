// The one library picker: a search, the kinds it offers with the route's
// counts and the library page by page, so nothing past the first page is
// out of reach. "从素材库添加", the timeline's shelf and every choice of a
// library file (a character's picture, a workflow's input) are made of it.
import { useState, type ReactNode } from "react";
import { resourceFileUrl, resourceIdOf, type Asset } from "../api";
import { kFirstView, withFilter, type LibraryView } from "./assetPage";
import { posterUrl } from "./MediaPreview";
import { KindChoice, Pager, SearchBox, kindWord, useAssetPage } from "./pageParts";
import "./library.css";

// The stored file an asset shows, or null for one without.
export function assetResourceId(a: Asset): string | null {
  return resourceIdOf(a.data?.storageKey ?? a.data?.dataUrl ?? a.data?.url);
}

function Thumb({ asset }: { asset: Asset }) {
  const rid = assetResourceId(asset);
  if (rid && asset.kind === "image") return <img src={resourceFileUrl(rid)} alt="" loading="lazy" draggable={false} />;
  if (rid && asset.kind === "video") return <img src={posterUrl(rid)} alt="" loading="lazy" draggable={false} />;
  return (
    <span className="zx-picker-kind" aria-hidden="true">
      {asset.kind === "audio" ? "♪" : kindWord(asset.kind)}
    </span>
  );
}

export function AssetPicker({
  label,
  kinds,
  onPick,
  refusal = () => "",
  item,
  pageSize = 24,
  strip = false,
}: {
  label: string;
  // The kinds offered; one kind is the only one listed.
  kinds: string[];
  onPick: (a: Asset) => void;
  // Why an asset cannot be picked here, "" when it can.
  refusal?: (a: Asset) => string;
  // How a listed asset is drawn instead of the picker's button.
  item?: (a: Asset) => ReactNode;
  pageSize?: number;
  // One row that scrolls sideways (the timeline's shelf) instead of a grid.
  strip?: boolean;
}) {
  const [view, setView] = useState<LibraryView>({ ...kFirstView, kind: kinds.length === 1 ? kinds[0] : "" });
  const read = useAssetPage(view, pageSize);
  const page = read.data;
  const assets = page?.assets ?? [];
  return (
    <div className={"zx-asset-picker" + (strip ? " strip" : "")} role="group" aria-label={label}>
      <div className="zx-toolbar zx-picker-bar">
        <SearchBox value={view.q} onSearch={(q) => setView((v) => withFilter(v, { q }))} />
        {kinds.length > 1 && (
          <KindChoice kinds={kinds} counts={page?.kindCounts} value={view.kind} onChange={(kind) => setView((v) => withFilter(v, { kind }))} />
        )}
      </div>
      {read.error && (
        <p className="zx-error" role="alert">
          {read.error}
        </p>
      )}
      {page && assets.length === 0 && (
        <p className="zx-muted">{view.q.trim() ? `没有找到“${view.q.trim()}”` : kinds.length === 1 ? `素材库中还没有${kindWord(kinds[0])}` : "素材库中还没有素材"}</p>
      )}
      <div className={strip ? "zx-picker-strip" : "zx-picker-grid"} role={item ? "list" : undefined}>
        {assets.map((a) => {
          if (item) return item(a);
          const no = kinds.includes(a.kind) ? refusal(a) : `这里不能使用${kindWord(a.kind)}`;
          return (
            <button
              key={a.id}
              className="zx-picker-item"
              aria-label={a.title}
              data-asset-id={a.id}
              disabled={no !== ""}
              title={no || a.title}
              onClick={() => onPick(a)}
            >
              <Thumb asset={a} />
              <span className="zx-picker-title">{a.title}</span>
              <span className="zx-muted zx-picker-word">{kindWord(a.kind)}</span>
            </button>
          );
        })}
      </div>
      <Pager page={page} busy={read.fetching && !read.loading} onPage={(p) => setView((v) => ({ ...v, page: p }))} />
    </div>
  );
}

// A library file chosen for a form: the choice's title on a button that
// opens the picker in a dialog.
export interface ChosenAsset {
  assetId: string;
  resourceId: string;
  title: string;
}

export function AssetChoice({
  label,
  kind,
  chosen,
  onChoose,
  placeholder,
  disabled = false,
  clearLabel,
}: {
  // The button's name (a form field's label).
  label: string;
  kind: string;
  chosen: ChosenAsset | null;
  onChoose: (c: ChosenAsset | null) => void;
  placeholder: string;
  disabled?: boolean;
  // Offered to go back to no choice, when given.
  clearLabel?: string;
}) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button className="zx-button small zx-asset-choice" aria-label={label} title={chosen?.title ?? placeholder} disabled={disabled} onClick={() => setOpen(true)}>
        {chosen?.title ?? placeholder}
      </button>
      {open && (
        <div className="zx-dialog-backdrop" onClick={() => setOpen(false)}>
          <div className="zx-dialog zx-picker-dialog" role="dialog" aria-label={placeholder} onClick={(e) => e.stopPropagation()}>
            <div className="zx-toolbar">
              <strong>{placeholder}</strong>
              <span className="zx-spacer" />
              {clearLabel && chosen && (
                <button
                  className="zx-button small"
                  onClick={() => {
                    onChoose(null);
                    setOpen(false);
                  }}
                >
                  {clearLabel}
                </button>
              )}
              <button className="zx-button small" autoFocus onClick={() => setOpen(false)}>
                关闭
              </button>
            </div>
            <AssetPicker
              label={placeholder}
              kinds={[kind]}
              refusal={(a) => (assetResourceId(a) ? "" : "这个素材没有可用的文件")}
              onPick={(a) => {
                onChoose({ assetId: a.id, resourceId: assetResourceId(a) ?? "", title: a.title });
                setOpen(false);
              }}
            />
          </div>
        </div>
      )}
    </>
  );
}

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { PaletteEntry } from "../types";

// The palette of node types, grouped as a film-maker looks for them: the
// toolbar's "添加节点" opens it under the button, a right press on the
// empty board opens the same at the pointer ("画布菜单"), where the node
// is then placed. A press outside it or Escape closes it.
const kGroups: { group: PaletteEntry["group"]; words: string }[] = [
  { group: "media", words: "媒体" },
  { group: "story", words: "文字与分镜" },
  { group: "processing", words: "处理" },
  { group: "arranging", words: "编排" },
  { group: "plugin", words: "插件" },
];

// The margin the palette keeps from the window's edges.
const kEdge = 8;

export function NodePalette({
  label,
  at,
  entries,
  onPick,
  onLibrary,
  onClose,
}: {
  label: string;
  at: { x: number; y: number };
  entries: PaletteEntry[];
  onPick: (type: string) => void;
  // "从素材库添加": a library picture, video or sound as a node.
  onLibrary: () => void;
  onClose: () => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState(at);
  // Kept inside the window: a press near its right or bottom edge opens
  // the palette to the left or above.
  useLayoutEffect(() => {
    const box = menu.current?.getBoundingClientRect();
    if (!box) return;
    setPlace({
      x: Math.max(kEdge, Math.min(at.x, window.innerWidth - box.width - kEdge)),
      y: Math.max(kEdge, Math.min(at.y, window.innerHeight - box.height - kEdge)),
    });
  }, [at]);
  // The editor draws the palette again at every change of the board: the
  // first item takes the focus once, as the palette opens.
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        close.current();
        return;
      }
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
      if (items.length === 0) return;
      e.preventDefault();
      const now = items.indexOf(document.activeElement as HTMLElement);
      const next = e.key === "ArrowDown" ? (now + 1) % items.length : (now - 1 + items.length) % items.length;
      items[next].focus();
    };
    // The button that opens it toggles it itself.
    const onPress = (e: PointerEvent) => {
      const t = e.target as Element | null;
      if (t && !menu.current?.contains(t) && !t.closest("[data-palette-opener]")) close.current();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPress, true);
    };
  }, []);
  return (
    <div ref={menu} className="zx-menu zx-palette" role="menu" aria-label={label} style={{ left: place.x, top: place.y }}>
      {kGroups.map(({ group, words }) => {
        const items = entries.filter((e) => e.group === group);
        if (items.length === 0 && group !== "media") return null;
        return (
          <div key={group} role="group" aria-label={words} className="zx-palette-group">
            <div className="zx-palette-heading" aria-hidden="true">
              {words}
            </div>
            {items.map((e) => (
              <button key={e.type} role="menuitem" className="zx-menu-item" data-node-type={e.type} onClick={() => onPick(e.type)}>
                {e.label}
              </button>
            ))}
            {group === "media" && (
              <button role="menuitem" className="zx-menu-item" onClick={onLibrary}>
                从素材库添加
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

import { useEffect } from "react";

// The board's menu (a right press on the empty board): "添加" each
// creatable type, the node placed where the menu was opened.
export function AddNodeMenu({
  at,
  entries,
  onPick,
  onClose,
}: {
  at: { x: number; y: number };
  entries: { type: string; label: string }[];
  onPick: (type: string) => void;
  onClose: () => void;
}) {
  useEffect(() => {
    const close = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", close);
    return () => window.removeEventListener("keydown", close);
  }, [onClose]);
  return (
    <div className="zx-menu" role="menu" aria-label="画布菜单" style={{ left: at.x, top: at.y }}>
      {entries.map((e) => (
        <button key={e.type} role="menuitem" className="zx-menu-item" onClick={() => onPick(e.type)}>
          添加{e.label}
        </button>
      ))}
    </div>
  );
}

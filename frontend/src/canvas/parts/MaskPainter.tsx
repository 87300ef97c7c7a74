// A mask painted over a node's picture for a local repaint: the user
// brushes the region to change, and "使用蒙版" stores the mask as a
// picture of the source's own size, opaque where the picture stays and
// fully transparent where it is painted (the repaint's convention), as a
// workspace resource the task then names.
import { useRef, useState, type PointerEvent } from "react";
import { errorText, resourceFileUrl } from "../../api";
import { uploadResource } from "../../upload";

const kBrush = 0.06;

export function maskFromStrokes(strokes: HTMLCanvasElement, width: number, height: number): HTMLCanvasElement {
  const mask = document.createElement("canvas");
  mask.width = width;
  mask.height = height;
  const g = mask.getContext("2d")!;
  g.fillStyle = "#000";
  g.fillRect(0, 0, width, height);
  // Painted pixels become transparent: the region to repaint.
  g.globalCompositeOperation = "destination-out";
  g.drawImage(strokes, 0, 0, width, height);
  // A partly painted pixel is repainted in full: the brush's soft edge is
  // the browser's smoothing, not the user's choice.
  const px = g.getImageData(0, 0, width, height);
  for (let i = 3; i < px.data.length; i += 4) if (px.data[i] < 255) px.data[i] = 0;
  g.globalCompositeOperation = "source-over";
  g.putImageData(px, 0, 0);
  return mask;
}

export function MaskPainter({ resourceId, label, value, onChange }: { resourceId: string; label: string; value: string; onChange: (v: string) => void }) {
  const picture = useRef<HTMLImageElement>(null);
  const strokes = useRef<HTMLCanvasElement>(null);
  const drawing = useRef(false);
  const [open, setOpen] = useState(false);
  const [painted, setPainted] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const paint = (e: PointerEvent<HTMLCanvasElement>) => {
    const c = strokes.current;
    if (!c) return;
    const box = c.getBoundingClientRect();
    const g = c.getContext("2d")!;
    const r = Math.max(4, Math.round(c.width * kBrush));
    g.fillStyle = "rgba(255, 64, 64, 1)";
    g.beginPath();
    g.arc(((e.clientX - box.left) / box.width) * c.width, ((e.clientY - box.top) / box.height) * c.height, r, 0, Math.PI * 2);
    g.fill();
    setPainted(true);
    // A mask already stored no longer matches what is painted.
    if (value) onChange("");
  };
  const fit = () => {
    const img = picture.current;
    const c = strokes.current;
    if (!img || !c) return;
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
  };
  const clear = () => {
    const c = strokes.current;
    c?.getContext("2d")?.clearRect(0, 0, c.width, c.height);
    setPainted(false);
    onChange("");
  };
  const use = async () => {
    const img = picture.current;
    const c = strokes.current;
    if (!img || !c) return;
    setBusy(true);
    setError("");
    try {
      const mask = maskFromStrokes(c, img.naturalWidth, img.naturalHeight);
      const blob = await new Promise<Blob>((resolve, reject) => mask.toBlob((b) => (b ? resolve(b) : reject(new Error("蒙版无法保存"))), "image/png"));
      const file = new File([blob], "mask.png", { type: "image/png" });
      const stored = await uploadResource(file, "image", { width: mask.width, height: mask.height, durationMs: 0 });
      onChange(`resource:${stored.id}`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (!open) {
    return (
      <div className="zx-field">
        <span>{label}</span>
        <button className="zx-button" type="button" onClick={() => setOpen(true)}>
          涂抹重绘区域
        </button>
      </div>
    );
  }
  return (
    <div className="zx-field zx-mask" role="group" aria-label={label}>
      <span>{label}：在图片上涂抹要重绘的区域</span>
      <div className="zx-mask-board">
        <img ref={picture} src={resourceFileUrl(resourceId)} alt="" draggable={false} onLoad={fit} />
        <canvas
          ref={strokes}
          aria-label="蒙版画布"
          onPointerDown={(e) => {
            drawing.current = true;
            e.currentTarget.setPointerCapture(e.pointerId);
            paint(e);
          }}
          onPointerMove={(e) => drawing.current && paint(e)}
          onPointerUp={() => (drawing.current = false)}
        />
      </div>
      <div className="zx-mask-actions">
        <button className="zx-button" type="button" disabled={!painted || busy} onClick={() => void use()}>
          使用蒙版
        </button>
        <button className="zx-button" type="button" disabled={busy} onClick={clear}>
          清除
        </button>
      </div>
      {value && !busy && (
        <p className="zx-muted" data-testid="mask-ready">
          蒙版已就绪：生成时只重绘涂抹的区域
        </p>
      )}
      {painted && !value && !busy && <p className="zx-muted">涂抹完成后按“使用蒙版”</p>}
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

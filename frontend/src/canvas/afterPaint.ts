// Runs `fn` once the frame being prepared has been painted: a task queued
// from the next animation frame runs after that frame's paint. A page that
// is not shown gets no frames, so there it runs in a task of its own, as
// it does when the page is hidden before the frame came. Returns a cancel.
export function afterPaint(fn: () => void): () => void {
  let done = false;
  let task: ReturnType<typeof setTimeout> | undefined;
  let frame: number | undefined;
  const run = () => {
    if (done) return;
    done = true;
    document.removeEventListener("visibilitychange", onHidden);
    fn();
  };
  const later = () => {
    if (task === undefined) task = setTimeout(run, 0);
  };
  function onHidden() {
    if (document.visibilityState === "hidden") later();
  }
  if (document.visibilityState === "hidden") later();
  else {
    frame = requestAnimationFrame(later);
    document.addEventListener("visibilitychange", onHidden);
  }
  return () => {
    done = true;
    document.removeEventListener("visibilitychange", onHidden);
    if (frame !== undefined) cancelAnimationFrame(frame);
    if (task !== undefined) clearTimeout(task);
  };
}

// The sound of an audio clip drawn along it (wavesurfer.js), the part of
// the medium the clip shows at the timeline's scale. A medium is decoded
// once in the page; every clip of it after that draws from its peaks.
import { memo, useEffect, useRef } from "react";
import WaveSurfer from "wavesurfer.js";
import { resourceFileUrl } from "../api";

const kPeaks = 2000;
const decoded = new Map<string, { peaks: number[][]; duration: number }>();

export const Waveform = memo(function Waveform({
  resourceId,
  sourceStartMs,
  sourceDurationMs,
  pxPerSec,
}: {
  resourceId: string;
  sourceStartMs: number;
  sourceDurationMs: number;
  pxPerSec: number;
}) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!host.current) return;
    const known = decoded.get(resourceId);
    const ws = WaveSurfer.create({
      container: host.current,
      height: "auto",
      waveColor: "rgba(255, 255, 255, 0.4)",
      progressColor: "rgba(255, 255, 255, 0.4)",
      cursorWidth: 0,
      interact: false,
      normalize: true,
      hideScrollbar: true,
      url: resourceFileUrl(resourceId),
      peaks: known?.peaks,
      duration: known?.duration,
    });
    if (!known) {
      ws.on("ready", (duration) => {
        decoded.set(resourceId, { peaks: ws.exportPeaks({ maxLength: kPeaks }), duration });
      });
    }
    ws.on("error", () => {
      // No waveform for a medium the page cannot decode; the clip stays.
    });
    return () => ws.destroy();
  }, [resourceId]);
  return (
    <div
      ref={host}
      className="zx-tl-wave"
      aria-hidden="true"
      style={{ left: -(sourceStartMs / 1000) * pxPerSec, width: (sourceDurationMs / 1000) * pxPerSec }}
    />
  );
});

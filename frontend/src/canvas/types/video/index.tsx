import { memo } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { resourceIdOf, type JsonObject } from "../../../api";
import type { FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { MediaResult } from "../../parts/MediaResult";
import { useResultTitle } from "../../parts/resultTitle";
import { ResultHistory } from "../../parts/ResultHistory";
import { TaskLine } from "../../parts/TaskLine";
import { joinedPrompt } from "../../references";
import { mediaLook, metadataOf, type FormState, type NodeModule } from "../module";
import { countsOf, operationOf, referenceRoles, videoFields, videoRefusals, videoSection } from "./capability";

export function durationOfMetadata(metadata: JsonObject): number {
  for (const key of ["durationSeconds", "duration"]) {
    const v = metadata[key];
    if (typeof v === "number" && v > 0) return v;
  }
  const ms = metadata.durationMs;
  return typeof ms === "number" && ms > 0 ? ms / 1000 : 0;
}

function VideoNode({ id, data }: NodeProps<FlowNode>) {
  const metadata = metadataOf(data.raw);
  const rid = resourceIdOf(metadata.storageKey ?? data.raw.storageKey);
  const title = useResultTitle(data.raw, metadata, "视频");
  return (
    <div className="zx-node zx-node-video" data-node-type="video">
      <Handle type="target" position={Position.Left} id="in" />
      <div className="zx-node-title">{title}</div>
      {rid ? (
        <MediaResult nodeId={id} resourceId={rid} kind="video" durationSeconds={durationOfMetadata(metadata)} />
      ) : (
        <div className="zx-muted zx-media-empty">无视频</div>
      )}
      <ResultHistory nodeId={id} metadata={metadata} historyKey="mediaHistory" />
      <TaskLine nodeId={id} status={metadata.status} />
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

const kEmpty = guessedLook(160, 67, ["target", "source"]);
const kClip = guessedLook(258, 174, ["target", "source"]);

// A picture goes with the id of the node it comes from: the program tells
// the start and end frames (`videoStartFrameNodeId`) from the other
// pictures by it, and a first frame sent as a mere reference picture is
// refused by a vendor that takes only frames (Novita) or drawn from as a
// likeness (MiniMax).
function media(state: FormState, type: "image" | "video" | "audio"): JsonObject[] {
  return state.references
    .filter((r) => r.storageKey && (type === "image" ? r.type !== "video" && r.type !== "audio" : r.type === type))
    .map((r): JsonObject => (type === "image" ? { id: r.nodeId, storageKey: r.storageKey } : { storageKey: r.storageKey }));
}

function bool(v: unknown): string {
  return v === true ? "true" : "false";
}

// A video node: its clip, played in the node; its form offers what the
// chosen model's video capability allows, its mode follows the joined
// references, and their order is the strip's.
export const videoModule: NodeModule = {
  view: memo(VideoNode),
  look: mediaLook(kClip, kEmpty, "mediaHistory"),
  creatable: { label: "视频", group: "media", width: 720, height: 405, metadata: { content: "", prompt: "", composerContent: "", status: "idle" }, drawn: { width: 160, height: 67 }, filled: { width: 258, height: 174 } },
  generation: {
    startsFromDraft: true,
    filesHistory: "mediaHistory",
    kind: "video",
    heading: "生成视频",
    fields: (choice) => videoFields(choice.capability),
    roles: (state) => {
      const video = videoSection(state.choice.capability);
      return referenceRoles(video ? operationOf(video, state.values, state.references) : "", state.references);
    },
    refusals: videoRefusals,
    request: (state, prompt) => {
      const { values, choice } = state;
      const offered = new Set(videoFields(choice.capability).map((f) => f.key));
      const config: JsonObject = {};
      if (offered.has("size") && typeof values.size === "string") config.size = values.size;
      if (offered.has("seconds")) config.videoSeconds = String(values.seconds ?? "");
      if (offered.has("vquality") && typeof values.vquality === "string") config.vquality = values.vquality;
      if (offered.has("generateAudio")) config.videoGenerateAudio = bool(values.generateAudio);
      if (offered.has("watermark")) config.videoWatermark = bool(values.watermark);
      const metadata: JsonObject = {};
      const video = videoSection(choice.capability);
      const requested = typeof values.videoEditOperation === "string" ? values.videoEditOperation : "";
      if (requested) metadata.videoEditOperation = requested;
      if (video && operationOf(video, values, state.references) === "image_to_video") {
        const frames = state.references.filter((r) => r.storageKey && r.type !== "video" && r.type !== "audio");
        if (frames.length > 0) metadata.videoStartFrameNodeId = frames[0].nodeId;
        if (frames.length > 1) metadata.videoEndFrameNodeId = frames[frames.length - 1].nodeId;
      }
      return {
        taskType: "zadavu_video",
        mode: "video",
        prompt: joinedPrompt(prompt, state.references),
        config,
        input: { referenceImages: media(state, "image"), referenceVideos: media(state, "video"), referenceAudios: media(state, "audio") },
        metadata,
      };
    },
    quote: (state) => {
      const c = countsOf(state.references);
      const parameters: Record<string, string> = {};
      for (const key of ["seconds", "vquality", "size"]) {
        const v = state.values[key];
        if (v !== undefined && v !== "") parameters[key] = String(v);
      }
      return { kind: "video", parameters, referenceImages: c.images, referenceVideos: c.videos };
    },
  },
};

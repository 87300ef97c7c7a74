import { memo } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { resourceFileUrl, resourceIdOf, type JsonObject } from "../../../api";
import { imageConfig, parameterFields, type ModelChoice, type ParameterValues } from "../../generation";
import type { FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { useResultTitle } from "../../parts/resultTitle";
import { ResultHistory } from "../../parts/ResultHistory";
import { TaskLine } from "../../parts/TaskLine";
import { isObject, mediaLook, metadataOf, type FormField, type FormState, type FormValues, type ModuleRequest, type NodeModule } from "../module";

// The picture's shown size from its recorded one, so the node has its
// final box before the picture arrives: a node placed beside it is not
// covered once it has loaded.
const kPictureWidth = 200;

function pictureSize(metadata: JsonObject): { width?: number; height?: number } {
  const w = metadata.naturalWidth;
  const h = metadata.naturalHeight;
  if (typeof w !== "number" || typeof h !== "number" || !(w > 0) || !(h > 0)) return {};
  return { width: kPictureWidth, height: Math.round((kPictureWidth * h) / w) };
}

function ImageNode({ id, data }: NodeProps<FlowNode>) {
  const metadata = metadataOf(data.raw);
  const rid = resourceIdOf(metadata.storageKey ?? data.raw.storageKey);
  const title = useResultTitle(data.raw, metadata, "图片");
  return (
    <div className="zx-node zx-node-image" data-node-type="image">
      <Handle type="target" position={Position.Left} id="in" />
      <div className="zx-node-title">{title}</div>
      {rid ? <img src={resourceFileUrl(rid)} alt="" draggable={false} {...pictureSize(metadata)} /> : <div className="zx-muted">无图片</div>}
      <ResultHistory nodeId={id} metadata={metadata} historyKey="imageHistory" />
      <TaskLine nodeId={id} status={metadata.status} />
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

const kEmpty = guessedLook(160, 59, ["target", "source"]);
const kPicture = guessedLook(218, 151, ["target", "source"]);

// The picture a node holds ("resource:<id>"), "" for none.
function pictureOf(raw: JsonObject): string {
  const key = metadataOf(raw).storageKey ?? raw.storageKey;
  return typeof key === "string" && resourceIdOf(key) !== null ? key : "";
}

// The most reference pictures the model reads; a local repaint sends one.
function referenceLimit(choice: ModelChoice): number {
  const image = choice.capability.image;
  const refs = isObject(image) ? image.references : undefined;
  return isObject(refs) && typeof refs.maxImages === "number" ? refs.maxImages : 0;
}

// The image fields of generation.ts as the form draws them: the size or
// the ratio (both the draft's "size"), the count, the quality and the
// transparent background, each where the model's capability offers it;
// and a mask over the node's own picture where the model reads a
// reference picture, for a repaint of the painted region alone.
function imageFields(choice: ModelChoice, _options: unknown, raw: JsonObject): FormField[] {
  const f = parameterFields(choice);
  const out: FormField[] = [];
  const size = f.ratio ?? f.size;
  if (size) {
    out.push({
      key: "size",
      label: f.ratio ? "比例" : "尺寸",
      control: "select",
      options: size.values.map((v) => ({ value: v, label: v })),
      defaultValue: size.defaultValue,
    });
  }
  if (f.count) out.push({ key: "count", label: "数量", control: "number", min: 1, max: f.count.max, step: 1, defaultValue: 1 });
  if (f.quality) {
    out.push({ key: "quality", label: "质量", control: "select", options: f.quality.values.map((v) => ({ value: v, label: v })), defaultValue: f.quality.defaultValue });
  }
  if (f.transparent) out.push({ key: "transparentBackground", label: "透明背景", control: "toggle", defaultValue: f.transparent.defaultValue });
  const picture = pictureOf(raw);
  if (picture && referenceLimit(choice) >= 1) {
    out.push({ key: "mask", label: "局部重绘", control: "mask", picture: resourceIdOf(picture) ?? "", defaultValue: "" });
  }
  return out;
}

function parameterValues(choice: ModelChoice, values: FormValues): ParameterValues {
  const f = parameterFields(choice);
  const size = typeof values.size === "string" ? values.size : undefined;
  return {
    ...(f.ratio ? { ratio: size } : {}),
    ...(f.size ? { size } : {}),
    ...(f.count ? { count: Number(values.count) || 1 } : {}),
    ...(f.quality && typeof values.quality === "string" ? { quality: values.quality } : {}),
    ...(f.transparent ? { transparent: values.transparentBackground === true } : {}),
  };
}

// The pictures joined into the node (a character's sheet, a style
// picture, a storyboard's character node), in the strip's order: what the
// model draws from.
function joinedPictures(state: FormState): string[] {
  return state.references.filter((r) => r.storageKey && r.type !== "video" && r.type !== "audio").map((r) => r.storageKey);
}

// A painted mask sends the node's picture as the one reference with the
// mask beside it, repainted and composited back by the server; otherwise
// the joined pictures go as the references.
function referenceParts(state: FormState): Pick<ModuleRequest, "input" | "metadata"> {
  const mask = typeof state.values.mask === "string" ? state.values.mask : "";
  const picture = state.raw ? pictureOf(state.raw) : "";
  if (mask && picture) {
    return { input: { referenceImages: [{ storageKey: picture }], mask: { storageKey: mask } }, metadata: { maskEditMode: "local-composite" } };
  }
  const joined = joinedPictures(state);
  return joined.length > 0 ? { input: { referenceImages: joined.map((storageKey) => ({ storageKey })) } } : {};
}

// Joined pictures the model cannot read are refused rather than left out:
// a first frame made without its character's picture is a different face.
function imageRefusals(state: FormState): Record<string, string> {
  const mask = typeof state.values.mask === "string" ? state.values.mask : "";
  const joined = joinedPictures(state).length;
  // A model whose capability says nothing of references is left to the
  // program's own defaults for its protocol.
  const image = state.choice.capability.image;
  if (mask || joined === 0 || !isObject(image) || !isObject(image.references)) return {};
  const limit = referenceLimit(state.choice);
  if (joined <= limit) return {};
  return { "": limit === 0 ? "当前图片模型不支持参考图，请换用支持参考图的模型或断开参考图片" : `当前图片模型最多支持 ${limit} 张参考图` };
}

export const imageModule: NodeModule = {
  view: memo(ImageNode),
  look: mediaLook(kPicture, kEmpty, "imageHistory"),
  creatable: { label: "图片", group: "media", width: 720, height: 405, metadata: { content: "", prompt: "", composerContent: "", status: "idle" }, drawn: { width: 180, height: 80 }, filled: { width: 220, height: 240 } },
  generation: {
    kind: "image",
    heading: "生成图片",
    // A prepared first frame opens on the size its storyboard chose.
    startsFromDraft: true,
    fields: imageFields,
    count: ({ choice, values }) => {
      const max = parameterFields(choice).count?.max ?? 1;
      return Math.min(max, Math.max(1, Math.floor(Number(values.count) || 1)));
    },
    refusals: imageRefusals,
    request: (state) => ({ taskType: "zadavu_image", mode: "image", config: imageConfig(state.choice, parameterValues(state.choice, state.values)), ...referenceParts(state) }),
  },
};

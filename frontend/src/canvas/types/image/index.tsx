import { memo } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { resourceFileUrl, resourceIdOf, type JsonObject } from "../../../api";
import { imageConfig, parameterFields, type ModelChoice, type ParameterValues } from "../../generation";
import type { FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { useResultTitle } from "../../parts/resultTitle";
import { ResultHistory } from "../../parts/ResultHistory";
import { TaskLine } from "../../parts/TaskLine";
import { metadataOf, type FormField, type FormValues, type NodeModule } from "../module";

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

// The image fields of generation.ts as the form draws them: the size or
// the ratio (both the draft's "size") and the count.
function imageFields(choice: ModelChoice): FormField[] {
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
  return out;
}

function parameterValues(choice: ModelChoice, values: FormValues): ParameterValues {
  const f = parameterFields(choice);
  const size = typeof values.size === "string" ? values.size : undefined;
  return {
    ...(f.ratio ? { ratio: size } : {}),
    ...(f.size ? { size } : {}),
    ...(f.count ? { count: Number(values.count) || 1 } : {}),
  };
}

export const imageModule: NodeModule = {
  view: memo(ImageNode),
  look: (raw) => (resourceIdOf(metadataOf(raw).storageKey ?? raw.storageKey) !== null ? kPicture : kEmpty),
  creatable: { label: "图片", group: "media", width: 720, height: 405, metadata: { content: "", prompt: "", composerContent: "", status: "idle" }, drawn: { width: 180, height: 80 }, filled: { width: 220, height: 240 } },
  generation: {
    kind: "image",
    heading: "生成图片",
    fields: imageFields,
    count: ({ choice, values }) => {
      const max = parameterFields(choice).count?.max ?? 1;
      return Math.min(max, Math.max(1, Math.floor(Number(values.count) || 1)));
    },
    request: ({ choice, values }) => ({ taskType: "zadavu_image", mode: "image", config: imageConfig(choice, parameterValues(choice, values)) }),
  },
};

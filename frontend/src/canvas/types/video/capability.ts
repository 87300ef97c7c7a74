// What a video model's capability document (its "video" section) allows,
// read for the form: the fields it offers, the generation mode the joined
// references lead to, the role each reference plays, and what it refuses
// of a filled form, in the words the task check uses, so the user reads
// the refusal at the field before anything is sent.
import type { Json, JsonObject } from "../../../api";
import { isObject, strings, text, type FormField, type FormState, type FormValues, type JoinedReference } from "../module";

export interface VideoLimits {
  minImages: number;
  maxImages: number;
  maxVideos: number;
  maxAudios: number;
}

function num(v: Json | undefined): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

export function videoSection(capability: JsonObject): JsonObject | null {
  return isObject(capability.video) ? capability.video : null;
}

// The reference counts of one operation: the shared limits with the
// operation's own counts put in place.
export function limitsFor(video: JsonObject, operation: string): VideoLimits {
  const r = isObject(video.references) ? video.references : {};
  const out = { minImages: num(r.minImages), maxImages: num(r.maxImages), maxVideos: num(r.maxVideos), maxAudios: num(r.maxAudios) };
  const per = isObject(video.operationReferences) ? video.operationReferences[operation] : undefined;
  if (isObject(per)) {
    for (const k of ["minImages", "maxImages", "maxVideos", "maxAudios"] as const) {
      if (typeof per[k] === "number") out[k] = per[k] as number;
    }
  }
  return out;
}

const kOperationWords: Record<string, string> = {
  text_to_video: "文生视频",
  image_to_video: "图生视频（首尾帧）",
  reference_to_video: "多参考生视频",
  audio_to_video: "音频生视频",
  draft_to_final: "样片转高清成片",
  inpaint: "局部重绘",
  extend: "视频延长",
};

export function operationWords(op: string): string {
  return kOperationWords[op] ?? op;
}

const kBasic = ["text_to_video", "image_to_video", "audio_to_video", "reference_to_video"];

export interface Counts {
  images: number;
  videos: number;
  audios: number;
}

export function countsOf(references: JoinedReference[]): Counts {
  const c = { images: 0, videos: 0, audios: 0 };
  for (const r of references) {
    if (!r.storageKey) continue;
    if (r.type === "video") c.videos += 1;
    else if (r.type === "audio") c.audios += 1;
    else c.images += 1;
  }
  return c;
}

// The mode a task with these references runs in, decided as the task
// check decides it for a declared capability: a requested edit mode as
// asked; key frames while they fit (at most two, within the mode's
// counts); free references where the model takes them and frames do not
// fit; audio alone where the model takes that.
export function resolveOperation(video: JsonObject, requested: string, c: Counts): string {
  const req = requested.trim();
  if (req && !kBasic.includes(req)) return req;
  const ops = strings(video.operations);
  const offersRef = ops.includes("reference_to_video");
  const offersFrames = ops.includes("image_to_video");
  const offersAudioOnly = ops.includes("audio_to_video");
  const frames = limitsFor(video, "image_to_video");
  const hasOpRefs = isObject(video.operationReferences);
  const r = isObject(video.references) ? video.references : {};
  const frameLimit = Math.min(hasOpRefs ? frames.maxImages : num(r.maxImages), 2);
  const frameAudio = hasOpRefs ? frames.maxAudios : offersRef ? 0 : num(r.maxAudios);
  const least = frames.minImages;
  const audioOnlyLimit = limitsFor(video, "audio_to_video").maxAudios;
  const any = c.images + c.videos + c.audios > 0;
  const framesFit = offersFrames && c.videos === 0 && c.images > 0 && c.images >= least && c.images <= frameLimit && c.audios <= frameAudio;
  const audioOnlyFits = offersAudioOnly && c.images === 0 && c.videos === 0 && c.audios > 0 && audioOnlyLimit >= c.audios;
  if (offersRef && any) {
    if (
      c.videos > 0 ||
      c.images > frameLimit ||
      (c.images > 0 && c.images < least) ||
      (c.images > 0 && c.audios > frameAudio) ||
      (c.images === 0 && c.videos === 0 && !audioOnlyFits) ||
      (req === "" && video.preferReferenceMode === true && c.images > 0)
    ) {
      return "reference_to_video";
    }
  }
  if (framesFit && (req === "" || req === "text_to_video")) return "image_to_video";
  if (audioOnlyFits && (req === "" || req === "text_to_video")) return "audio_to_video";
  if (req) return req;
  if (any) return c.images > 0 ? "image_to_video" : c.videos > 0 || c.audios === 0 ? "reference_to_video" : "audio_to_video";
  return text(video.defaultOperation) || "text_to_video";
}

// Each joined node's role in the strip's order.
export function referenceRoles(operation: string, references: JoinedReference[]): string[] {
  let image = 0;
  let clip = 0;
  let sound = 0;
  const images = references.filter((r) => r.storageKey && r.type !== "video" && r.type !== "audio").length;
  return references.map((r) => {
    if (!r.storageKey) return r.text ? "提示词" : "无素材";
    if (r.type === "video") return `参考视频 ${++clip}`;
    if (r.type === "audio") return `参考音频 ${++sound}`;
    image += 1;
    if (operation === "image_to_video") return image === 1 ? "首帧" : image === images ? "尾帧" : `第 ${image} 帧`;
    return `参考图 ${image}`;
  });
}

interface Duration {
  selection: string;
  values: number[];
  min: number;
  max: number;
  step: number;
  continuous: boolean;
  fractionalMin: number;
  defaultValue: number;
}

function durationOf(video: JsonObject): Duration | null {
  if (video.durationSupported === false) return null;
  const d = isObject(video.duration) ? video.duration : null;
  if (!d) return null;
  return {
    selection: text(d.selection),
    values: Array.isArray(d.values) ? d.values.filter((v): v is number => typeof v === "number") : [],
    min: num(d.min),
    max: num(d.max),
    step: num(d.step),
    continuous: d.continuous === true,
    fractionalMin: num(d.fractionalMin),
    defaultValue: num(d.default),
  };
}

function smallest(d: Duration): number {
  return d.continuous && d.fractionalMin > 0 ? d.fractionalMin : d.min;
}

function bound(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

// The durations a model takes, as the task check words them.
function durationRequirement(d: Duration): string {
  if (d.selection === "enum") {
    const entries = d.values.filter((v) => v === -1).map(() => "自动");
    const rest = d.values.filter((v) => v !== -1);
    if (rest.length > 0) entries.push(`${rest.join("、")} 秒`);
    return entries.join(" 或 ");
  }
  return d.max > 0 ? `${bound(smallest(d))}–${d.max} 秒` : `${bound(smallest(d))} 秒以上`;
}

function durationAllowed(d: Duration, seconds: number): boolean {
  if (!Number.isFinite(seconds)) return false;
  if (d.continuous) return seconds >= smallest(d) && seconds <= d.max;
  if (!Number.isInteger(seconds)) return false;
  if (seconds === -1) return d.values.includes(-1);
  if (d.selection === "enum") return d.values.includes(seconds);
  return seconds >= smallest(d) && seconds <= d.max && d.step >= 1 && (seconds - d.min) % d.step === 0;
}

function toggle(v: Json | undefined): { supported: boolean; on: boolean } {
  return isObject(v) ? { supported: v.supported === true, on: v.default === true } : { supported: false, on: false };
}

// The form's fields for one video model, in the draft's order: the
// ratio ("size"), the duration ("seconds"), the resolution ("vquality"),
// the sound track and watermark switches and the mode.
export function videoFields(capability: JsonObject): FormField[] {
  const video = videoSection(capability);
  if (!video) return [];
  const fields: FormField[] = [];
  const ratios = strings(video.ratios);
  if (ratios.length > 0) {
    const d = text(video.defaultRatio);
    fields.push({ key: "size", label: "画面比例", control: "select", options: ratios.map((r) => ({ value: r, label: r === "adaptive" ? "自适应" : r })), defaultValue: ratios.includes(d) ? d : ratios[0] });
  }
  const duration = durationOf(video);
  if (duration) {
    if (duration.selection === "enum" && duration.values.length > 0) {
      fields.push({
        key: "seconds",
        label: "时长（秒）",
        control: "select",
        options: duration.values.map((v) => ({ value: String(v), label: v === -1 ? "自动" : `${v} 秒` })),
        defaultValue: String(duration.values.includes(duration.defaultValue) ? duration.defaultValue : duration.values[0]),
      });
    } else if (duration.selection === "range") {
      fields.push({
        key: "seconds",
        label: "时长（秒）",
        control: "number",
        min: smallest(duration),
        max: duration.max || undefined,
        step: duration.continuous ? 0.1 : Math.max(1, duration.step),
        defaultValue: String(duration.defaultValue || duration.min),
      });
    }
  }
  const resolutions = strings(video.resolutions);
  if (resolutions.length > 0) {
    const d = text(video.defaultResolution);
    fields.push({ key: "vquality", label: "清晰度", control: "select", options: resolutions.map((r) => ({ value: r, label: r })), defaultValue: resolutions.includes(d) ? d : resolutions[0] });
  }
  const sound = toggle(video.generateAudio);
  if (sound.supported) fields.push({ key: "generateAudio", label: "生成音频", control: "toggle", defaultValue: sound.on });
  const mark = toggle(video.watermark);
  if (mark.supported) fields.push({ key: "watermark", label: "水印", control: "toggle", defaultValue: mark.on });
  const ops = strings(video.operations);
  if (ops.length > 1) {
    fields.push({
      key: "videoEditOperation",
      label: "生成模式",
      control: "select",
      options: [{ value: "", label: "按参考自动选择" }, ...ops.map((o) => ({ value: o, label: operationWords(o) }))],
      defaultValue: "",
    });
  }
  return fields;
}

function ratioAllowed(ratios: string[], size: string): boolean {
  const s = size.replace("×", "x").toLowerCase().trim();
  if (ratios.some((r) => r.toLowerCase() === s)) return true;
  const parts = s.split("x").map(Number);
  if (parts.length !== 2 || !(parts[0] > 0 && parts[1] > 0)) return false;
  const want = parts[0] / parts[1];
  return ratios.some((r) => {
    const [w, h] = r.split(":").map(Number);
    return w > 0 && h > 0 && Math.abs(w / h - want) < 0.01 * (w / h);
  });
}

export function operationOf(video: JsonObject, values: FormValues, references: JoinedReference[]): string {
  return resolveOperation(video, typeof values.videoEditOperation === "string" ? values.videoEditOperation : "", countsOf(references));
}

// What the capability refuses of the filled form, by field: the
// references ("references"), the duration, the ratio, the mode.
export function videoRefusals({ choice, values, references }: FormState): Record<string, string> {
  const video = videoSection(choice.capability);
  if (!video) return { "": "当前视频模型能力参数无效" };
  const out: Record<string, string> = {};
  const c = countsOf(references);
  const operation = operationOf(video, values, references);
  const ops = strings(video.operations);
  if (ops.length > 0 && !ops.some((o) => o.toLowerCase() === operation.toLowerCase())) {
    out.videoEditOperation = "当前视频模型不支持该生成模式";
  }
  const l = limitsFor(video, operation);
  if (c.images > l.maxImages) out.references = `当前生成模式最多支持 ${l.maxImages} 张参考图`;
  else if (c.videos > l.maxVideos) out.references = `当前生成模式最多支持 ${l.maxVideos} 个参考视频`;
  else if (c.audios > l.maxAudios) out.references = `当前生成模式最多支持 ${l.maxAudios} 段参考音频`;
  else if (c.images < l.minImages) out.references = `当前生成模式至少需要 ${l.minImages} 张参考图`;
  else if (!ops.includes("audio_to_video") && c.audios > 0 && c.images === 0 && c.videos === 0) {
    out.references = "当前视频模型不支持只用音频生成视频，请同时添加参考图片或参考视频";
  }
  const duration = durationOf(video);
  const seconds = String(values.seconds ?? "").trim();
  if (duration && !durationAllowed(duration, seconds === "" ? NaN : Number(seconds))) {
    const need = durationRequirement(duration);
    out.seconds = need
      ? `输出时长为 ${seconds} 秒，当前模型只支持 ${need}；请改成 ${need} 后再提交`
      : "当前模型没有可用的输出时长，请先在模型能力里设置至少 4 秒的时长后再提交";
  }
  const size = typeof values.size === "string" ? values.size : "";
  const ratios = strings(video.ratios);
  if (size && ratios.length > 0 && !ratioAllowed(ratios, size)) out.size = "画面比例不在当前模型支持范围内";
  return out;
}

import { memo } from "react";
import { Handle, Position, type NodeProps } from "@xyflow/react";
import { resourceIdOf, type Json, type JsonObject } from "../../../api";
import type { FlowNode } from "../../graph";
import { guessedLook } from "../../look";
import { MediaResult } from "../../parts/MediaResult";
import { useResultTitle } from "../../parts/resultTitle";
import { ResultHistory } from "../../parts/ResultHistory";
import { TaskLine } from "../../parts/TaskLine";
import { joinedPrompt } from "../../references";
import type { ModelChoice } from "../../generation";
import { projects } from "../../../projects/projectApi";
import { isObject, mediaLook, metadataOf, text, type FormField, type FormOptions, type FormState, type NodeModule } from "../module";
import { durationOfMetadata } from "../video";

function AudioNode({ id, data }: NodeProps<FlowNode>) {
  const metadata = metadataOf(data.raw);
  const rid = resourceIdOf(metadata.storageKey ?? data.raw.storageKey);
  const title = useResultTitle(data.raw, metadata, "音频");
  return (
    <div className="zx-node zx-node-audio" data-node-type="audio">
      <Handle type="target" position={Position.Left} id="in" />
      <div className="zx-node-title">{title}</div>
      {rid ? (
        <MediaResult nodeId={id} resourceId={rid} kind="audio" durationSeconds={durationOfMetadata(metadata)} />
      ) : (
        <div className="zx-muted zx-media-empty">无音频</div>
      )}
      <ResultHistory nodeId={id} metadata={metadata} historyKey="mediaHistory" />
      <TaskLine nodeId={id} status={metadata.status} />
      <Handle type="source" position={Position.Right} id="out" />
    </div>
  );
}

const kEmpty = guessedLook(160, 67, ["target", "source"]);
const kSound = guessedLook(258, 63, ["target", "source"]);

// The formats the audio checks know a media type for.
const kFormats = ["mp3", "wav", "aac", "flac", "opus", "pcm"];

function num(v: Json | undefined, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

// A speech model's options: its catalogue entry's audio options (voices,
// default format, speed range, whether reading instructions reach the
// provider), the project's characters' voices, and the fixed fields of the
// speech request.
function audioOptions(choice: ModelChoice): JsonObject {
  const c = choice.capability;
  if (isObject(c.audioOptions)) return c.audioOptions;
  if (isObject(c.audio)) return c.audio;
  return {};
}

// The voices a speech form offers: the project's characters' voices
// first, then the model's own list (where its catalogue entry gives one),
// then the workspace's voice profiles; each voice id once.
function voiceChoices(choice: ModelChoice, options: FormOptions): { value: string; label: string }[] {
  const o = audioOptions(choice);
  const own = (Array.isArray(o.voices) ? o.voices : []).filter(isObject).filter((v) => text(v.id));
  const all = [
    ...(options.characterVoices ?? []),
    ...own.map((v) => ({ value: text(v.id), label: text(v.name) || text(v.id) })),
    ...(options.voices ?? []),
  ];
  const seen = new Set<string>();
  return all.filter((v) => v.value && !seen.has(v.value) && (seen.add(v.value), true));
}

function audioFields(choice: ModelChoice, options: FormOptions = {}): FormField[] {
  const o = audioOptions(choice);
  const voices = voiceChoices(choice, options);
  const named = text(o.defaultVoice);
  const defaultVoice = voices.some((v) => v.value === named) ? named : (voices[0]?.value ?? named ?? "alloy");
  const fields: FormField[] = [];
  if (voices.length > 0) {
    fields.push({ key: "audioVoice", label: "音色", control: "select", options: voices, defaultValue: defaultVoice });
  } else {
    fields.push({ key: "audioVoice", label: "音色", control: "text", defaultValue: named || "alloy" });
  }
  const format = text(o.defaultFormat).toLowerCase();
  fields.push({
    key: "audioFormat",
    label: "格式",
    control: "select",
    options: kFormats.map((f) => ({ value: f, label: f })),
    defaultValue: kFormats.includes(format) ? format : "mp3",
  });
  const speed = isObject(o.speed) ? o.speed : {};
  fields.push({ key: "audioSpeed", label: "语速", control: "number", min: num(speed.min, 0.25), max: num(speed.max, 4), step: 0.05, defaultValue: num(speed.default, 1) });
  fields.push({ key: "audioPitch", label: "音调", control: "number", min: -12, max: 12, step: 1, defaultValue: 0 });
  fields.push({ key: "audioVolume", label: "音量", control: "number", min: 0.1, max: 10, step: 0.1, defaultValue: 1 });
  if (o.instructionsSupported !== false) fields.push({ key: "audioInstructions", label: "朗读要求", control: "textarea", defaultValue: "" });
  return fields;
}

function media(state: FormState, type: "image" | "audio"): JsonObject[] {
  return state.references.filter((r) => r.storageKey && r.type === type).map((r) => ({ storageKey: r.storageKey }));
}

// The longest line a voice's title quotes before it is cut.
const kLineTitle = 14;

// A voice is named after what it belongs to, so six of them can be told
// apart: the shot of a node it is joined to ("镜头 3 · 台词", from a clip or
// first frame the storyboard made), else the start of its line. A node
// the user named keeps its name.
export function voiceTitle(state: FormState, prompt: string, raw: JsonObject): string {
  const own = text(raw.title).trim();
  if (own !== "" && own !== "音频" && own !== "生成音频") return "";
  for (const r of state.references) {
    const shot = /^镜头\s*(\d+)/u.exec(r.title.trim());
    if (shot) return `镜头 ${shot[1]} · 台词`;
  }
  const line = joinedPrompt(prompt, state.references)
    .split("\n")
    .map((l) => l.trim())
    .find((l) => l !== "");
  if (!line) return "";
  const chars = [...line];
  return chars.length > kLineTitle ? `${chars.slice(0, kLineTitle).join("")}…` : line;
}

// An audio node: its sound, played in the node; its form is the speech
// request's voice, format, speed, pitch, volume and reading instructions.
export const audioModule: NodeModule = {
  view: memo(AudioNode),
  look: mediaLook(kSound, kEmpty, "mediaHistory"),
  creatable: { label: "音频", group: "media", width: 340, height: 120, metadata: { content: "", prompt: "", composerContent: "", status: "idle" }, drawn: { width: 160, height: 67 }, filled: { width: 258, height: 63 } },
  generation: {
    startsFromDraft: true,
    filesHistory: "mediaHistory",
    kind: "audio",
    heading: "生成音频",
    fields: audioFields,
    loadOptions: async ({ projectId }) => {
      const [profiles, detail] = await Promise.all([projects.voices(), projectId ? projects.detail(projectId).catch(() => null) : Promise.resolve(null)]);
      const characterVoices = (detail?.assets ?? []).flatMap((a) => {
        const voice = a.character?.voice?.profile;
        return voice?.voiceKey ? [{ value: voice.voiceKey, label: `${a.title}的声音（${voice.name}）` }] : [];
      });
      const voices = profiles.filter((v) => v.status !== "disabled" && v.voiceKey).map((v) => ({ value: v.voiceKey, label: v.name }));
      return { characterVoices, voices };
    },
    roles: (state) => state.references.map((r) => (r.type === "audio" ? "参考音频" : r.type === "image" ? "参考图" : "提示词")),
    request: (state, prompt) => {
      const offered = new Set(audioFields(state.choice).map((f) => f.key));
      const config: JsonObject = {};
      for (const key of ["audioVoice", "audioFormat", "audioInstructions"]) {
        const v = state.values[key];
        if (offered.has(key) && typeof v === "string" && v.trim()) config[key] = v.trim();
      }
      for (const key of ["audioSpeed", "audioPitch", "audioVolume"]) {
        const v = state.values[key];
        if (offered.has(key) && v !== "" && Number.isFinite(Number(v))) config[key] = String(Number(v));
      }
      return { taskType: "zadavu_audio", mode: "audio", prompt: joinedPrompt(prompt, state.references), config, input: { referenceImages: media(state, "image"), referenceAudios: media(state, "audio") } };
    },
    quote: (_state, prompt) => ({ kind: "audio", parameters: {}, text: prompt }),
    title: voiceTitle,
  },
};

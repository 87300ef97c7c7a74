// Which server "转写字幕" will use, asked once for a while rather than at
// each clip chosen (the answer may read the managed account's catalogue):
// the user's own whisper-compatible server, the managed account's cloud
// model with its price, or none with what to set.
import { timelines, type TranscriptionService } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";

// How long an answer is used again.
const kFreshMs = 60_000;

export interface ServiceState {
  service: TranscriptionService | null;
  // Why the question went unanswered; the button stays pressable.
  error: string;
}

export function useTranscriptionService(): ServiceState {
  // A sign-in or a catalogue read refreshes the connection's keys, and
  // with them this answer.
  const read = useServerData([...keys.connection, "transcription-service"], () => timelines.transcriptionService(), {
    fresh: kFreshMs,
  });
  return { service: read.error ? null : read.data, error: read.error };
}

// The line the panel shows before anything is sent.
export function serviceLine(s: TranscriptionService): { text: string; price: string } {
  if (s.service === "local") return { text: "将使用本机转写服务（ZADAVU_WHISPER_BASE_URL）", price: "" };
  if (s.service === "cloud") {
    return {
      text: `将使用 Zolvex 云端转写：${s.modelName || s.model}`,
      price: s.price ? s.price.text : "Zolvex 未给出该模型的价格",
    };
  }
  return { text: s.message || "未配置转写服务", price: "" };
}

// Which server "转写字幕" will use, asked once for a while rather than at
// each clip chosen (the answer may read the managed account's catalogue):
// the user's own whisper-compatible server, the managed account's cloud
// model with its price, or none with what to set.
import { useEffect, useState } from "react";
import { errorText, timelines, type TranscriptionService } from "../api";

// How long an answer is used again.
const kFreshMs = 60_000;

let asked: { at: number; answer: Promise<TranscriptionService> } | null = null;

function ask(): Promise<TranscriptionService> {
  const now = Date.now();
  if (asked && now - asked.at < kFreshMs) return asked.answer;
  const answer = timelines.transcriptionService();
  asked = { at: now, answer };
  // A failed question is asked again next time.
  answer.catch(() => {
    if (asked?.answer === answer) asked = null;
  });
  return answer;
}

export interface ServiceState {
  service: TranscriptionService | null;
  // Why the question went unanswered; the button stays pressable.
  error: string;
}

export function useTranscriptionService(): ServiceState {
  const [state, setState] = useState<ServiceState>({ service: null, error: "" });
  useEffect(() => {
    let live = true;
    ask()
      .then((service) => live && setState({ service, error: "" }))
      .catch((e) => live && setState({ service: null, error: errorText(e) }));
    return () => {
      live = false;
    };
  }, []);
  return state;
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

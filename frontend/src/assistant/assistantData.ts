// What the assistant panel reads of the server: the host's status (asked
// again until it runs), the canvas's sessions, the assistant's settings,
// the user's skills, a durable session's pinned skills and a session's
// history. Each is a keyed read of the data layer; the panel's writes
// answer into them or read them again.
import type { Json, JsonObject } from "../api";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { skillApi } from "../skills/skillApi";
import { assistantApi, type AssistantStatus, type SkillPin } from "./assistantApi";

export interface SessionItem {
  id: string;
  title: string;
}

function isObject(v: Json | undefined): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
function str(v: Json | undefined): string {
  return typeof v === "string" ? v : "";
}

// The host's session list, in the spellings it may use.
function sessionsOf(data: Json): { list: SessionItem[]; active: string } {
  const raw = Array.isArray(data) ? data : isObject(data) ? (data.sessions ?? data.items ?? []) : [];
  const list: SessionItem[] = [];
  let active = "";
  for (const s of Array.isArray(raw) ? raw : []) {
    if (!isObject(s)) continue;
    const id = str(s.sessionId) || str(s.id);
    if (!id) continue;
    list.push({ id, title: str(s.title) || str(s.name) || str(s.preview) || str(s.summary) || "对话" });
    if (s.active === true) active = id;
  }
  if (isObject(data)) {
    active =
      str(data.activeSessionId) || (isObject(data.active) ? str(data.active.sessionId) : str(data.active)) || active;
  }
  return { list, active };
}

export function sessionIdOf(data: Json): string {
  if (!isObject(data)) return "";
  return str(data.sessionId) || (isObject(data.session) ? str(data.session.sessionId) || str(data.session.id) : "") || str(data.id);
}

export interface SkillContextView {
  pins: SkillPin[];
  revision: number;
}

export function skillContextOf(data: Json): SkillContextView {
  const ctx = isObject(data) && isObject(data.context) ? data.context : isObject(data) && isObject(data.skillContext) ? data.skillContext : data;
  if (!isObject(ctx)) return { pins: [], revision: 0 };
  const raw = ctx.pins ?? ctx.activePins ?? ctx.skills;
  const pins: SkillPin[] = [];
  for (const p of Array.isArray(raw) ? raw : []) {
    if (!isObject(p) || !str(p.skillId)) continue;
    pins.push({
      skillId: str(p.skillId),
      versionId: str(p.versionId),
      contentHash: str(p.contentHash),
      skillName: str(p.skillName) || undefined,
      version: str(p.version) || undefined,
    });
  }
  return { pins, revision: typeof ctx.revision === "number" ? ctx.revision : 0 };
}

// A durable session id, the only kind the skill context routes take.
export const isDurable = (id: string) => /^durable:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(id);


export const assistantKeys = {
  status: [...keys.assistant, "status"] as const,
  settings: [...keys.assistant, "settings"] as const,
  sessions: (zadavuId: string) => [...keys.assistant, zadavuId, "sessions"] as const,
  context: (zadavuId: string, sessionId: string) => [...keys.assistant, zadavuId, "context", sessionId] as const,
  history: (zadavuId: string, sessionId: string) => [...keys.assistant, zadavuId, "history", sessionId] as const,
};

// A starting host is asked again soon; a missing model or key changes only
// when the user sets one, so less often; an unanswered ask in 3 s.
function statusPace(s: AssistantStatus | undefined): number | false {
  if (!s) return 3000;
  if (s.available) return false;
  return s.reason === "host_starting" || s.reason === "host_unreachable" || s.reason === "host_busy" ? 1000 : 5000;
}

export function useAssistantStatus() {
  return useServerData(assistantKeys.status, (signal) => assistantApi.status(signal), { every: statusPace });
}

const kMine = { scope: "mine", search: "", tag: "", page: 1, pageSize: 50 };

// `chosen` is the session the user (or a stream) chose, null until then:
// the host's active session is shown meanwhile.
export function useAssistantData(zadavuId: string, chosen: string | null, available: boolean) {
  const sessions = useServerData(assistantKeys.sessions(zadavuId), (signal) => assistantApi.sessions(zadavuId, signal).then(sessionsOf), {
    enabled: available,
  });
  const sessionId = chosen ?? sessions.data?.active ?? "";
  const settings = useServerData(assistantKeys.settings, () => assistantApi.settings(), { enabled: available });
  // Without the list no skill is offered to pin.
  const skills = useServerData(keys.skillList(kMine), () => skillApi.list(kMine), { enabled: available });
  const durable = available && isDurable(sessionId);
  const context = useServerData(
    assistantKeys.context(zadavuId, sessionId),
    (signal) => assistantApi.skillContext(zadavuId, sessionId, signal).then(skillContextOf),
    { enabled: durable },
  );
  return {
    sessionId,
    sessions: sessions.data?.list ?? [],
    autoRun: settings.data?.skillScriptAutoRun ?? null,
    skills: skills.error ? [] : (skills.data?.skills ?? []),
    context: (durable ? context.data : null) ?? { pins: [], revision: 0 },
    error: sessions.error || settings.error || (durable ? context.error : ""),
  };
}

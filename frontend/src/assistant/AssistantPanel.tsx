// The built-in assistant beside the canvas: the conversation (session)
// and how much the assistant may do, the chat with its streamed answer and
// the stop button, and the turns with the operations each ran, its change
// and outputs, its undo, and the generation and script runs it waits for
// the user to confirm. It offers only what the assistant routes do, and
// every refusal shows the route's own message.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { errorText, newId, resourceFileUrl, type Json, type JsonObject } from "../api";
import { skillApi, type Skill } from "../skills/skillApi";
import { assistantApi, type AssistantStatus, type SkillPin } from "./assistantApi";
import { Continuations } from "./Continuations";
import {
  applyEvent,
  changeSummary,
  markUndone,
  mergedTurns,
  turnChanged,
  newTurn,
  parseScriptProposal,
  turnsFromHistory,
  type ProductionProposal,
  type ScriptProposal,
  type ShownTurn,
} from "./assistantTurns";

export const kPermissionModes: [string, string][] = [
  ["read-only", "只读"],
  ["zadavu", "编辑画布"],
  ["full-access", "完全访问"],
];

const kStatusReasons: Record<string, string> = {
  host_unreachable: "内置创作助手宿主未运行",
  host_starting: "助手正在启动…",
  host_busy: "助手正忙，稍后会换用新的模型设置",
  host_start_failed: "助手启动失败",
  model_not_configured: "还没有配置助手模型",
  credential_missing: "助手模型的渠道还没有密钥",
};

const kOperationStates: Record<string, string> = { running: "进行中", done: "完成", failed: "失败" };
const kScriptStates: Record<string, string> = {
  pending: "等待确认",
  running: "运行中",
  completed: "已完成",
  failed: "运行失败",
  cancelled: "已取消",
};

interface SessionItem {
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

function sessionIdOf(data: Json): string {
  if (!isObject(data)) return "";
  return str(data.sessionId) || (isObject(data.session) ? str(data.session.sessionId) || str(data.session.id) : "") || str(data.id);
}

interface SkillContextView {
  pins: SkillPin[];
  revision: number;
}

function skillContextOf(data: Json): SkillContextView {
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
const isDurable = (id: string) => /^durable:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(id);

// History turns carry the ledger's facts; the turns streamed here carry
// the words, which a host may not store: each keeps what the other lacks.
function ScriptCard({
  proposal,
  zadavuId,
  turnId,
  onDone,
}: {
  proposal: ScriptProposal;
  zadavuId: string;
  turnId: string;
  onDone: (p: ScriptProposal, woken: boolean) => void;
}) {
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async () => {
    setBusy(true);
    setError("");
    try {
      const answer = await assistantApi.runScript(zadavuId, proposal.turnId || turnId, proposal.proposalId, remember);
      const p = parseScriptProposal(answer.result ? { ...answer.proposal, result: answer.result } : answer.proposal);
      if (p) onDone(p, answer.woken === true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const waiting = proposal.status === "pending" || proposal.status === "cancelled" || (proposal.status === "failed" && !proposal.result);
  return (
    <div className="zx-assistant-card" role="group" aria-label="脚本运行提议" data-proposal-id={proposal.proposalId}>
      <div className="zx-task-line">
        <strong>运行技能脚本</strong>
        <span className="zx-spacer" />
        <span className="zx-muted" data-testid="script-status">
          {kScriptStates[proposal.status] ?? proposal.status}
        </span>
      </div>
      <div>
        {proposal.skillName}
        {proposal.version && ` ${proposal.version}`} · <code>{proposal.scriptPath}</code>
        {proposal.interpreter && <span className="zx-muted">（{proposal.interpreter}）</span>}
      </div>
      {proposal.args.length > 0 && <div className="zx-muted">参数：{proposal.args.join(" ")}</div>}
      {proposal.hasStdin && <div className="zx-muted">输入：{proposal.stdinPreview}</div>}
      {proposal.note && <div>{proposal.note}</div>}
      {waiting && (
        <>
          <label className="zx-task-line">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            本会话内记住，同一脚本不再询问
          </label>
          <button className="zx-button small primary" disabled={busy} onClick={() => void run()}>
            确认运行
          </button>
        </>
      )}
      {proposal.result && (
        <div data-testid="script-result">
          <div className="zx-muted">
            退出码 {proposal.result.exitCode}
            {proposal.result.timedOut && "，已超时"}
            {proposal.result.cancelled && "，已取消"}
          </div>
          {proposal.result.stdout && <pre className="zx-stream">{proposal.result.stdout}</pre>}
          {proposal.result.stderr && <pre className="zx-stream zx-muted">{proposal.result.stderr}</pre>}
        </div>
      )}
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function ProductionCard({
  proposal,
  zadavuId,
  turnId,
  invalidated,
}: {
  proposal: ProductionProposal;
  zadavuId: string;
  turnId: string;
  invalidated: boolean;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const confirm = async () => {
    setBusy(true);
    setError("");
    try {
      await assistantApi.productionRunnable(zadavuId, turnId, proposal.proposalId);
      const result = await assistantApi.confirmProduction(zadavuId, turnId, {
        proposalId: proposal.proposalId,
        kind: proposal.kind,
        nodeIds: proposal.nodeIds,
        continuePlan: proposal.plan,
      });
      const tasks = Array.isArray(result.taskIds) ? result.taskIds.length : Array.isArray(result.tasks) ? result.tasks.length : 0;
      setDone(tasks > 0 ? `已提交 ${tasks} 个生成任务` : "已提交生成");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="zx-assistant-card" role="group" aria-label="生成确认" data-proposal-id={proposal.proposalId}>
      <strong>确认生成</strong>
      <div>
        {proposal.targets.length} 个{proposal.kind === "video" ? "视频" : proposal.kind === "image" ? "图片" : proposal.kind}目标
        {proposal.model && ` · ${proposal.model}`}
      </div>
      {proposal.targets.length > 0 && <div className="zx-muted">{proposal.targets.join("、")}</div>}
      {proposal.estimate && <div className="zx-muted">预计：{proposal.estimate}</div>}
      {proposal.note && <div>{proposal.note}</div>}
      {done ? (
        <div role="status">{done}</div>
      ) : (
        <button className="zx-button small primary" disabled={busy || invalidated} onClick={() => void confirm()}>
          确认并生成
        </button>
      )}
      {invalidated && !done && <div className="zx-muted">这次生成建议已失效</div>}
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

function TurnView({
  turn,
  zadavuId,
  onUndone,
  onScript,
}: {
  turn: ShownTurn;
  zadavuId: string;
  onUndone: (turn: ShownTurn, revision: number) => void;
  onScript: (turn: ShownTurn, p: ScriptProposal, woken: boolean) => void;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const undo = async () => {
    setBusy(true);
    setError("");
    try {
      const { revision } = await assistantApi.undo(zadavuId, turn.turnId);
      onUndone(turn, revision);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li className="zx-assistant-turn" data-testid="assistant-turn" data-turn-id={turn.turnId} data-state={turn.state}>
      {turn.userText && (
        <div className="zx-assistant-user">
          <span className="zx-muted">我</span> {turn.userText}
        </div>
      )}
      {(turn.text || turn.state === "running") && (
        <pre className="zx-stream" data-testid="assistant-answer">
          {turn.text || "…"}
        </pre>
      )}
      {turn.notice && (
        <p className="zx-muted" data-testid="turn-notice">
          {turn.notice}
        </p>
      )}
      {turn.skills.length > 0 && <div className="zx-muted">技能：{turn.skills.join("、")}</div>}
      {turn.operations.length > 0 && (
        <ul className="zx-history" aria-label="操作">
          {turn.operations.map((op, i) => (
            <li key={`${op.callId}-${i}`} data-testid="assistant-operation" data-state={op.state}>
              <code>{op.name}</code>
              {op.revision !== null && <span data-testid="operation-revision">版本 {op.revision}</span>}
              <span className="zx-muted">{kOperationStates[op.state]}</span>
              {op.error && <span className="zx-error">{op.error}</span>}
            </li>
          ))}
        </ul>
      )}
      {turn.change && (
        <div className="zx-muted" data-testid="turn-change">
          {changeSummary(turn.change)}
        </div>
      )}
      {turn.outputs.length > 0 && (
        <ul className="zx-history" aria-label="输出">
          {turn.outputs.map((o) => (
            <li key={o.taskId}>
              {o.resourceId ? (
                <a href={resourceFileUrl(o.resourceId)} download={o.fileName || undefined}>
                  {o.fileName || (o.kind === "video" ? "渲染视频" : "导出文件")}
                </a>
              ) : (
                <span>{o.kind === "video" ? "视频渲染" : "导出"}（任务 {o.taskId}）</span>
              )}
              {o.sourceRevision !== null && <span className="zx-muted">来自版本 {o.sourceRevision}</span>}
            </li>
          ))}
        </ul>
      )}
      {turn.productions.map((p) => (
        <ProductionCard key={p.proposalId} proposal={p} zadavuId={zadavuId} turnId={turn.turnId} invalidated={turn.proposalsInvalidated || turn.undone} />
      ))}
      {turn.scriptProposals.map((p) => (
        <ScriptCard key={p.proposalId} proposal={p} zadavuId={zadavuId} turnId={turn.turnId} onDone={(q, woken) => onScript(turn, q, woken)} />
      ))}
      {turn.error && (
        <p className="zx-error" role="alert" data-testid="turn-error">
          {turn.error}
        </p>
      )}
      <div className="zx-task-line">
        {turn.undone && <span data-testid="turn-undone">已撤销</span>}
        <span className="zx-spacer" />
        {turn.turnId && turn.state !== "running" && !turn.undone && turnChanged(turn) && (
          <button className="zx-button small" disabled={busy} onClick={() => void undo()}>
            撤销这一轮
          </button>
        )}
      </div>
      {error && (
        <p className="zx-error" role="alert" data-testid="undo-error">
          {error}
        </p>
      )}
    </li>
  );
}

export function AssistantPanel({
  zadavuId,
  selectedNodeIds,
  onRevision,
  onClose,
}: {
  zadavuId: string;
  selectedNodeIds: string[];
  onRevision: (revision: number) => void;
  onClose: () => void;
}) {
  const [status, setStatus] = useState<AssistantStatus | null>(null);
  const [statusError, setStatusError] = useState("");
  const [sessions, setSessions] = useState<SessionItem[]>([]);
  const [sessionId, setSessionId] = useState("");
  const [mode, setMode] = useState("zadavu");
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const [autoRun, setAutoRun] = useState<boolean | null>(null);
  const [context, setContext] = useState<SkillContextView>({ pins: [], revision: 0 });
  const [skills, setSkills] = useState<Skill[]>([]);
  const [pick, setPick] = useState("");
  const [running, setRunning] = useState<{ requestId: string } | null>(null);
  const [notice, setNotice] = useState("");
  // Turns are changed in place as the stream comes; `bump` redraws.
  const turns = useRef<ShownTurn[]>([]);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const sessionRef = useRef("");
  sessionRef.current = sessionId;

  const available = status?.available === true;

  // The host starts on the status poll; it is asked again until it runs.
  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const poll = () => {
      assistantApi
        .status()
        .then((s) => {
          if (!live) return;
          setStatus(s);
          setStatusError("");
          // A starting host is asked again soon; a missing model or key
          // changes only when the user sets one, so less often.
          const soon = s.reason === "host_starting" || s.reason === "host_unreachable" || s.reason === "host_busy";
          if (!s.available) timer = window.setTimeout(poll, soon ? 1000 : 5000);
        })
        .catch((e) => {
          if (!live) return;
          setStatusError(errorText(e));
          timer = window.setTimeout(poll, 3000);
        });
    };
    poll();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, []);

  const loadSessions = useCallback(async () => {
    const data = await assistantApi.sessions(zadavuId);
    const { list, active } = sessionsOf(data);
    setSessions(list);
    if (!sessionRef.current && active) setSessionId(active);
  }, [zadavuId]);

  const loadHistory = useCallback(
    async (sid: string) => {
      const data = await assistantApi.history(zadavuId, sid);
      if (sid !== sessionRef.current) return;
      turns.current = mergedTurns(turnsFromHistory(data), turns.current);
      bump();
    },
    [zadavuId],
  );

  useEffect(() => {
    if (!available) return;
    loadSessions().catch((e) => setError(errorText(e)));
    assistantApi
      .settings()
      .then((s) => setAutoRun(s.skillScriptAutoRun))
      .catch((e) => setError(errorText(e)));
    skillApi
      .list({ scope: "mine", search: "", tag: "", page: 1, pageSize: 50 })
      .then((l) => setSkills(l.skills ?? []))
      .catch(() => setSkills([]));
  }, [available, loadSessions]);

  useEffect(() => {
    if (!available || running) return;
    loadHistory(sessionId).catch((e) => setError(errorText(e)));
  }, [available, sessionId, loadHistory, running]);

  useEffect(() => {
    if (!available || !isDurable(sessionId)) {
      setContext({ pins: [], revision: 0 });
      return;
    }
    const ctl = new AbortController();
    assistantApi
      .skillContext(zadavuId, sessionId, ctl.signal)
      .then((d) => setContext(skillContextOf(d)))
      .catch((e) => !ctl.signal.aborted && setError(errorText(e)));
    return () => ctl.abort();
  }, [available, zadavuId, sessionId]);

  const choose = async (sid: string) => {
    setError("");
    try {
      if (sid) await assistantApi.activate(zadavuId, sid);
      turns.current = [];
      setSessionId(sid);
      bump();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const createSession = async () => {
    setError("");
    try {
      const made = sessionIdOf(await assistantApi.newSession(zadavuId));
      turns.current = [];
      await loadSessions();
      if (made) setSessionId(made);
      bump();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const removeSession = async () => {
    if (!sessionId) return;
    setError("");
    try {
      await assistantApi.removeSession(zadavuId, sessionId);
      turns.current = [];
      setSessionId("");
      await loadSessions();
      bump();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const send = async () => {
    const text = message.trim();
    if (!text || running) return;
    setError("");
    setNotice("");
    const requestId = newId();
    const turn = newTurn("", text, mode);
    turns.current = [...turns.current, turn];
    setMessage("");
    setRunning({ requestId });
    bump();
    let ended = false;
    try {
      await assistantApi.chat(
        { zadavuId, sessionId, message: text, permissionMode: mode, requestId, selectedNodeIds },
        (ev) => {
          const sid = applyEvent(turn, ev);
          if (ev.type === "turn_end" && (!ev.turnId || ev.turnId === turn.turnId)) ended = true;
          if (sid && !sessionRef.current) {
            sessionRef.current = sid;
            setSessionId(sid);
          }
          bump();
        },
      );
      if (!ended && turn.state === "running") {
        turn.state = "failed";
        turn.error = turn.error || "助手的回答中断了，这一轮没有结束";
      }
    } catch (e) {
      turn.state = "failed";
      turn.error = errorText(e);
    }
    const revisions = turn.operations.map((op) => op.revision ?? 0);
    if (turn.change) revisions.push(turn.change.revisionAfter);
    const newest = Math.max(0, ...revisions);
    if (newest > 0) onRevision(newest);
    setRunning(null);
    bump();
    loadSessions().catch(() => {});
  };

  const steer = async () => {
    const text = message.trim();
    if (!text || !running || !sessionId) return;
    setError("");
    try {
      await assistantApi.steer(zadavuId, sessionId, text, newId());
      setMessage("");
      setNotice("补充消息已送达");
    } catch (e) {
      setError(errorText(e));
    }
  };

  const stop = async () => {
    if (!running) return;
    setError("");
    try {
      await assistantApi.cancel(zadavuId, sessionId, sessionId ? running.requestId : "");
      setNotice("已请求停止");
    } catch (e) {
      setError(errorText(e));
    }
  };

  const toggleAutoRun = async (on: boolean) => {
    setError("");
    try {
      setAutoRun((await assistantApi.setAutoRun(on)).skillScriptAutoRun);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const changePins = async (pins: SkillPin[]) => {
    setError("");
    try {
      const data = await assistantApi.changeSkillContext(zadavuId, {
        sessionId,
        action: pins.length === 0 ? "clear" : "activate",
        expectedRevision: context.revision,
        requestId: newId(),
        ...(pins.length > 0 ? { pins } : {}),
      });
      setContext(skillContextOf(data));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const pinSkill = () => {
    const s = skills.find((k) => k.skillId === pick);
    if (!s || context.pins.some((p) => p.skillId === s.skillId)) return;
    void changePins([
      ...context.pins,
      { skillId: s.skillId, versionId: s.versionId, contentHash: s.contentHash, skillName: s.skillName, version: s.version },
    ]);
  };

  const undone = (turn: ShownTurn, revision: number) => {
    // A history load may have replaced the turn shown when undo was pressed.
    turn.undone = true;
    markUndone(turns.current, turn.turnId);
    onRevision(revision);
    bump();
  };

  // A confirmed script wakes the host, which goes on with its result in a
  // turn of its own; the panel follows the session's history until that
  // turn has come and ended.
  const followWake = async (sid: string, before: number) => {
    setNotice("助手正在根据脚本结果继续…");
    for (let i = 0; i < 240 && sid === sessionRef.current; i++) {
      await new Promise((r) => window.setTimeout(r, 500));
      const data = await assistantApi.history(zadavuId, sid);
      if (sid !== sessionRef.current) return;
      const listed = turnsFromHistory(data);
      turns.current = mergedTurns(listed, turns.current);
      bump();
      const settled = !(typeof data === "object" && data !== null && !Array.isArray(data) && data.active);
      if (settled && listed.length > before) {
        const newest = Math.max(0, ...listed.slice(before).flatMap((t) => t.operations.map((op) => op.revision ?? 0)));
        if (newest > 0) onRevision(newest);
        setNotice("");
        return;
      }
    }
    setNotice("");
  };

  const scriptDone = (turn: ShownTurn, p: ScriptProposal, woken: boolean) => {
    const i = turn.scriptProposals.findIndex((q) => q.proposalId === p.proposalId);
    if (i >= 0) turn.scriptProposals[i] = p;
    bump();
    if (woken && sessionRef.current) {
      followWake(sessionRef.current, turns.current.filter((t) => t.turnId).length).catch((e) => setError(errorText(e)));
    }
  };

  const statusText = statusError
    ? statusError
    : status === null
      ? "正在连接助手…"
      : status.available
        ? `助手已就绪${status.model?.id ? ` · ${status.model.id}` : ""}`
        : (kStatusReasons[status.reason ?? ""] ?? status.reason ?? "助手不可用");

  return (
    <aside className="zx-side zx-assistant" role="region" aria-label="创作助手">
      <div className="zx-toolbar">
        <strong>创作助手</strong>
        <span className="zx-spacer" />
        <button className="zx-button small" onClick={onClose}>
          关闭
        </button>
      </div>
      <div className="zx-task-line">
        <span className={available ? "zx-muted" : "zx-error"} data-testid="assistant-status" data-available={available}>
          {statusText}
        </span>
        <span className="zx-spacer" />
        <button
          className="zx-button small"
          disabled={running !== null}
          onClick={() =>
            void assistantApi
              .restart()
              .then(() => setNotice("助手已重启"))
              .catch((e) => setError(errorText(e)))
          }
        >
          重启助手
        </button>
      </div>
      <div className="zx-task-line">
        <select aria-label="会话" value={sessionId} disabled={!available || running !== null} onChange={(e) => void choose(e.target.value)}>
          <option value="">新对话</option>
          {sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.title}
            </option>
          ))}
        </select>
        <button className="zx-button small" disabled={!available || running !== null} onClick={() => void createSession()}>
          新建会话
        </button>
        <button className="zx-button small" disabled={!available || !sessionId || running !== null} onClick={() => void removeSession()}>
          删除会话
        </button>
      </div>
      <label className="zx-field">
        <span>助手权限</span>
        <select aria-label="助手权限" value={mode} disabled={running !== null} onChange={(e) => setMode(e.target.value)}>
          {kPermissionModes.map(([v, label]) => (
            <option key={v} value={v}>
              {label}（{v}）
            </option>
          ))}
        </select>
      </label>
      {autoRun !== null && (
        <label className="zx-task-line">
          <input type="checkbox" checked={autoRun} onChange={(e) => void toggleAutoRun(e.target.checked)} />
          技能脚本自动运行（不再逐次确认）
        </label>
      )}
      {isDurable(sessionId) && (
        <div className="zx-field" aria-label="固定技能" role="group">
          <span>固定技能</span>
          {context.pins.length === 0 && <span className="zx-muted">这个会话还没有固定技能</span>}
          <ul className="zx-history">
            {context.pins.map((p) => (
              <li key={p.skillId}>
                <span>
                  {p.skillName || p.skillId}
                  {p.version && ` ${p.version}`}
                </span>
                <span className="zx-spacer" />
                <button className="zx-button small" onClick={() => void changePins(context.pins.filter((q) => q.skillId !== p.skillId))}>
                  取消固定
                </button>
              </li>
            ))}
          </ul>
          {skills.length > 0 && (
            <div className="zx-task-line">
              <select aria-label="选择技能" value={pick} onChange={(e) => setPick(e.target.value)}>
                <option value="">选择技能…</option>
                {skills.map((s) => (
                  <option key={s.skillId} value={s.skillId}>
                    {s.skillName}
                  </option>
                ))}
              </select>
              <button className="zx-button small" disabled={!pick} onClick={pinSkill}>
                固定
              </button>
            </div>
          )}
        </div>
      )}
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p className="zx-muted" role="status">
          {notice}
        </p>
      )}
      {available && isDurable(sessionId) && <Continuations zadavuId={zadavuId} sessionId={sessionId} refresh={turns.current.length} />}
      <ul className="zx-assistant-turns" aria-label="助手轮次">
        {turns.current.map((t, i) => (
          <TurnView key={t.turnId || `local-${i}`} turn={t} zadavuId={zadavuId} onUndone={undone} onScript={scriptDone} />
        ))}
      </ul>
      <div className="zx-field">
        <textarea
          aria-label="给助手的消息"
          rows={3}
          value={message}
          placeholder={running ? "补充说明会送到正在进行的这一轮" : "告诉助手要在画布上做什么"}
          onChange={(e) => setMessage(e.target.value)}
        />
        <div className="zx-task-line">
          <span className="zx-spacer" />
          {running ? (
            <>
              <button className="zx-button small" disabled={!message.trim() || !sessionId} onClick={() => void steer()}>
                补充
              </button>
              <button className="zx-button small" onClick={() => void stop()}>
                停止
              </button>
            </>
          ) : (
            <button className="zx-button small primary" disabled={!available || !message.trim()} onClick={() => void send()}>
              发送
            </button>
          )}
        </div>
      </div>
    </aside>
  );
}

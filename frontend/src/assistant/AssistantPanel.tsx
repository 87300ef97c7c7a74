// The built-in assistant beside the canvas: the conversation (session)
// and how much the assistant may do, the chat with its streamed answer and
// the stop button, and the turns (`AssistantTurn.tsx`). What it reads of
// the server is in `assistantData.ts`. It offers only what the assistant
// routes do, and every refusal shows the route's own message.
import { useEffect, useReducer, useRef, useState } from "react";
import { errorText, newId } from "../api";
import { putAnswer, refresh, useServerData, useWrite, type Key } from "../serverData";
import { assistantApi, type SkillPin } from "./assistantApi";
import { assistantKeys, isDurable, sessionIdOf, skillContextOf, useAssistantData, useAssistantStatus } from "./assistantData";
import { TurnView } from "./AssistantTurn";
import { Continuations } from "./Continuations";
import { applyEvent, markUndone, mergedTurns, newTurn, turnsFromHistory, type ScriptProposal, type ShownTurn } from "./assistantTurns";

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
  // The host starts on the status poll; it is asked again until it runs.
  const statusRead = useAssistantStatus();
  const status = statusRead.data;
  const statusError = statusRead.error;
  const available = status?.available === true;
  // The session the user (or a stream) chose; until then the host's active one.
  const [chosen, setSessionId] = useState<string | null>(null);
  const data = useAssistantData(zadavuId, chosen, available);
  const { sessionId, sessions, autoRun, context, skills } = data;
  const [mode, setMode] = useState("zadavu");
  const [message, setMessage] = useState("");
  const [typo, setTypo] = useState("");
  const [pick, setPick] = useState("");
  const [running, setRunning] = useState<{ requestId: string } | null>(null);
  const [notice, setNotice] = useState("");
  // Turns are changed in place as the stream comes; `bump` redraws.
  const turns = useRef<ShownTurn[]>([]);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const sessionRef = useRef("");
  sessionRef.current = sessionId;
  // A confirmed script wakes the host, which goes on with its result in a
  // turn of its own: the history is followed until that turn has come and
  // ended (two minutes at most).
  const [waking, setWaking] = useState<{ sid: string; before: number; until: number } | null>(null);
  // The panel's writes go one at a time: a control that writes is off while
  // one is under way, so a choice made meanwhile is never dropped unseen.
  // The stop has its own, so that it goes through whatever else is running.
  const act = useWrite();
  const stopping = useWrite();
  const busy = act.pending;
  // The session's own controls wait for a running turn too.
  const locked = running !== null || busy;
  const error = typo || act.error || stopping.error || data.error;

  // The history is read when the session is shown and again once a turn
  // has ended; what it lists is merged with the turns streamed here.
  const history = useServerData(
    assistantKeys.history(zadavuId, sessionId),
    (signal) => assistantApi.history(zadavuId, sessionId, signal),
    { enabled: available && !running, every: waking && waking.sid === sessionId ? 500 : false },
  );
  const listed = history.data;
  const revised = useRef(onRevision);
  revised.current = onRevision;
  useEffect(() => {
    if (listed === null) return;
    const shown = turnsFromHistory(listed);
    turns.current = mergedTurns(shown, turns.current);
    bump();
    if (!waking || waking.sid !== sessionRef.current) return;
    const settled = !(typeof listed === "object" && listed !== null && !Array.isArray(listed) && listed.active);
    if (settled && shown.length > waking.before) {
      const newest = Math.max(0, ...shown.slice(waking.before).flatMap((t) => t.operations.map((op) => op.revision ?? 0)));
      if (newest > 0) revised.current(newest);
      setWaking(null);
      setNotice("");
    }
  }, [listed, waking]);
  useEffect(() => {
    if (!waking) return;
    const timer = window.setTimeout(() => {
      setWaking(null);
      setNotice("");
    }, waking.until - Date.now());
    return () => window.clearTimeout(timer);
  }, [waking]);

  const sessionsKey = assistantKeys.sessions(zadavuId);
  // Every write of the panel says its refusal in one place.
  const write = (fn: () => Promise<unknown>, changes: readonly Key[] = []) => {
    setTypo("");
    return act.run(fn, changes);
  };
  const showSession = (sid: string) => {
    turns.current = [];
    setSessionId(sid);
    bump();
  };

  const choose = (sid: string) =>
    void write(async () => {
      if (sid) await assistantApi.activate(zadavuId, sid);
      showSession(sid);
    });

  const createSession = () =>
    void write(async () => {
      const made = sessionIdOf(await assistantApi.newSession(zadavuId));
      showSession(made || sessionId);
    }, [sessionsKey]);

  const removeSession = () => {
    if (!sessionId) return;
    void write(async () => {
      await assistantApi.removeSession(zadavuId, sessionId);
      showSession("");
    }, [sessionsKey]);
  };

  const send = async () => {
    const text = message.trim();
    if (!text || running) return;
    setTypo("");
    act.clear();
    stopping.clear();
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
    // A turn may have named or begun the session.
    void refresh(sessionsKey);
  };

  const steer = () => {
    const text = message.trim();
    if (!text || !running || !sessionId) return;
    void write(async () => {
      await assistantApi.steer(zadavuId, sessionId, text, newId());
      setMessage("");
      setNotice("补充消息已送达");
    });
  };

  const stop = () => {
    if (!running) return;
    setTypo("");
    void stopping.run(async () => {
      await assistantApi.cancel(zadavuId, sessionId, sessionId ? running.requestId : "");
      setNotice("已请求停止");
    });
  };

  const toggleAutoRun = (on: boolean) =>
    void write(async () => putAnswer(assistantKeys.settings, await assistantApi.setAutoRun(on)));

  const changePins = (pins: SkillPin[]) =>
    void write(async () => {
      const got = await assistantApi.changeSkillContext(zadavuId, {
        sessionId,
        action: pins.length === 0 ? "clear" : "activate",
        expectedRevision: context.revision,
        requestId: newId(),
        ...(pins.length > 0 ? { pins } : {}),
      });
      putAnswer(assistantKeys.context(zadavuId, sessionId), skillContextOf(got));
    });

  const pinSkill = () => {
    const s = skills.find((k) => k.skillId === pick);
    if (!s || context.pins.some((p) => p.skillId === s.skillId)) return;
    changePins([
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

  const scriptDone = (turn: ShownTurn, p: ScriptProposal, woken: boolean) => {
    const i = turn.scriptProposals.findIndex((q) => q.proposalId === p.proposalId);
    if (i >= 0) turn.scriptProposals[i] = p;
    bump();
    if (woken && sessionRef.current) {
      setNotice("助手正在根据脚本结果继续…");
      setWaking({ sid: sessionRef.current, before: turns.current.filter((t) => t.turnId).length, until: Date.now() + 120_000 });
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
          disabled={locked}
          onClick={() =>
            void write(async () => {
              await assistantApi.restart();
              setNotice("助手已重启");
            }, [assistantKeys.status])
          }
        >
          重启助手
        </button>
      </div>
      <div className="zx-task-line">
        <select aria-label="会话" value={sessionId} disabled={!available || locked} onChange={(e) => choose(e.target.value)}>
          <option value="">新对话</option>
          {sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.title}
            </option>
          ))}
        </select>
        <button className="zx-button small" disabled={!available || locked} onClick={createSession}>
          新建会话
        </button>
        <button className="zx-button small" disabled={!available || !sessionId || locked} onClick={removeSession}>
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
          <input type="checkbox" checked={autoRun} disabled={busy} onChange={(e) => toggleAutoRun(e.target.checked)} />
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
                <button className="zx-button small" disabled={busy} onClick={() => changePins(context.pins.filter((q) => q.skillId !== p.skillId))}>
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
              <button className="zx-button small" disabled={!pick || busy} onClick={pinSkill}>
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
              <button className="zx-button small" disabled={!message.trim() || !sessionId || busy} onClick={steer}>
                补充
              </button>
              <button className="zx-button small" onClick={stop}>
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

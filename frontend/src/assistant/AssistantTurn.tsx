// One turn of the assistant's conversation as the panel shows it: what was
// asked, the streamed answer, the operations it ran, its change and
// outputs, its undo, and the generation and script runs it waits for the
// user to confirm.
import { useContext, useState } from "react";
import { resourceFileUrl } from "../api";
import { keys } from "../keys";
import { useWrite } from "../serverData";
import { TaskStoreContext } from "../canvas/taskStore";
import { assistantApi } from "./assistantApi";
import { changeSummary, parseScriptProposal, startedTaskIds, turnChanged, type ProductionProposal, type ScriptProposal, type ShownTurn } from "./assistantTurns";

const kOperationStates: Record<string, string> = { running: "进行中", done: "完成", failed: "失败" };
const kScriptStates: Record<string, string> = {
  pending: "等待确认",
  running: "运行中",
  completed: "已完成",
  failed: "运行失败",
  cancelled: "已取消",
};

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
  const write = useWrite();
  const { pending: busy, error } = write;
  const run = () =>
    write.run(async () => {
      const answer = await assistantApi.runScript(zadavuId, proposal.turnId || turnId, proposal.proposalId, remember);
      const p = parseScriptProposal(answer.result ? { ...answer.proposal, result: answer.result } : answer.proposal);
      if (p) onDone(p, answer.woken === true);
    });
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
  const write = useWrite();
  const { pending: busy, error } = write;
  const [done, setDone] = useState("");
  const boardTasks = useContext(TaskStoreContext);
  // The tasks it makes join the canvas's task lists and show on their nodes.
  const confirm = () =>
    write.run(async () => {
      await assistantApi.productionRunnable(zadavuId, turnId, proposal.proposalId);
      const result = await assistantApi.confirmProduction(zadavuId, turnId, {
        proposalId: proposal.proposalId,
        kind: proposal.kind,
        nodeIds: proposal.nodeIds,
        continuePlan: proposal.plan,
      });
      const tasks = Array.isArray(result.taskIds) ? result.taskIds.length : Array.isArray(result.tasks) ? result.tasks.length : 0;
      for (const id of startedTaskIds(result)) boardTasks?.follow(id);
      setDone(tasks > 0 ? `已提交 ${tasks} 个生成任务` : "已提交生成");
    }, [keys.tasks, keys.canvasTasks(zadavuId)]);
  return (
    <div className="zx-assistant-card" role="group" aria-label="生成确认" data-proposal-id={proposal.proposalId}>
      <strong>确认生成</strong>
      <div>
        {proposal.targets.length} 个{proposal.kind === "video" ? "视频" : proposal.kind === "image" ? "图片" : proposal.kind}目标
        {proposal.model && ` · ${proposal.model}`}
      </div>
      {proposal.targets.length > 0 && <div className="zx-muted">{proposal.targets.join("、")}</div>}
      {proposal.estimate && (
        <div className="zx-muted" data-testid="proposal-estimate">
          {/* The workspace's estimate names itself ("预计费用：…"). */}
          {proposal.estimate.startsWith("预计") ? proposal.estimate : `预计：${proposal.estimate}`}
        </div>
      )}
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

export function TurnView({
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
  const write = useWrite();
  const { pending: busy, error } = write;
  const undo = () =>
    write.run(async () => {
      const { revision } = await assistantApi.undo(zadavuId, turn.turnId);
      onUndone(turn, revision);
    });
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


import { useState, type FormEvent } from "react";
import { keys } from "../keys";
import { refresh, useServerData } from "../serverData";
import { ActionState, useAction } from "../settings/action";
import {
  agentApi,
  type AgentCall,
  type AgentClient,
  type AgentClientList,
  type GenerationOrder,
  type Integration,
  type NewClient,
  type OutsideWrite,
} from "./agentApi";
import "../settings/settings.css";

// The owner's page for outside coding agents: the registered clients, a
// new registration whose token is shown once, the one-click connections,
// the generation orders an "ask" client left for approval and the outside
// canvas writes that can be undone. Every failure shows the route's own
// message.

const kKindText: Record<string, string> = {
  codex: "Codex",
  claude: "Claude Code",
  cursor: "Cursor",
  "claude-desktop": "Claude Desktop",
  other: "其他客户端",
};
const kModeText: Record<string, string> = { "read-only": "只读", "read-write": "读写" };
const kApprovalText: Record<string, string> = {
  ask: "生成前需我批准",
  caller: "按客户端的请求",
  auto: "自动提交",
};
const kOrderStatusText: Record<string, string> = {
  pending: "待批准",
  approved: "已批准",
  submitted: "已提交",
  rejected: "已拒绝",
  expired: "已过期",
};

function when(text: string | null | undefined): string {
  if (!text) return "从未使用";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

function ClientRow({ client }: { client: AgentClient }) {
  const action = useAction();
  return (
    <tr data-client-id={client.id}>
      <td>{kKindText[client.kind] ?? client.kind}</td>
      <td>
        {client.label}
        {client.desktopIntegration && <span className="zx-muted"> · 一键接入</span>}
      </td>
      <td>{kModeText[client.mode] ?? client.mode}</td>
      <td>{kApprovalText[client.approvalMode] ?? client.approvalMode}</td>
      <td>{when(client.lastUsedAt)}</td>
      <td className="zx-settings-actions">
        <button
          className="zx-button small"
          disabled={action.pending}
          onClick={() =>
            void action.run(async () => {
              await agentApi.revoke(client.id);
            }, [kClients])
          }
        >
          撤销
        </button>
        <ActionState action={action} />
      </td>
    </tr>
  );
}

function Clients({ list }: { list: AgentClient[] }) {
  return (
    <section role="region" aria-label="已登记的客户端">
      <h2>已登记的客户端</h2>
      {list.length === 0 ? (
        <p className="zx-muted">还没有登记外部客户端</p>
      ) : (
        <table className="zx-settings-table">
          <thead>
            <tr>
              <th>类型</th>
              <th>名称</th>
              <th>权限</th>
              <th>批准方式</th>
              <th>最近使用</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {list.map((c) => (
              <ClientRow key={c.id} client={c} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function CopyBlock({ label, text }: { label: string; text: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div className="zx-field">
      <span>{label}</span>
      <pre className="zx-update-notes" data-testid="setup-text">
        {text}
      </pre>
      <div className="zx-toolbar">
        <button
          className="zx-button small"
          onClick={() =>
            void navigator.clipboard?.writeText(text).then(
              () => setCopied(true),
              () => setCopied(false),
            )
          }
        >
          复制
        </button>
        {copied && <span className="zx-settings-ok">已复制</span>}
      </div>
    </div>
  );
}

function Register() {
  const [kind, setKind] = useState("codex");
  const [label, setLabel] = useState("");
  const [mode, setMode] = useState("read-only");
  const [approvalMode, setApprovalMode] = useState("ask");
  // The token lives only here: it is never fetched again.
  const [made, setMade] = useState<NewClient | null>(null);
  const action = useAction();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void action.run(async () => {
      setMade(null);
      const got = await agentApi.register({ kind, label, mode, approvalMode });
      setMade(got);
      return "已登记，令牌只显示这一次";
    }, [kClients]);
  };
  return (
    <section role="region" aria-label="登记客户端">
      <h2>登记客户端</h2>
      <form className="zx-settings-form" onSubmit={submit}>
        <label className="zx-field">
          <span>客户端</span>
          <select aria-label="客户端" value={kind} onChange={(e) => setKind(e.target.value)}>
            {Object.entries(kKindText).map(([k, text]) => (
              <option key={k} value={k}>
                {text}
              </option>
            ))}
          </select>
        </label>
        <label className="zx-field">
          <span>名称</span>
          <input aria-label="名称" value={label} onChange={(e) => setLabel(e.target.value)} placeholder="留空则用客户端类型" />
        </label>
        <label className="zx-field">
          <span>权限</span>
          <select aria-label="权限" value={mode} onChange={(e) => setMode(e.target.value)}>
            <option value="read-only">只读</option>
            <option value="read-write">读写</option>
          </select>
        </label>
        <label className="zx-field">
          <span>批准方式</span>
          <select aria-label="批准方式" value={approvalMode} onChange={(e) => setApprovalMode(e.target.value)}>
            {Object.entries(kApprovalText).map(([k, text]) => (
              <option key={k} value={k}>
                {text}
              </option>
            ))}
          </select>
        </label>
        <div className="zx-toolbar">
          <button className="zx-button primary" type="submit" disabled={action.pending}>
            登记
          </button>
        </div>
        <ActionState action={action} />
        {made && (
          <div className="zx-field" data-testid="new-client">
            <CopyBlock label="令牌（只显示这一次）" text={made.token} />
            <CopyBlock label={made.setup.title} text={made.setup.command ?? made.setup.json ?? ""} />
          </div>
        )}
      </form>
    </section>
  );
}

function IntegrationCard({ item: shown }: { item: Integration }) {
  const action = useAction();
  // What a disconnect could not undo in the tool itself.
  const [warning, setWarning] = useState("");
  const run = (what: "connect" | "disconnect") =>
    void action.run(async () => {
      setWarning("");
      if (what === "connect") {
        await agentApi.connect(shown.kind);
        return `已接入 ${shown.name}`;
      }
      const got = await agentApi.disconnect(shown.kind);
      setWarning(got.warning ?? "");
      return `已断开 ${shown.name}`;
    }, [kClients]);
  return (
    <article className="zx-card" role="group" aria-label={shown.name} data-kind={shown.kind}>
      <h3>{shown.name}</h3>
      <dl className="zx-settings-facts">
        <div>
          <dt>命令行</dt>
          <dd data-testid="detected">{shown.detected ? "已检测到" : "未检测到"}</dd>
        </div>
        <div>
          <dt>连接</dt>
          <dd data-testid="connected">{shown.connected ? "已接入" : "未接入"}</dd>
        </div>
        <div>
          <dt>使用说明</dt>
          <dd>{shown.skillInstalled ? "已安装" : "未安装"}</dd>
        </div>
      </dl>
      {shown.needsRetry && (
        <p className="zx-error" data-testid="needs-retry">
          连接状态不完整，请重新接入。
        </p>
      )}
      <div className="zx-toolbar">
        <button className="zx-button primary" disabled={action.pending} onClick={() => run("connect")}>
          {shown.connected ? "重新接入" : "接入"}
        </button>
        {(shown.connected || shown.needsRetry) && (
          <button className="zx-button" disabled={action.pending} onClick={() => run("disconnect")}>
            断开
          </button>
        )}
      </div>
      <ActionState action={action} pendingText="正在配置…" />
      {warning && (
        <p className="zx-notice" data-testid="warning">
          {warning}
        </p>
      )}
    </article>
  );
}

function OrderRow({ order }: { order: GenerationOrder }) {
  const action = useAction();
  return (
    <li className="zx-task" data-proposal-id={order.proposalId} data-status={order.status}>
      <div className="zx-task-head">
        <strong>{order.callerClient || "外部客户端"}</strong>
        <span className="zx-muted">
          {order.model || order.kind} · {(order.nodeIds ?? []).length} 个节点 · 画布 {order.zadavuId}
        </span>
        <span data-testid="order-status">{kOrderStatusText[order.status] ?? order.status}</span>
      </div>
      {order.status === "pending" && (
        <div className="zx-toolbar">
          <button
            className="zx-button small primary"
            disabled={action.pending}
            onClick={() =>
              void action.run(async () => {
                await agentApi.approve(order.proposalId);
                return "已批准";
              }, [kOrders])
            }
          >
            批准
          </button>
        </div>
      )}
      <ActionState action={action} />
    </li>
  );
}

function WriteRow({ write }: { write: OutsideWrite }) {
  const action = useAction();
  return (
    <li className="zx-task" data-op-id={write.opId}>
      <div className="zx-task-head">
        <strong>{write.clientLabel || "外部客户端"}</strong>
        <span className="zx-muted zx-task-prompt">{write.summary || write.op}</span>
        <span className="zx-muted">{when(write.createdAt)}</span>
      </div>
      <div className="zx-toolbar">
        {write.undone ? (
          <span className="zx-muted">已撤销</span>
        ) : (
          <button
            className="zx-button small"
            disabled={action.pending}
            onClick={() =>
              void action.run(async () => {
                await agentApi.undo(write);
                return "已撤销";
              }, [kWrites])
            }
          >
            撤销
          </button>
        )}
      </div>
      <ActionState action={action} />
    </li>
  );
}

function billingText(call: AgentCall): string {
  if (call.amountCny !== undefined) return `¥${call.amountCny.toFixed(2)}`;
  switch (call.billing) {
    case "none":
      return "不计费";
    case "replay":
      return "重复请求，不再计费";
    case "tasks":
      return "按任务计费";
    default:
      return "费用待定";
  }
}

function CallRow({ call }: { call: AgentCall }) {
  return (
    <li className="zx-task" data-call-id={call.id}>
      <div className="zx-task-head">
        <strong>{call.client}</strong>
        <span className="zx-muted">{call.tool || "工具列表"}</span>
        {call.model && <span className="zx-muted">{call.model}</span>}
        <span data-testid="call-result">{call.failed ? "失败" : "成功"}</span>
      </div>
      <div className="zx-task-line">
        <span className="zx-muted">{when(call.at)}</span>
        <span>{billingText(call)}</span>
      </div>
    </li>
  );
}

const kClients = [...keys.agents, "clients"];
const kOrders = [...keys.agents, "orders"];
const kWrites = [...keys.agents, "writes"];

// A list read of its own: its failure shows in its section only.
function useList<T>(key: readonly unknown[], read: () => Promise<T[]>) {
  const { data: items, error } = useServerData(key, read);
  return { items, error };
}

export default function AgentsPage() {
  const { data: list, error } = useServerData<AgentClientList>(kClients, () => agentApi.clients());
  const orders = useList(kOrders, () => agentApi.orders());
  const writes = useList(kWrites, () => agentApi.writes());
  const activity = useList([...keys.agents, "activity"], () => agentApi.activity());
  return (
    <div className="zx-page zx-settings-body" role="region" aria-label="外部 Agent">
      <div className="zx-toolbar">
        <h1>外部 Agent</h1>
        <span className="zx-spacer" />
        <button
          className="zx-button"
          onClick={() => void refresh(keys.agents)}
        >
          刷新
        </button>
      </div>
      {error && (
        <p className="zx-error" role="alert">
          {error}
        </p>
      )}
      {list?.integrations && (
        <section role="region" aria-label="一键接入">
          <h2>一键接入</h2>
          {!list.cli.available && <p className="zx-muted">安装文件中缺少命令行程序，无法接入外部工具。</p>}
          <div className="zx-toolbar">
            {list.integrations.map((i) => (
              <IntegrationCard key={i.kind} item={i} />
            ))}
          </div>
        </section>
      )}
      {list && <Clients list={list.clients} />}
      <Register />
      <section role="region" aria-label="待批准的生成单">
        <h2>生成单</h2>
        {orders.error && <p className="zx-error">{orders.error}</p>}
        {orders.items && orders.items.length === 0 && <p className="zx-muted">没有外部客户端的生成单</p>}
        <ul className="zx-task-list">
          {(orders.items ?? []).map((o) => (
            <OrderRow key={o.proposalId} order={o} />
          ))}
        </ul>
      </section>
      <section role="region" aria-label="外部写入">
        <h2>最近的外部写入</h2>
        {writes.error && <p className="zx-error">{writes.error}</p>}
        {writes.items && writes.items.length === 0 && <p className="zx-muted">没有外部写入</p>}
        <ul className="zx-task-list">
          {(writes.items ?? []).map((w) => (
            <WriteRow key={w.opId} write={w} />
          ))}
        </ul>
      </section>
      <section role="region" aria-label="最近调用">
        <h2>最近调用</h2>
        {activity.error && <p className="zx-error">{activity.error}</p>}
        {activity.items && activity.items.length === 0 && <p className="zx-muted">外部客户端还没有调用过工具</p>}
        <ul className="zx-task-list">
          {(activity.items ?? []).map((c) => (
            <CallRow key={c.id} call={c} />
          ))}
        </ul>
      </section>
    </div>
  );
}

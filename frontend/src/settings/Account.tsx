import { useEffect, useRef, useState } from "react";
import { api, type Options, type Schemas } from "../api";
import { keys } from "../keys";
import { putAnswer, useServerData, useWrite } from "../serverData";
import { ActionState, useAction } from "./action";

// The managed account: signing in with a device code confirmed in the
// browser, the balance and the wallet, the managed channel's models and
// the disconnect. While a sign-in runs the state is read every 2 s.

type ConnectionSummary = Schemas["ConnectionSummary"];
type Checkout = Schemas["Checkout"];
type Reconcile = Schemas["Reconcile"];

const zolvex = {
  status: (refresh: boolean) => api.get("/zolvex/connection", { query: { refresh: refresh ? "1" : undefined } }),
  start: () => api.post("/zolvex/connection/start"),
  cancel: () => api.post("/zolvex/connection/cancel"),
  disconnect: () => api.post("/zolvex/connection/disconnect"),
  sync: () => api.post("/zolvex/connection/sync"),
  openWallet: () => api.post("/zolvex/connection/open-wallet"),
  topUpInfo: () => api.get("/zolvex/connection/topup/info"),
  checkout: (body: Options<"/zolvex/connection/topup/checkout", "post">["body"]) =>
    api.post("/zolvex/connection/topup/checkout", { body }),
  reconcile: (tradeNo: string) => api.post("/zolvex/connection/topup/reconcile", { body: { tradeNo } }),
};

const kStateText: Record<string, string> = {
  disconnected: "未连接",
  connecting: "正在连接",
  pending: "等待浏览器确认",
  connected: "已连接",
  cancelled: "已取消",
  expired: "授权已过期",
  rejected: "授权被拒绝",
  revoked: "连接已失效",
  connection_error: "连接失败",
  catalog_failed: "已连接，模型列表读取失败",
  store_error: "保存连接失败",
};

const kPollStates = new Set(["pending", "connecting"]);

function TopUp() {
  // Read when the top-up opens; until the user picks, the first method and
  // amount offered.
  const infoRead = useServerData([...keys.connection, "top-up"], () => zolvex.topUpInfo());
  const info = infoRead.data;
  const [pickedMethod, setMethod] = useState("");
  const method = pickedMethod || (info?.payMethods[0]?.type ?? (info?.card ? "card" : ""));
  const [pickedAmount, setAmount] = useState<number | null>(null);
  const amount = pickedAmount ?? (info ? (info.amountOptions[0] ?? info.minTopup) : 0);
  const [amountUsd, setAmountUsd] = useState("");
  const [order, setOrder] = useState<Checkout | null>(null);
  const [result, setResult] = useState<Reconcile | null>(null);
  const paying = useAction();
  const checkout = (tradeNo?: string) =>
    paying.run(async () => {
      const body = tradeNo
        ? { paymentMethod: order?.paymentMethod || method, tradeNo }
        : method === "card"
          ? { paymentMethod: method, amountUsd }
          : { paymentMethod: method, amount };
      const got = await zolvex.checkout(body);
      setOrder(got);
      setResult(null);
      if (!got.opened) return got.openError || "";
      return "已打开支付页";
    });
  const reconcile = () =>
    paying.run(async () => {
      if (!order) return;
      const got = await zolvex.reconcile(order.tradeNo);
      setResult(got);
      putAnswer(keys.connection, got.connection);
      if (got.settled) return "充值已到账";
      return got.retryAfter ? `${got.message || "支付尚未完成"}，请在 ${got.retryAfter} 秒后再查询` : got.message || "支付尚未完成";
    });
  return (
    <div className="zx-settings-subsection" aria-label="充值">
      <h3>充值</h3>
      {infoRead.loading && <p className="zx-muted" role="status">正在读取充值配置…</p>}
      {infoRead.error && <p className="zx-error" role="alert">{infoRead.error}</p>}
      {info && (
        <>
          <label>
            支付方式
            <select value={method} onChange={(e) => setMethod(e.target.value)} aria-label="支付方式">
              {info.payMethods.map((m) => (
                <option key={m.type} value={m.type}>
                  {m.name}
                </option>
              ))}
              {info.card && <option value="card">银行卡（{info.card.paymentCurrency}）</option>}
            </select>
          </label>
          {method === "card" ? (
            <label>
              金额（{info.card?.paymentCurrency}）
              <input value={amountUsd} onChange={(e) => setAmountUsd(e.target.value)} aria-label="美元金额" />
            </label>
          ) : (
            <div role="group" aria-label="充值金额">
              {info.amountOptions.map((a) => (
                <button key={a} className={"zx-button" + (a === amount ? " primary" : "")} onClick={() => setAmount(a)}>
                  ¥{a}
                </button>
              ))}
            </div>
          )}
          <button className="zx-button primary" disabled={paying.pending || !method} onClick={() => void checkout()}>
            去支付
          </button>
          {order && (
            <p>
              订单 {order.tradeNo}{" "}
              <button className="zx-button" onClick={() => void checkout(order.tradeNo)}>
                重新打开支付页
              </button>{" "}
              <button className="zx-button" onClick={() => void reconcile()}>
                我已完成支付
              </button>
            </p>
          )}
          {result && <p data-testid="topup-status">{result.status}</p>}
          <ActionState action={paying} />
        </>
      )}
    </div>
  );
}

export function Account() {
  // Read every 2 s while a connection is being made.
  const read = useServerData(keys.connection, () => zolvex.status(false), {
    every: (s) => (s && kPollStates.has(s.state ?? "") ? 2000 : false),
  });
  const summary = read.data;
  const [showTopUp, setShowTopUp] = useState(false);
  const action = useAction();
  // The balance asked of the account: a failed one still shows the state
  // as it stands, read again.
  const balance = useWrite();
  const { run: runBalance } = balance;
  const { reload } = read;
  const refreshBalance = () =>
    void runBalance(async () => putAnswer(keys.connection, await zolvex.status(true))).then((ok) => !ok && reload());
  const error = balance.error || read.error;
  // The balance is refreshed when the page opens with a connected account.
  const askedBalance = useRef(false);
  const openConnected = !!summary?.hasCredential && summary.state === "connected";
  useEffect(() => {
    if (!openConnected || askedBalance.current) return;
    askedBalance.current = true;
    void runBalance(async () => putAnswer(keys.connection, await zolvex.status(true))).then((ok) => !ok && reload());
  }, [openConnected, runBalance, reload]);
  const state = summary?.state ?? "";
  const act = (fn: () => Promise<ConnectionSummary>) =>
    action.run(async () => {
      putAnswer(keys.connection, await fn());
    });
  const connected = !!summary?.hasCredential && (state === "connected" || state === "catalog_failed");
  const name = summary?.account?.display_name || summary?.account?.username || "";
  return (
    <section className="zx-settings-section" aria-label="Zolvex 账户">
      <h2>Zolvex 账户</h2>
      <p data-testid="zolvex-state">{kStateText[state] ?? (state || "正在读取…")}</p>
      {summary?.errorReason && (
        <p className={state === "pending" || state === "connecting" ? "zx-muted" : "zx-error"} role="alert" data-testid="zolvex-reason">
          {summary.errorReason}
        </p>
      )}
      {error && <p className="zx-error" role="alert">{error}</p>}
      {state === "pending" && summary?.userCode && (
        <div data-testid="zolvex-device">
          <p>
            确认码 <strong data-testid="zolvex-user-code">{summary.userCode}</strong>{" "}
            <button className="zx-button" onClick={() => void navigator.clipboard?.writeText(summary.userCode ?? "")}>
              复制
            </button>
          </p>
          {summary.verificationUri && (
            <p>
              在浏览器中打开{" "}
              <a href={summary.verificationUri} target="_blank" rel="noreferrer" data-testid="zolvex-verification">
                {summary.verificationUri}
              </a>{" "}
              完成授权
            </p>
          )}
          <button className="zx-button" disabled={action.pending} onClick={() => void act(zolvex.cancel)}>
            取消连接
          </button>
        </div>
      )}
      {connected && (
        <dl className="zx-settings-facts" data-testid="zolvex-account">
          <dt>账户</dt>
          <dd data-testid="zolvex-account-name">{name}</dd>
          <dt>余额</dt>
          <dd data-testid="zolvex-balance">{summary?.balance === "unknown" ? "—" : `¥${summary?.balanceCny ?? ""}`}</dd>
          <dt>模型列表</dt>
          <dd data-testid="zolvex-catalog">
            {summary?.catalogSyncing ? "正在同步" : summary?.catalogFailed ? "读取失败" : "已同步"}
          </dd>
        </dl>
      )}
      <div className="zx-settings-actions">
        {!summary?.hasCredential && !kPollStates.has(state) && (
          <button className="zx-button primary" disabled={action.pending} onClick={() => void act(zolvex.start)}>
            连接 Zolvex
          </button>
        )}
        {connected && (
          <>
            <button className="zx-button" onClick={refreshBalance}>
              刷新余额
            </button>
            <button className="zx-button" disabled={action.pending} onClick={() => void act(zolvex.sync)}>
              同步模型
            </button>
            <button className="zx-button" onClick={() => setShowTopUp((v) => !v)}>
              充值
            </button>
            <button
              className="zx-button"
              onClick={() =>
                void action.run(async () => {
                  await zolvex.openWallet();
                  return "已打开钱包";
                })
              }
            >
              打开钱包
            </button>
          </>
        )}
        {(summary?.hasCredential || (state !== "disconnected" && state !== "")) && (
          <button className="zx-button" disabled={action.pending} onClick={() => void act(zolvex.disconnect)}>
            断开连接
          </button>
        )}
      </div>
      <ActionState action={action} />
      {connected && showTopUp && <TopUp />}
    </section>
  );
}

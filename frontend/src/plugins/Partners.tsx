// The partner plug-ins: the official presets of partners' model services
// that the program keeps installed while their offer is live. Each row says
// whether it is installed, needs repair, stands in a conflict with a
// plug-in of the same id, or was retired, with the partner's promotion,
// its window and links; "同步合作伙伴插件" installs the live ones that are
// missing and repairs the broken ones, and says each failure by name.
import { useState } from "react";
import { keys } from "../keys";
import { useServerData, useWrite } from "../serverData";
import { pluginApi, type Partner, type PartnerCatalogue } from "./pluginApi";


function stateText(p: Partner): string {
  if (p.retired) return p.installed ? "已下架（仍保留在本机）" : "已下架";
  if (p.installErrorKind === "conflict") return "与本机插件冲突";
  if (p.repairNeeded) return "需要修复";
  if (p.installed) return p.enabled ? "已安装并启用" : "已安装，未启用";
  return p.live ? "未安装" : "不在活动期";
}

function windowText(p: Partner): string {
  if (p.from && p.until) return `活动期 ${p.from} 至 ${p.until}`;
  if (p.from) return `活动期自 ${p.from} 起`;
  if (p.until) return `活动期至 ${p.until}`;
  return "";
}

function PartnerRow({ p, error }: { p: Partner; error?: string }) {
  const shownError = error || p.installError || "";
  const windowWords = windowText(p);
  return (
    <tr data-partner-id={p.id} data-state={p.retired ? "retired" : p.installed ? "installed" : "missing"}>
      <td className="zx-partner-logo">{p.iconUrl ? <img src={p.iconUrl} alt="" width={32} height={32} /> : null}</td>
      <td>
        <strong>{p.name || p.presetId}</strong>
        <div className="zx-muted">{p.id}</div>
        {p.promoText && <div data-testid="partner-promo">{p.promoText}</div>}
        {windowWords && <div className="zx-muted">{windowWords}</div>}
      </td>
      <td>
        <span data-testid="partner-state">{stateText(p)}</span>
        {shownError && (
          <div className="zx-error" data-testid="partner-error">
            {shownError}
          </div>
        )}
      </td>
      <td className="zx-partner-links">
        {p.websiteUrl && (
          <a href={p.websiteUrl} target="_blank" rel="noopener noreferrer">
            官网
          </a>
        )}
        {p.keysUrl && (
          <a href={p.keysUrl} target="_blank" rel="noopener noreferrer">
            获取密钥
          </a>
        )}
      </td>
    </tr>
  );
}

// How the last synchronisation went, and its colour: done only when it
// read the partner list fresh; from the copy this machine kept it says so,
// since a partner added or changed since then was not seen.
export function syncOutcome(complete: boolean, failed: number): { text: string; className: string } {
  const notInstalled = failed ? `，${failed} 个插件未能安装` : "";
  if (!complete) {
    return { text: `暂时读不到最新的合作伙伴列表，只按本机保存的列表同步${notInstalled}`, className: "zx-settings-warning" };
  }
  return { text: `同步完成${notInstalled}`, className: failed ? "zx-error" : "zx-settings-ok" };
}

function SyncOutcome({ catalogue, failed }: { catalogue: PartnerCatalogue; failed: number }) {
  const said = syncOutcome(catalogue.complete, failed);
  return (
    <span className={said.className} role="status" data-testid="partner-sync">
      {said.text}
    </span>
  );
}

export function Partners({ registry }: { registry: string }) {
  const list = useServerData<PartnerCatalogue>([...keys.plugins, "partners", registry], () => pluginApi.partners(registry));
  const sync = useWrite();
  // The last synchronisation's answer: its list replaces the read until the
  // next read, and its errors are said on their rows.
  const [synced, setSynced] = useState<{ at: PartnerCatalogue; registry: string } | null>(null);
  const shown = synced && synced.registry === registry ? synced.at : list.data;
  const errors = synced && synced.registry === registry ? (synced.at.errors ?? {}) : {};
  const failed = Object.keys(errors).length;
  const run = () =>
    void sync.run(async () => {
      const got = await pluginApi.syncPartners(registry);
      setSynced({ at: got, registry });
      // The installed list changes with the synchronisation.
    }, [keys.pluginList, keys.pluginUpdates]);
  return (
    <section role="region" aria-label="合作伙伴插件">
      <div className="zx-toolbar">
        <button className="zx-button primary" disabled={sync.pending} onClick={run}>
          同步合作伙伴插件
        </button>
        {sync.pending && <span className="zx-muted">正在同步…</span>}
        {synced && !sync.pending && <SyncOutcome catalogue={synced.at} failed={failed} />}
      </div>
      {sync.error && (
        <p className="zx-error" role="alert">
          {sync.error}
        </p>
      )}
      {list.error && !shown && <p className="zx-error">{list.error}</p>}
      {shown && !shown.complete && (
        <p className="zx-muted" data-testid="partners-offline">
          暂时读不到最新的合作伙伴列表，以下是本机保存的列表。
        </p>
      )}
      {!shown && !list.error && <p className="zx-muted">正在读取合作伙伴…</p>}
      {shown && shown.partners.length === 0 && <p className="zx-muted">暂无合作伙伴插件</p>}
      {shown && shown.partners.length > 0 && (
        <table className="zx-settings-table" aria-label="合作伙伴插件列表">
          <tbody>
            {shown.partners.map((p) => (
              <PartnerRow key={p.id} p={p} error={errors[p.id]} />
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

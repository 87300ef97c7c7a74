import { useState, type FormEvent } from "react";
import { keys } from "../keys";
import { useServerData } from "../serverData";
import { ActionState, useAction } from "../settings/action";
import { Markdown } from "./markdown";
import { Partners } from "./Partners";
import { pluginApi, type MarketItem, type PluginList, type PluginUpdate, type PluginView } from "./pluginApi";
import "../settings/settings.css";

// The plug-ins page: the installed plug-ins with their status, switches,
// updates and removal; the market (curated rows and search, README in a
// dialog); the partner plug-ins with their synchronisation; and installs
// by source or uploaded archive. Every failure shows
// the route's own message, and the list is read again from the server
// after each change. No plug-in script runs in this page.

const kRegistries = [
  { value: "", label: "默认下载源" },
  { value: "https://registry.npmmirror.com", label: "npmmirror" },
  { value: "https://registry.npmjs.org", label: "npmjs" },
];

const kStatusText: Record<string, string> = { enabled: "已启用", disabled: "已停用", invalid: "无效" };
const kSourceText: Record<string, string> = {
  system: "系统",
  bundled: "内置",
  official: "官方",
  package: "npm 包",
  uploaded: "上传",
};

function InstalledRow({
  view,
  list,
  update,
  registry,
}: {
  view: PluginView;
  list: PluginList;
  update?: PluginUpdate;
  registry: string;
}) {
  const action = useAction();
  const id = view.manifest.id;
  const state = list.states[id];
  const available = state ? state.platformAvailable : true;
  const shown = view.status === "enabled" && !available ? "disabled" : view.status;
  // A refused step reads the list again too: what is shown is what stands.
  const run = (fn: () => Promise<unknown>) =>
    void action.run(
      async () => {
        await fn();
      },
      [keys.plugins],
      { refreshRefused: true },
    );
  return (
    <tr data-plugin-id={id} data-status={shown}>
      <td>
        <strong>{view.manifest.name || id}</strong>
        <div className="zx-muted">{id}</div>
      </td>
      <td>{view.manifest.version}</td>
      <td>{kSourceText[view.source] ?? view.source}</td>
      <td>
        <span data-testid="plugin-status">{kStatusText[shown] ?? shown}</span>
        {view.error && <div className="zx-error">{view.error}</div>}
        {state?.blockedReason && <div className="zx-muted">{state.blockedReason}</div>}
      </td>
      <td className="zx-settings-actions">
        <button
          className="zx-button small"
          disabled={action.pending}
          onClick={() => run(() => pluginApi.setAvailable(id, !available))}
        >
          {available ? "停用" : "启用"}
        </button>
        {state?.canToggle && (
          <label>
            <input
              type="checkbox"
              checked={state.userEnabled}
              disabled={action.pending}
              onChange={(e) => run(() => pluginApi.setActivation(id, e.target.checked))}
            />
            我使用
          </label>
        )}
        {update && (
          <button
            className="zx-button small"
            disabled={action.pending}
            onClick={() => run(() => pluginApi.update(id, registry))}
          >
            更新到 {update.latest}
          </button>
        )}
        {view.source === "package" || view.source === "uploaded" ? (
          <button
            className="zx-button small danger"
            disabled={action.pending}
            onClick={() => {
              if (window.confirm(`确定移除插件 ${view.manifest.name || id} 吗？`)) {
                run(() => pluginApi.remove(id));
              }
            }}
          >
            移除
          </button>
        ) : null}
        <ActionState action={action} />
      </td>
    </tr>
  );
}

function Installed({
  list,
  updates,
  registry,
}: {
  list: PluginList;
  updates: PluginUpdate[];
  registry: string;
}) {
  if (list.plugins.length === 0) return <p className="zx-muted">还没有安装插件</p>;
  return (
    <table className="zx-settings-table" aria-label="已安装的插件">
      <thead>
        <tr>
          <th>插件</th>
          <th>版本</th>
          <th>来源</th>
          <th>状态</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {list.plugins.map((v) => (
          <InstalledRow
            key={v.manifest.id}
            view={v}
            list={list}
            update={updates.find((u) => u.id === v.manifest.id)}
            registry={registry}
          />
        ))}
      </tbody>
    </table>
  );
}

function ReadmeDialog({ item, registry, onClose }: { item: MarketItem; registry: string; onClose: () => void }) {
  const read = useServerData([...keys.plugins, "readme", registry, item.id], () => pluginApi.readme(item.id, registry));
  const text = read.data?.readme ?? null;
  const { error } = read;
  return (
    <div className="zx-dialog-backdrop">
      <div className="zx-dialog" role="dialog" aria-modal="true" aria-label={`${item.name || item.id} 说明`}>
        <h2>{item.name || item.id}</h2>
        {error ? <p className="zx-error">{error}</p> : text === null ? <p className="zx-muted">正在读取说明…</p> : <Markdown text={text} />}
        <div className="zx-dialog-actions">
          <button className="zx-button" autoFocus onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    </div>
  );
}

function Market({ registry }: { registry: string }) {
  const [query, setQuery] = useState("");
  // The search asked for: the curated rows until the user searches.
  const [asked, setAsked] = useState("");
  const read = useServerData([...keys.plugins, "market", registry, asked], () =>
    asked ? pluginApi.search(asked, registry) : pluginApi.curated(registry),
  );
  const items: MarketItem[] | null = read.data?.items ?? null;
  const search = (text: string) => (text.trim() === asked ? read.reload() : setAsked(text.trim()));
  const [reading, setReading] = useState<MarketItem | null>(null);
  const install = useAction();
  return (
    <section role="region" aria-label="插件市场">
      <form
        className="zx-toolbar"
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          search(query);
        }}
      >
        <input className="zx-input" aria-label="搜索插件" value={query} onChange={(e) => setQuery(e.target.value)} />
        <button className="zx-button" type="submit" disabled={read.fetching}>
          搜索
        </button>
      </form>
      {read.fetching && <p className="zx-muted" role="status">正在处理…</p>}
      {read.error && !read.fetching && <p className="zx-error" role="alert">{read.error}</p>}
      <ActionState action={install} />
      {items && items.length === 0 && <p className="zx-muted">没有找到插件</p>}
      {items && items.length > 0 && (
        <table className="zx-settings-table">
          <tbody>
            {items.map((item) => (
              <tr key={item.id} data-market-id={item.id}>
                <td>
                  <strong>{item.name || item.id}</strong> <span className="zx-muted">{item.version}</span>
                  <div className="zx-muted">{item.description}</div>
                </td>
                <td className="zx-settings-actions">
                  <button className="zx-button small" onClick={() => setReading(item)}>
                    说明
                  </button>
                  {item.installed ? (
                    <span className="zx-muted">已安装</span>
                  ) : (
                    <button
                      className="zx-button small"
                      disabled={install.pending}
                      onClick={() =>
                        void install.run(
                          async () => {
                            await pluginApi.install(item.packageName || item.id, registry);
                            return "已安装";
                          },
                          [keys.plugins],
                          { refreshRefused: true },
                        )
                      }
                    >
                      安装
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {reading && <ReadmeDialog item={reading} registry={registry} onClose={() => setReading(null)} />}
    </section>
  );
}

function Install({ registry }: { registry: string }) {
  const [source, setSource] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const action = useAction();
  const submit = (fn: () => Promise<unknown>) =>
    void action.run(
      async () => {
        await fn();
        return "已安装";
      },
      [keys.plugins],
      { refreshRefused: true },
    );
  return (
    <section role="region" aria-label="安装插件">
      <form
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          submit(() => pluginApi.install(source, registry));
        }}
      >
        <label className="zx-field">
          <span>插件来源（npm 包名、压缩包地址或 github:作者/仓库）</span>
          <input className="zx-input" aria-label="插件来源" value={source} onChange={(e) => setSource(e.target.value)} />
        </label>
        <button className="zx-button primary" type="submit" disabled={action.pending || !source.trim()}>
          安装
        </button>
      </form>
      <form
        onSubmit={(e: FormEvent) => {
          e.preventDefault();
          if (file) submit(() => pluginApi.upload(file, registry));
        }}
      >
        <label className="zx-field">
          <span>上传插件包（.zip 或 .tgz）</span>
          <input aria-label="插件包" type="file" accept=".zip,.tgz" onChange={(e) => setFile(e.target.files?.[0] ?? null)} />
        </label>
        <button className="zx-button" type="submit" disabled={action.pending || !file}>
          上传并安装
        </button>
      </form>
      <ActionState action={action} />
    </section>
  );
}

type Tab = "installed" | "market" | "partners" | "install";

export default function PluginsPage() {
  const [tab, setTab] = useState<Tab>("installed");
  const [registry, setRegistry] = useState("");
  const listRead = useServerData(keys.pluginList, () => pluginApi.list());
  const list = listRead.data;
  const { error } = listRead;
  // The update check needs the network; without an answer no update is offered.
  const updateRead = useServerData([...keys.pluginUpdates, registry], () => pluginApi.updates(registry));
  const updates = (updateRead.error ? null : updateRead.data?.updates) ?? [];
  const recovery = useAction();
  const tabs: [Tab, string][] = [
    ["installed", "已安装"],
    ["market", "插件市场"],
    ["partners", "合作伙伴"],
    ["install", "安装插件"],
  ];
  return (
    <div className="zx-page zx-settings-body">
      <h1>插件</h1>
      <div className="zx-toolbar" role="tablist">
        {tabs.map(([key, label]) => (
          <button
            key={key}
            role="tab"
            aria-selected={tab === key}
            className={`zx-button${tab === key ? " primary" : ""}`}
            onClick={() => setTab(key)}
          >
            {label}
          </button>
        ))}
        <label>
          下载源{" "}
          <select aria-label="下载源" value={registry} onChange={(e) => setRegistry(e.target.value)}>
            {kRegistries.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      {error && <p className="zx-error">{error}</p>}
      {list?.notice && (
        <div className="zx-error" role="status" data-testid="plugins-notice">
          <p>{list.notice}</p>
          {list.recovery && (
            <button
              className="zx-button primary"
              disabled={recovery.pending}
              onClick={() =>
                void recovery.run(async () => (await pluginApi.recover()).notice, [keys.plugins], { refreshRefused: true })
              }
            >
              恢复插件
            </button>
          )}
          <ActionState action={recovery} pendingText="正在恢复插件…" />
        </div>
      )}
      {tab === "installed" &&
        (list ? (
          <Installed list={list} updates={updates} registry={registry} />
        ) : (
          !error && <p className="zx-muted">正在读取插件…</p>
        ))}
      {tab === "market" && <Market registry={registry} />}
      {tab === "partners" && <Partners registry={registry} />}
      {tab === "install" && <Install registry={registry} />}
    </div>
  );
}

import { Link, useRouter } from "../router";
import { Account } from "./Account";
import { DepthComponents } from "./DepthComponents";
import { PromptTemplates } from "./Prompts";
import { StyleProfiles } from "./Styles";
import { Providers } from "./Providers";
import { Diagnostics, Storage } from "./System";
import { AppUpdates } from "./Updates";
import { ReferenceStorageForm, WorkspaceLocation } from "./Workspace";
import { hasNativeShell } from "../shell";
import "./settings.css";

// The settings area: one page per subject under "/settings/<subject>", so
// a reload comes back to the same one.
const kSections = [
  { path: "providers", label: "模型与渠道", page: Providers },
  { path: "account", label: "Zolvex 账户", page: Account },
  { path: "prompts", label: "提示词模板", page: PromptTemplates },
  { path: "styles", label: "我的风格", page: StyleProfiles },
  { path: "system", label: "存储与诊断", page: () => (
      <>
        <Storage />
        {hasNativeShell() && (
          <>
            <WorkspaceLocation />
            <DepthComponents />
            <ReferenceStorageForm />
          </>
        )}
        <Diagnostics />
      </>
    ) },
  { path: "updates", label: "版本更新", page: AppUpdates, shellOnly: true },
];

export default function Settings() {
  const { path } = useRouter();
  const sections = kSections.filter((s) => !("shellOnly" in s) || hasNativeShell());
  const current = sections.find((s) => path === `/settings/${s.path}`) ?? sections[0];
  const Page = current.page;
  return (
    <div className="zx-page zx-settings">
      <nav className="zx-settings-nav" aria-label="设置">
        {sections.map((s) => (
          <Link key={s.path} to={`/settings/${s.path}`} className={s === current ? "active" : ""}>
            {s.label}
          </Link>
        ))}
      </nav>
      <div className="zx-settings-body">
        <Page />
      </div>
    </div>
  );
}

import { Link, useRouter } from "../router";
import { Account } from "./Account";
import { DepthComponents } from "./DepthComponents";
import { PromptTemplates, StyleProfiles } from "./Prompts";
import { Providers } from "./Providers";
import { Diagnostics, Storage } from "./System";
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
];

export default function Settings() {
  const { path } = useRouter();
  const current = kSections.find((s) => path === `/settings/${s.path}`) ?? kSections[0];
  const Page = current.page;
  return (
    <div className="zx-page zx-settings">
      <nav className="zx-settings-nav" aria-label="设置">
        {kSections.map((s) => (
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

import { useState } from "react";
import type { Skill, SkillCategory } from "./skillApi";

// What the skills page's views share: the filters' words, the facts table,
// a question asked before a destructive press, the unsigned badge.

export const kScopes: [string, string][] = [
  ["public", "公开技能"],
  ["mine", "我的技能"],
  ["created", "我创建的"],
  ["favorites", "我喜欢的"],
];

// The categories the library answers with; these stand in until it has.
export const kDefaultCategories: SkillCategory[] = [
  { value: "drama", label: "短剧影视" },
  { value: "ecommerce", label: "电商营销" },
  { value: "creative", label: "创意设计" },
  { value: "social", label: "社媒内容" },
  { value: "others", label: "其他" },
];

export const kSourceText: Record<string, string> = {
  markdown: "Markdown",
  zip: "ZIP 上传",
  github: "GitHub",
  market: "技能市场",
  builtin: "内置",
  plugin: "插件",
  local: "本地",
};

export const kLibraryPageSize = 20;
export const kMarketPageSize = 20;

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function when(text: string | undefined): string {
  if (!text) return "";
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

export function compatibilityText(status: string): string {
  if (status === "supported") return "兼容当前工作区";
  if (status === "unsupported") return "不兼容当前工作区";
  return status || "未知";
}

export function verificationText(v: string): string {
  if (v === "verified") return "已验证";
  if (v === "unverified") return "未验证";
  return v;
}

// The market release named by the address, if both ids are there.
// The market's skill and release identifiers.
const kResourceId = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$/;
export const validReleaseAddress = (skillId: string, releaseId: string) =>
  [skillId, releaseId].every((id) => kResourceId.test(id) && !id.includes(".."));

export function releaseOfAddress(): { skillId: string; releaseId: string } | null {
  const q = new URLSearchParams(window.location.search);
  const skillId = q.get("skillId") ?? "";
  const releaseId = q.get("releaseId") ?? "";
  return skillId && releaseId ? { skillId, releaseId } : null;
}

export function Facts({ rows }: { rows: [string, string | undefined][] }) {
  return (
    <dl className="zx-settings-facts">
      {rows
        .filter(([, v]) => v !== undefined && v !== "")
        .map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
    </dl>
  );
}

export function ConfirmButton({ label, question, onConfirm, disabled }: { label: string; question: string; onConfirm: () => void; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return (
      <button className="zx-button small" disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  }
  return (
    <span className="zx-skill-confirm" role="group" aria-label={question}>
      <span>{question}</span>
      <button
        className="zx-button small primary"
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
      >
        确定
      </button>
      <button className="zx-button small" onClick={() => setAsking(false)}>
        取消
      </button>
    </span>
  );
}

// A market skill whose current version was installed without a signature
// check says so wherever it is shown.
export function UnsignedBadge({ skill }: { skill: Skill }) {
  if (skill.marketSigned !== false) return null;
  return (
    <span className="zx-badge warning" data-testid="skill-unsigned" title="安装时未做签名校验">
      未签名
    </span>
  );
}


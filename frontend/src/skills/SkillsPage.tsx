import { useEffect, useState } from "react";
import { useRouter } from "../router";
import { PublicDirectoryView, PublishView } from "./MarketPublishing";
import { LibraryView } from "./SkillLibrary";
import { MarketView } from "./SkillMarket";
import { releaseOfAddress } from "./skillParts";
import "../settings/settings.css";
import "./skills.css";

// The skills page: the library (the user's and the public skills, with
// their files, `SkillLibrary.tsx`), the skills market (search, release
// details, install, the installed skill's versions, restore and fork,
// `SkillMarket.tsx`), the public skills directory and publishing (the
// market account and the publish flow, `MarketPublishing.tsx`).
// "/skills?releaseId=…&skillId=…" opens that market release. Everything a
// skill or the market says (names, descriptions, files, notes) is shown as
// text, never as HTML.

export default function SkillsPage() {
  const { path, navigate } = useRouter();
  const [tab, setTab] = useState<"library" | "market" | "public" | "publish">(() => (releaseOfAddress() ? "market" : "library"));
  const [opened, setOpened] = useState(releaseOfAddress);
  const [openSkill, setOpenSkill] = useState(() => new URLSearchParams(window.location.search).get("skill") ?? "");
  // The address names what is open: a market release, or a library skill.
  // The history can change the query alone, so both parts count.
  const address = `${path}|${window.location.search}`;
  useEffect(() => {
    const release = releaseOfAddress();
    setOpened(release);
    if (release) {
      setTab("market");
      return;
    }
    const skill = new URLSearchParams(window.location.search).get("skill");
    if (skill) {
      setOpenSkill(skill);
      setTab("library");
    }
  }, [address]);
  return (
    <div className="zx-page zx-skills" role="region" aria-label="技能">
      <div className="zx-toolbar">
        <h1>技能</h1>
        <div className="zx-skill-tabs" role="tablist" aria-label="技能视图">
          <button role="tab" aria-selected={tab === "library"} className={"zx-button" + (tab === "library" ? " active" : "")} onClick={() => setTab("library")}>
            技能库
          </button>
          <button role="tab" aria-selected={tab === "market"} className={"zx-button" + (tab === "market" ? " active" : "")} onClick={() => setTab("market")}>
            技能市场
          </button>
          <button role="tab" aria-selected={tab === "public"} className={"zx-button" + (tab === "public" ? " active" : "")} onClick={() => setTab("public")}>
            公共目录
          </button>
          <button role="tab" aria-selected={tab === "publish"} className={"zx-button" + (tab === "publish" ? " active" : "")} onClick={() => setTab("publish")}>
            发布
          </button>
        </div>
      </div>
      <div hidden={tab !== "library"}>
        <LibraryView active={tab === "library"} openSkill={openSkill} setOpenSkill={setOpenSkill} />
      </div>
      <div hidden={tab !== "market"}>
        <MarketView
          active={tab === "market"}
          opened={opened}
          onOpen={(skillId, releaseId) => navigate(`/skills?releaseId=${encodeURIComponent(releaseId)}&skillId=${encodeURIComponent(skillId)}`)}
          onClose={() => navigate("/skills")}
        />
      </div>
      <div hidden={tab !== "public"}>
        <PublicDirectoryView active={tab === "public"} />
      </div>
      <div hidden={tab !== "publish"}>
        <PublishView active={tab === "publish"} />
      </div>
    </div>
  );
}

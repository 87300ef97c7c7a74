import { useEffect, useState } from "react";
import { useRouter } from "./router";
import {
  confirmUpdateStartup,
  consumeSkillLink,
  emitShellEvent,
  hasNativeShell,
  revealDiagnosticBundle,
  shellErrorText,
} from "./shell";

// Once per page load: this version came up, so what earlier installs left
// beside the program can go.
let startupConfirmed = false;

// What the window's shell tells the page: a reload it asks for (the page
// acknowledges, then reloads itself), skill links (taken once, at start
// and when one arrives) and the bundle kept after an unclean end. The page
// also confirms the start-up of this version once it has loaded.
export function DesktopEvents() {
  const { navigate } = useRouter();
  const [crashBundle, setCrashBundle] = useState("");
  const [revealError, setRevealError] = useState("");
  useEffect(() => {
    if (!hasNativeShell()) return;
    const takeLink = () =>
      consumeSkillLink()
        .then((route) => {
          if (route) navigate(route);
        })
        .catch(() => {});
    const onReload = () => {
      emitShellEvent("desktop:reload-ack")
        .catch(() => {})
        .finally(() => window.location.reload());
    };
    const onCrash = (e: Event) => setCrashBundle(String((e as CustomEvent).detail ?? ""));
    window.addEventListener("desktop:request-reload", onReload);
    window.addEventListener("desktop:skill-link", takeLink);
    window.addEventListener("diagnostics:last-crash-ready", onCrash);
    void takeLink();
    if (!startupConfirmed) {
      startupConfirmed = true;
      confirmUpdateStartup().catch(() => {});
    }
    return () => {
      window.removeEventListener("desktop:request-reload", onReload);
      window.removeEventListener("desktop:skill-link", takeLink);
      window.removeEventListener("diagnostics:last-crash-ready", onCrash);
    };
  }, [navigate]);
  if (!crashBundle) return null;
  return (
    <div className="zx-notice" role="status" aria-label="异常退出诊断包">
      <span>检测到上次异常退出，已自动保存诊断包：{crashBundle}</span>
      <button
        className="zx-button small"
        onClick={() => {
          setRevealError("");
          revealDiagnosticBundle().catch((e) => setRevealError(shellErrorText(e)));
        }}
      >
        在文件夹中显示
      </button>
      <button className="zx-button small" onClick={() => setCrashBundle("")}>
        关闭
      </button>
      {revealError && <span className="zx-error">{revealError}</span>}
    </div>
  );
}

import { Suspense, lazy, useEffect, useMemo, useState } from "react";
import { canvases } from "./api";
import { applyAppearance, defaultFooter, fallbackAppearance, loadAppearance, type Appearance } from "./appearance";
import { CanvasList } from "./CanvasList";
import { DesktopEvents } from "./desktopEvents";
import { keys } from "./keys";
import { ServerDataProvider, useServerData } from "./serverData";
import { Link, Router, matchPath, routePath, useRouter } from "./router";
import { StartGate } from "./StartGate";
import { FrameUploads } from "./Uploads";

// The board and the library load on their own, after the first page is
// up; both are fetched as soon as the browser is idle, so opening one does
// not wait for it.
// The editor once its chunk is in, so a canvas opened after that is drawn
// in the turn it is opened instead of after a turn of the fallback.
let loadedEditor: typeof import("./canvas/Editor").Editor | null = null;
const loadEditor = () =>
  import("./canvas/Editor").then((m) => {
    loadedEditor = m.Editor;
    return m;
  });
const loadLibrary = () => import("./Library");
const Editor = lazy(() => loadEditor().then((m) => ({ default: m.Editor })));
const Library = lazy(() => loadLibrary().then((m) => ({ default: m.Library })));

function whenIdle(fn: () => void) {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(fn, { timeout: 2000 });
  else window.setTimeout(fn, 200);
}

// Loaded when first opened, so the first page does not carry it.
const Settings = lazy(() => import("./settings/Settings"));
const TasksPage = lazy(() => import("./tasks/TasksPage"));
const ProjectsPage = lazy(() => import("./projects/ProjectsPage"));
const AgentsPage = lazy(() => import("./agents/AgentsPage"));
const SkillsPage = lazy(() => import("./skills/SkillsPage"));
const PluginsPage = lazy(() => import("./plugins/PluginsPage"));
// With the board's renderer (React Flow), which the first page does not need.
const WorkflowsPage = lazy(() => import("./Workflows").then((m) => ({ default: m.WorkflowsPage })));

// "/skills" carries the market release it opens in its query.
const isSkillsPath = (path: string) => path === "/skills" || path.startsWith("/skills?");

// The document's read starts with the page, not after the editor's chunk
// and first render.
function CanvasPage({ id }: { id: string }) {
  useMemo(() => canvases.readAhead(id), [id]);
  // One component for the page's whole life: a switch would draw it anew.
  const [Shown] = useState(() => loadedEditor ?? Editor);
  return <Shown key={id} id={id} />;
}

function Pages() {
  const { path } = useRouter();
  const canvas = matchPath("/canvas/:id", path);
  if (canvas) return <CanvasPage id={canvas.id} />;
  if (path === "/library") return <Library />;
  if (path === "/workflows" || path.startsWith("/workflows/")) {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开工作流…</p>}>
        <WorkflowsPage />
      </Suspense>
    );
  }
  if (path === "/tasks") {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开任务…</p>}>
        <TasksPage />
      </Suspense>
    );
  }
  if (path === "/projects" || path.startsWith("/projects/")) {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开项目…</p>}>
        <ProjectsPage />
      </Suspense>
    );
  }
  if (path === "/agents") {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开外部 Agent…</p>}>
        <AgentsPage />
      </Suspense>
    );
  }
  if (isSkillsPath(path)) {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开技能…</p>}>
        <SkillsPage />
      </Suspense>
    );
  }
  if (path === "/plugins") {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开插件…</p>}>
        <PluginsPage />
      </Suspense>
    );
  }
  if (path === "/settings" || path.startsWith("/settings/")) {
    return (
      <Suspense fallback={<p className="zx-muted zx-empty">正在打开设置…</p>}>
        <Settings />
      </Suspense>
    );
  }
  if (path === "/") return <CanvasList />;
  return <p className="zx-empty">页面不存在</p>;
}

function Shell({ appearance }: { appearance: Appearance }) {
  const { path } = useRouter();
  const brand = appearance.brandName || fallbackAppearance().brandName;
  return (
    <div className="zx-app">
      <header className="zx-header">
        <Link to="/" className="zx-brand">
          <picture>
            <source srcSet={appearance.darkLogoUrl || appearance.logoUrl} media="(prefers-color-scheme: dark)" />
            <img className="zx-logo" src={appearance.logoUrl || "/logo.svg"} alt="" />
          </picture>
          <span data-testid="brand-name">{brand}</span>
        </Link>
        <nav className="zx-nav">
          <Link to="/" className={path === "/" || path.startsWith("/canvas/") ? "active" : ""}>
            画布
          </Link>
          <Link to="/projects" className={path === "/projects" || path.startsWith("/projects/") ? "active" : ""}>
            项目
          </Link>
          <Link to="/workflows" className={path === "/workflows" || path.startsWith("/workflows/") ? "active" : ""}>
            工作流
          </Link>
          <Link to="/library" className={path === "/library" ? "active" : ""}>
            素材库
          </Link>
          <Link to="/tasks" className={path === "/tasks" ? "active" : ""}>
            任务
          </Link>
          <Link to="/skills" className={isSkillsPath(path) ? "active" : ""}>
            技能
          </Link>
          <Link to="/agents" className={path === "/agents" ? "active" : ""}>
            外部 Agent
          </Link>
          <Link to="/plugins" className={path === "/plugins" ? "active" : ""}>
            插件
          </Link>
          <Link to="/settings" className={path === "/settings" || path.startsWith("/settings/") ? "active" : ""}>
            设置
          </Link>
        </nav>
        <FrameUploads hidden={path === "/library"} />
      </header>
      <DesktopEvents />
      <main className="zx-main">
        <Suspense fallback={<p className="zx-muted zx-page">正在加载…</p>}>
          <Pages />
        </Suspense>
      </main>
      <footer className="zx-footer">{appearance.footerCopyright || defaultFooter(brand)}</footer>
    </div>
  );
}

function Workspace() {
  // Without an answer the built-in look stays; the pages still work.
  const read = useServerData(keys.appearance, () => loadAppearance());
  const loaded = read.error ? null : read.data;
  const [fallback] = useState<Appearance>(fallbackAppearance);
  const appearance = loaded ?? fallback;
  useEffect(() => {
    if (loaded) applyAppearance(loaded);
  }, [loaded]);
  useEffect(() => {
    whenIdle(() => {
      // On the list, the board's code is run once unseen, so the canvas
      // the user opens from it is drawn by compiled code.
      void loadEditor().then((m) => whenIdle(() => routePath(window.location.pathname) === "/" && m.warmBoard()));
      void loadLibrary();
    });
  }, []);
  return <Shell appearance={appearance} />;
}

export function App() {
  return (
    <ServerDataProvider>
      <Router>
        <StartGate>
          <Workspace />
        </StartGate>
      </Router>
    </ServerDataProvider>
  );
}

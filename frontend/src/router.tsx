import { createContext, useCallback, useContext, useEffect, useState, type ReactNode, type MouseEvent } from "react";

// Paths work at the root and under the bridge's "/zolvex/app" prefix; the
// prefix the page was opened with is kept for every link.
const kBridgePrefix = "/zolvex/app";

function prefixOf(pathname: string): string {
  return pathname === kBridgePrefix || pathname.startsWith(kBridgePrefix + "/") ? kBridgePrefix : "";
}

export function routePath(pathname: string): string {
  const rest = pathname.slice(prefixOf(pathname).length);
  return rest === "" ? "/" : rest;
}

interface RouterValue {
  path: string;
  navigate: (to: string) => void;
}

const RouterContext = createContext<RouterValue>({ path: "/", navigate: () => {} });

export function Router({ children }: { children: ReactNode }) {
  const [path, setPath] = useState(() => routePath(window.location.pathname));
  useEffect(() => {
    const onPop = () => setPath(routePath(window.location.pathname));
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  const navigate = useCallback((to: string) => {
    window.history.pushState(null, "", prefixOf(window.location.pathname) + to);
    setPath(to);
  }, []);
  return <RouterContext.Provider value={{ path, navigate }}>{children}</RouterContext.Provider>;
}

export function useRouter(): RouterValue {
  return useContext(RouterContext);
}

export function Link({ to, children, className }: { to: string; children: ReactNode; className?: string }) {
  const { navigate } = useRouter();
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    navigate(to);
  };
  return (
    <a href={prefixOf(window.location.pathname) + to} onClick={onClick} className={className}>
      {children}
    </a>
  );
}

// "/canvas/:id" -> { id }; null when the pattern does not match.
export function matchPath(pattern: string, path: string): Record<string, string> | null {
  const want = pattern.split("/");
  const got = path.split("/");
  if (want.length !== got.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith(":")) {
      if (!got[i]) return null;
      params[want[i].slice(1)] = decodeURIComponent(got[i]);
    } else if (want[i] !== got[i]) {
      return null;
    }
  }
  return params;
}

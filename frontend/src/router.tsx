import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode, type MouseEvent } from "react";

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

export interface NavigateOptions {
  // The page is drawn first and its address written once it says it is
  // shown (`addressShown`), or after `kHeldAddressMs` at the latest.
  // Writing an address is not free: the browser commits a navigation,
  // tells whoever follows the page and asks for the tab's icon again,
  // all on the same processors as a read the page is waiting for.
  addressOnceShown?: boolean;
}

interface RouterValue {
  path: string;
  navigate: (to: string, options?: NavigateOptions) => void;
  // A page with work that would be lost says so; leaving it then asks.
  setLeaveGuard: (guard: (() => boolean) | null) => void;
  // The page opened with its address held is shown: the address is
  // written now (nothing when none is held).
  addressShown: () => void;
}

// The longest an address waits for its page to say it is shown.
export const kHeldAddressMs = 1000;

const RouterContext = createContext<RouterValue>({ path: "/", navigate: () => {}, setLeaveGuard: () => {}, addressShown: () => {} });

export const kLeaveQuestion = "当前画布有未保存的修改，离开后这些修改会丢失。确定离开吗？";

function LeaveDialog({ onLeave, onStay }: { onLeave: () => void; onStay: () => void }) {
  return (
    <div className="zx-dialog-backdrop">
      <div className="zx-dialog" role="alertdialog" aria-modal="true" aria-label="离开页面">
        <p>{kLeaveQuestion}</p>
        <div className="zx-dialog-actions">
          <button className="zx-button" autoFocus onClick={onStay}>
            取消
          </button>
          <button className="zx-button primary" onClick={onLeave}>
            离开
          </button>
        </div>
      </div>
    </div>
  );
}

export function Router({ children }: { children: ReactNode }) {
  const [path, setPath] = useState(() => routePath(window.location.pathname));
  const [asking, setAsking] = useState<string | null>(null);
  const guard = useRef<(() => boolean) | null>(null);
  const shown = useRef(path);
  shown.current = path;
  const held = useRef<{ address: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  const addressShown = useCallback(() => {
    const h = held.current;
    if (!h) return;
    held.current = null;
    clearTimeout(h.timer);
    window.history.pushState(null, "", h.address);
  }, []);
  const go = useCallback(
    (to: string, options?: NavigateOptions) => {
      // A held address is written before the next one, so the history
      // keeps every page the user went through, in order.
      addressShown();
      const address = prefixOf(window.location.pathname) + to;
      if (options?.addressOnceShown) held.current = { address, timer: setTimeout(addressShown, kHeldAddressMs) };
      else window.history.pushState(null, "", address);
      setPath(to);
    },
    [addressShown],
  );
  useEffect(() => () => clearTimeout(held.current?.timer), []);
  useEffect(() => {
    const onPop = () => {
      // The browser went back from the address still written: the page
      // whose address was held is left without it.
      if (held.current) {
        clearTimeout(held.current.timer);
        held.current = null;
      }
      const to = routePath(window.location.pathname);
      if (guard.current?.()) {
        // The browser has moved already: the page's address goes back
        // until the user has answered.
        window.history.pushState(null, "", prefixOf(window.location.pathname) + shown.current);
        setAsking(to);
        return;
      }
      setPath(to);
    };
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  const navigate = useCallback(
    (to: string, options?: NavigateOptions) => {
      if (to !== shown.current && guard.current?.()) return setAsking(to);
      go(to, options);
    },
    [go],
  );
  const setLeaveGuard = useCallback((g: (() => boolean) | null) => {
    guard.current = g;
  }, []);
  return (
    <RouterContext.Provider value={{ path, navigate, setLeaveGuard, addressShown }}>
      {children}
      {asking !== null && (
        <LeaveDialog
          onStay={() => setAsking(null)}
          onLeave={() => {
            const to = asking;
            setAsking(null);
            guard.current = null;
            go(to);
          }}
        />
      )}
    </RouterContext.Provider>
  );
}

export function useRouter(): RouterValue {
  return useContext(RouterContext);
}

// While `unsaved` holds, leaving through the page's links or the history
// asks first, and the browser asks before the page is closed or reloaded.
export function useLeaveGuard(unsaved: boolean) {
  const { setLeaveGuard } = useRouter();
  const state = useRef(unsaved);
  state.current = unsaved;
  useEffect(() => {
    setLeaveGuard(() => state.current);
    return () => setLeaveGuard(null);
  }, [setLeaveGuard]);
  useEffect(() => {
    if (!unsaved) return;
    const onUnload = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", onUnload);
    return () => window.removeEventListener("beforeunload", onUnload);
  }, [unsaved]);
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

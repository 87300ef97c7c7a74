// The page's one way to hold what the server said: a read keyed by what it
// reads, loaded on mount and again on `reload`, answers that arrive after a
// newer read or after the view left are dropped, the last answer stays on
// show while a new read runs, and a failure is the route's text. Writes go
// through `useWrite` and then call `refresh` with the keys they changed, so
// every view that shows those records reads them again.
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, errorText } from "./api";

const readers = new Map<string, Set<() => void>>();

// Reads again every mounted read whose key starts with one of `prefixes`.
export function refresh(...prefixes: string[]): void {
  for (const [key, set] of readers) {
    if (prefixes.some((p) => key.startsWith(p))) for (const r of set) r();
  }
}

export interface ServerData<T> {
  data: T | null;
  error: string;
  reload: () => void;
}

export function useServerData<T>(key: string, load: () => Promise<T>): ServerData<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const loader = useRef(load);
  loader.current = load;
  const latest = useRef(0);
  const reload = useCallback(() => {
    const ticket = ++latest.current;
    loader
      .current()
      .then((d) => {
        if (ticket !== latest.current) return;
        setData(d);
        setError("");
      })
      .catch((e) => {
        if (ticket === latest.current) setError(errorText(e));
      });
  }, []);
  const forget = useCallback(() => {
    latest.current++;
  }, []);
  useEffect(() => {
    let set = readers.get(key);
    if (!set) readers.set(key, (set = new Set()));
    set.add(reload);
    reload();
    return () => {
      // A read still running when the view goes is forgotten.
      forget();
      set.delete(reload);
      if (set.size === 0) readers.delete(key);
    };
  }, [key, reload, forget]);
  return { data, error, reload };
}

// One write of a form: pending while it runs; a refusal because the record
// moved on keeps the form as typed and offers the newer version; any other
// refusal shows the route's text.
export interface Write {
  pending: boolean;
  error: string;
  stale: boolean;
  run: (fn: () => Promise<unknown>) => Promise<boolean>;
  // Forgets the last refusal once the form has moved past it.
  clear: () => void;
}

export function useWrite(): Write {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState("");
  const [stale, setStale] = useState(false);
  const busy = useRef(false);
  const run = useCallback(async (fn: () => Promise<unknown>) => {
    if (busy.current) return false;
    busy.current = true;
    setPending(true);
    setError("");
    setStale(false);
    try {
      await fn();
      return true;
    } catch (e) {
      setStale(isStale(e));
      setError(errorText(e));
      return false;
    } finally {
      busy.current = false;
      setPending(false);
    }
  }, []);
  const clear = useCallback(() => {
    setError("");
    setStale(false);
  }, []);
  return { pending, error, stale, run, clear };
}

// A write refused because the record changed since the page read it: the
// revision conflicts ("conflict", the storyboard's own reasons) and a
// chapter write repeated with other content (code 40901).
export function isStale(e: unknown): boolean {
  if (!(e instanceof ApiError)) return false;
  if (e.code === 40901) return true;
  return (
    e.status === 409 &&
    ["conflict", "project_revision_conflict", "project_unit_shots_changed"].includes(e.reason)
  );
}

// The page's one way to hold what the server said, on TanStack Query.
// A read is keyed by the record it shows (`keys.ts`): every mounted view of
// one key shares its answer, the last answer stays on show while a new read
// runs, a read given up on (its view gone, a newer read begun) is cancelled
// through its signal and its late answer never lands, and a failure is the
// route's text (`errorText`). Writes go through `useWrite`, which reads
// again every mounted view of the keys the write changed.
import { createElement, useCallback, useRef, type ReactNode } from "react";
import {
  QueryClient,
  QueryClientProvider,
  keepPreviousData,
  useInfiniteQuery,
  useMutation,
  useQuery,
  useQueryClient,
  type QueryKey,
} from "@tanstack/react-query";
import { ApiError, errorText } from "./api";

export type Key = QueryKey;

export function newQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // A refusal is said at once, in the route's words; asking again is
        // the user's "重试" or the next write's refresh.
        retry: false,
        // The page reads again on a write, a mount or a poll, not because
        // the window took focus or the network came back.
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        // An answer is as old as its read: a view that mounts reads again,
        // showing the kept answer meanwhile.
        staleTime: 0,
      },
      mutations: { retry: false },
    },
  });
}

// The page's one client; tests of a single view may mount their own.
export const queryClient = newQueryClient();

// A client whose reads run only where a view asks for them by its own
// condition: views drawn where no one sees them (the board drawn once to
// warm the page's code, whose nodes hold no task) ask the server nothing.
export function silentQueryClient(): QueryClient {
  const client = newQueryClient();
  client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, enabled: false } });
  return client;
}

export function ServerDataProvider({ children, client = queryClient }: { children: ReactNode; client?: QueryClient }) {
  return createElement(QueryClientProvider, { client }, children);
}

// Reads again every mounted view whose key starts with one of `prefixes`.
// The kept answer of a view not shown is dropped: it describes the record
// as it stood before, so that view reads afresh when it next mounts rather
// than showing the old answer while it reads.
function readAgain(client: QueryClient, prefixes: readonly Key[]): Promise<void> {
  return Promise.all(
    prefixes.map((queryKey) => {
      client.removeQueries({ queryKey, type: "inactive" });
      return client.invalidateQueries({ queryKey });
    }),
  ).then(() => {});
}

export function refresh(...prefixes: Key[]): Promise<void> {
  return readAgain(queryClient, prefixes);
}

// A write that answers the record as it now stands shows that answer in
// every view of its key without reading it again.
export function putAnswer<T>(key: Key, answer: T | ((had: T | undefined) => T | undefined)): void {
  queryClient.setQueryData<T>(key, answer);
}

// A read an action needs beside the views (a generation sending what the
// page has shown): the answer the views hold under `key` when there is
// one, else one read, kept there for them.
export function readOnce<T>(key: Key, load: () => Promise<T>): Promise<T> {
  return queryClient.ensureQueryData<T>({ queryKey: key, queryFn: load });
}

export interface ServerData<T> {
  // The last answer, kept while a new read runs; null before the first.
  data: T | null;
  // The last read's refusal in the route's words, "" once a read succeeds.
  error: string;
  // True until the first answer or refusal (nothing to show yet).
  loading: boolean;
  // True while any read runs, the first included.
  fetching: boolean;
  // True while the answer shown is the previous key's (`keepPrevious`),
  // kept until this key's first read answers.
  previous: boolean;
  // When the shown answer came (ms since the epoch; 0 before the first).
  at: number;
  reload: () => void;
}

export interface ReadOptions<T> {
  // False holds the read back (a key not yet known); the view shows nothing.
  enabled?: boolean;
  // Read again every so many milliseconds while mounted (false: never).
  every?: number | false | ((data: T | undefined) => number | false);
  // Keeps the answer of the previous key on show while a new key's first
  // read runs (a page of results, a search).
  keepPrevious?: boolean;
  // An answer the page already holds (read before the view mounted).
  initial?: () => T | undefined;
  // How long an answer stays fresh, so a view that mounts meanwhile reads
  // nothing (ms; Infinity: for the page's life, until a write refreshes it).
  fresh?: number;
}

export function useServerData<T>(
  key: Key,
  load: (signal: AbortSignal) => Promise<T>,
  options: ReadOptions<T> = {},
): ServerData<T> {
  const every = options.every;
  const q = useQuery<T, unknown, T, Key>({
    queryKey: key,
    queryFn: ({ signal }) => load(signal),
    ...(options.enabled !== undefined ? { enabled: options.enabled } : {}),
    refetchInterval: typeof every === "function" ? (query) => every(query.state.data) : (every ?? false),
    placeholderData: options.keepPrevious ? keepPreviousData : undefined,
    initialData: options.initial,
    ...(options.fresh !== undefined ? { staleTime: options.fresh } : {}),
  });
  const { refetch } = q;
  const reload = useCallback(() => void refetch({ cancelRefetch: true }), [refetch]);
  return {
    data: q.data ?? null,
    error: q.error ? errorText(q.error) : "",
    loading: q.isPending && q.fetchStatus !== "idle",
    fetching: q.isFetching,
    previous: q.isPlaceholderData,
    at: q.dataUpdatedAt,
    reload,
  };
}

// A record read in pieces (a long file a chunk at a time): the first piece
// on mount, each further one when the view asks for it.
export interface ServerPages<T> {
  pages: T[];
  error: string;
  more: boolean;
  next: () => void;
}

export function useServerPages<T, P>(
  key: Key,
  load: (at: P, signal: AbortSignal) => Promise<T>,
  first: P,
  after: (last: T) => P | undefined,
): ServerPages<T> {
  const q = useInfiniteQuery({
    queryKey: key,
    queryFn: ({ pageParam, signal }) => load(pageParam as P, signal),
    initialPageParam: first,
    getNextPageParam: (last: T) => after(last),
  });
  const { fetchNextPage } = q;
  const next = useCallback(() => void fetchNextPage(), [fetchNextPage]);
  return { pages: q.data?.pages ?? [], error: q.error ? errorText(q.error) : "", more: q.hasNextPage, next };
}

// One write of a form or a button: pending while it runs (a second press
// meanwhile is ignored); once it succeeds every mounted view of the keys it
// changed reads again before `run` answers. A refusal because the record
// moved on keeps the form as typed and offers the newer version (`stale`);
// any other refusal shows the route's text.
export interface Write {
  pending: boolean;
  error: string;
  stale: boolean;
  // Runs `fn`; `changes` are the keys of the records it writes.
  run: (fn: () => Promise<unknown>, changes?: readonly Key[], opts?: WriteOptions) => Promise<boolean>;
  // Forgets the last refusal once the form has moved past it.
  clear: () => void;
}

export interface WriteOptions {
  // Reads the changed keys again after a refusal too (a write refused
  // because the record moved on shows the newer record at once).
  refreshRefused?: boolean;
}

interface Job {
  fn: () => Promise<unknown>;
  changes: readonly Key[];
  opts: WriteOptions;
}

export function useWrite(): Write {
  const client = useQueryClient();
  const busy = useRef(false);
  const invalidate = useCallback((changes: readonly Key[]) => readAgain(client, changes), [client]);
  const m = useMutation<unknown, unknown, Job>({
    mutationFn: (job) => job.fn(),
    onSuccess: (_r, job) => invalidate(job.changes),
    onError: (_e, job) => (job.opts.refreshRefused ? invalidate(job.changes) : undefined),
  });
  const { mutateAsync, reset } = m;
  const run = useCallback(
    async (fn: () => Promise<unknown>, changes: readonly Key[] = [], opts: WriteOptions = {}) => {
      if (busy.current) return false;
      busy.current = true;
      try {
        await mutateAsync({ fn, changes, opts });
        return true;
      } catch {
        return false;
      } finally {
        busy.current = false;
      }
    },
    [mutateAsync],
  );
  return {
    pending: m.isPending,
    error: m.error ? errorText(m.error) : "",
    stale: isStale(m.error),
    run,
    clear: reset,
  };
}

// A write refused because the record changed since the page read it: the
// revision conflicts ("conflict", the storyboard's own reasons) and a
// chapter write repeated with other content (code 40901).
export function isStale(e: unknown): boolean {
  if (!(e instanceof ApiError)) return false;
  if (e.code === 40901) return true;
  return (
    e.status === 409 &&
    ["conflict", "project_revision_conflict", "project_unit_shots_changed"].includes(e.reason) &&
    !kTakenNames.has(e.serverMessage)
  );
}

// A taken name is refused as a conflict too, but there is no newer record to
// load: the form keeps the name for the user to change.
const kTakenNames = new Set(["已存在同名项目", "已存在同名文件夹"]);

// The parts every reader of the library shares: the read of one page under
// a view, the search box, the kind choice with the route's counts and the
// page switch. The library page and every picker are made of them.
import { useEffect, useRef, useState } from "react";
import { keys } from "../keys";
import { useServerData, type ServerData } from "../serverData";
import { kKindWords, kPageSize, pageCount, readAssetPage, routeQueryOf, type AssetPage, type LibraryView } from "./assetPage";

// The page of a view; the last page stays on show while the next page,
// search or filter is read, but not another folder's cards while this
// folder's are read.
export function useAssetPage(view: LibraryView, pageSize = kPageSize): ServerData<AssetPage> {
  const read = useServerData(keys.libraryPage(routeQueryOf(view, pageSize)), (signal) => readAssetPage(view, signal, pageSize), {
    keepPrevious: true,
  });
  const answered = useRef(view.folder);
  if (read.data && !read.previous) answered.current = view.folder;
  return read.previous && answered.current !== view.folder ? { ...read, data: null } : read;
}

// How long typing rests before the text is searched for.
const kSearchRestMs = 300;

// The longest search the library route takes, in characters; a longer one
// is refused at the box and not sent (pasted pages of text would outgrow
// the request's address before the route could say so).
export const kSearchLimit = 200;
export const kSearchTooLong = `搜索内容不能超过 ${kSearchLimit} 个字`;
const tooLong = (q: string) => [...q].length > kSearchLimit;

// The search text is searched for once typing rests, or at once on Enter;
// the box starts from the text the view holds and keeps what is typed.
export function SearchBox({ value, onSearch, label = "搜索素材" }: { value: string; onSearch: (q: string) => void; label?: string }) {
  const [text, setText] = useState(value);
  const sent = useRef(value);
  const send = useRef(onSearch);
  send.current = onSearch;
  // A text the view took from elsewhere (filters cleared) replaces what
  // is typed; the box's own searches, answered late, do not.
  const [held, setHeld] = useState(value);
  if (value !== held) {
    setHeld(value);
    if (value !== sent.current) {
      sent.current = value;
      setText(value);
    }
  }
  useEffect(() => {
    if (text === sent.current || tooLong(text)) return;
    const t = setTimeout(() => {
      // Enter sent it already: sending it again would take the user back
      // to the first page after they moved on.
      if (text === sent.current) return;
      sent.current = text;
      send.current(text);
    }, kSearchRestMs);
    return () => clearTimeout(t);
  }, [text]);
  const now = (q: string) => {
    setText(q);
    if (tooLong(q)) return;
    sent.current = q;
    send.current(q);
  };
  return (
    <span className="zx-search">
      <input
        type="text"
        aria-label={label}
        placeholder="搜索标题、提示词、标签…"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") now(text);
        }}
      />
      {text && (
        <button className="zx-button small" aria-label="清除搜索" onClick={() => now("")}>
          ×
        </button>
      )}
      {tooLong(text) && (
        <span className="zx-error" role="alert">
          {kSearchTooLong}
        </span>
      )}
    </span>
  );
}

export function kindWord(kind: string): string {
  return kKindWords[kind] ?? kind;
}

const countOf = (counts: Record<string, number> | null | undefined, key: string) => counts?.[key] ?? 0;

// "全部" and the kinds offered, each with the route's count of the library;
// the kinds the library holds beyond `kinds` are offered too when asked.
export function KindChoice({
  kinds,
  counts,
  value,
  onChange,
  others = false,
}: {
  kinds: string[];
  counts: Record<string, number> | null | undefined;
  value: string;
  onChange: (kind: string) => void;
  others?: boolean;
}) {
  const shown = others ? [...kinds, ...Object.keys(counts ?? {}).filter((k) => !kinds.includes(k)).sort()] : kinds;
  const all = Object.values(counts ?? {}).reduce((sum, n) => sum + n, 0);
  const chip = (kind: string, word: string, n: number) => (
    <button
      key={kind || "*"}
      className="zx-chip"
      aria-pressed={value === kind}
      data-kind={kind}
      onClick={() => onChange(kind)}
    >
      {word}
      <span className="zx-chip-count" data-testid="count">
        {n}
      </span>
    </button>
  );
  return (
    <span className="zx-chips" role="group" aria-label="按类型">
      {chip("", "全部", all)}
      {shown.map((k) => chip(k, kindWord(k), countOf(counts, k)))}
    </span>
  );
}

// "上一页", where the list stands of how many, "下一页".
export function Pager({ page, onPage, busy }: { page: AssetPage | null; onPage: (page: number) => void; busy?: boolean }) {
  if (!page) return null;
  const pages = pageCount(page.total, page.pageSize);
  return (
    <nav className="zx-pager" aria-label="翻页">
      <button className="zx-button small" disabled={page.page <= 1} onClick={() => onPage(page.page - 1)}>
        上一页
      </button>
      <span className="zx-muted" data-testid="page-of">
        第 {page.page} / {pages} 页 · 共 {page.total} 个
      </span>
      <button className="zx-button small" disabled={!page.hasMore} onClick={() => onPage(page.page + 1)}>
        下一页
      </button>
      {busy && <span className="zx-muted">正在读取…</span>}
    </nav>
  );
}

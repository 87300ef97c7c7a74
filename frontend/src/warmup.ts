import { canvases, fileUrl, type CanvasSummary } from "./api";
import { hasNativeShell, startupState, type StartupState } from "./shell";

// The first question of a load is asked while the rest of the page is
// still being evaluated. On the canvas list's address that is the list
// itself: a workspace that serves it is ready, and the start gate opens on
// it without a ready check. Elsewhere it is the start state. Each answer is
// taken once; one that has arrived by the first render is drawn by it.
// The window binds its shell object when the document has been read,
// which may be after this runs: a state asked without the shell is not
// the shell's, and is dropped once the shell is there.
function onListAddress(): boolean {
  const p = window.location.pathname;
  return p === "/" || p === "/zolvex/app" || p === "/zolvex/app/";
}

// An answer and, once it has come, its value.
interface Early<T> {
  answer: Promise<T>;
  value?: T;
}

function early<T>(answer: Promise<T>): Early<T> {
  const e: Early<T> = { answer };
  answer.then(
    (v) => {
      e.value = v;
    },
    () => {},
  );
  return e;
}

declare global {
  interface Window {
    // The list as index.html asked for it before any of this code ran.
    zxListAsked?: Promise<Response>;
  }
}

const listFirst = onListAddress();
const askedOfShell = hasNativeShell();

let list: Early<CanvasSummary[]> | null = listFirst
  ? early(canvases.listFrom(window.zxListAsked ?? fetch(fileUrl("/zadavu-projects"), { cache: "no-store" })))
  : null;
let startup: Early<StartupState> | null = listFirst ? null : early(startupState());

// Whether the first list was served (false where none was asked for).
export const firstListServed: Promise<boolean> = list ? list.answer.then(() => true, () => false) : Promise.resolve(false);

// Settles when the first question has its answer: the page's first render
// waits for it (a little), so an answer in time is drawn at once instead
// of after a frame of the start gate.
export const firstAnswer: Promise<void> = (list?.answer ?? startup?.answer ?? Promise.resolve()).then(
  () => {},
  () => {},
);

function shellStillSame(): boolean {
  return hasNativeShell() === askedOfShell;
}

export function peekFirstStartup(): StartupState | undefined {
  return startup && shellStillSame() ? startup.value : undefined;
}

export function takeFirstStartup(): Promise<StartupState> | null {
  const s = startup;
  startup = null;
  return s && shellStillSame() ? s.answer : null;
}

// The first list if it has arrived and is not taken yet.
export function peekFirstList(): CanvasSummary[] | undefined {
  return list?.value;
}

export function takeFirstList(): Promise<CanvasSummary[]> | null {
  const l = list;
  list = null;
  return l ? l.answer : null;
}

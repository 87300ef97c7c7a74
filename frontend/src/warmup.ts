import { hasNativeShell, startupState, type StartupState } from "./shell";

// The first questions of a load are asked while the rest of the page is
// still being evaluated: the start state, and on the canvas list's address
// the list itself (a ready backend answers it; otherwise it is asked again
// once the gate opens). Each answer is taken once.
// The window binds its shell object when the document has been read,
// which may be after this runs: an answer asked without the shell is not
// the shell's, and is dropped once the shell is there.
const askedOfShell = hasNativeShell();
let startup: Promise<StartupState> | null = startupState();
startup.catch(() => {});

export function takeFirstStartup(): Promise<StartupState> | null {
  const s = startup;
  startup = null;
  return hasNativeShell() === askedOfShell ? s : null;
}

function onListAddress(): boolean {
  const p = window.location.pathname;
  return p === "/" || p === "/zolvex/app" || p === "/zolvex/app/";
}

let list: Promise<Response> | null = onListAddress() ? fetch("/api/zadavu-projects", { cache: "no-store" }) : null;
list?.catch(() => {});

export function takeFirstList(): Promise<Response> | null {
  const l = list;
  list = null;
  return l;
}

// Reading and storing the open canvas: the session the editor opens, the
// saves of the board's edits (asked for by the user, or after a short
// idle), writes the server makes of the stored canvas, and newer stored
// versions, which are merged into the board as they come (a result bound
// into a node is the server writing another node: the user's draft stays,
// and nothing of the user's is refused for it).
import { ApiError, canvases, errorText, type CanvasDocument } from "../../api";
import { adopt, catchUp, ClashError, followStored, kClashWords, mergeStored, show, storeBoard, storeCancelled } from "./following";
import type { BoardCore } from "./core";
import type { BoardShape, StoreActions } from "./types";

export interface Ahead {
  answer: Promise<CanvasDocument>;
  doc: CanvasDocument | null;
}

const same = (b: BoardShape) => b;

// `idleMs` is how long the board's edits wait for more before they are
// stored by themselves; 0 leaves every save to the user.
export function storeActions(core: BoardCore, takeAhead: () => Ahead | null, idleMs: number): StoreActions {
  const { get, set } = core;
  // Whether the last save was refused: a save asked for while it was on
  // its way sends nothing after it, and its words stand.
  let refused = false;
  let idle: ReturnType<typeof setTimeout> | null = null;

  // A store of the board as it stands: what it stored is clean unless
  // edits came in while it was on its way.
  const stored = (d: CanvasDocument, editsAt: number) => {
    if (core.edits === editsAt) core.history.markClean();
    core.change({ doc: d, conflict: "" });
  };

  const store = () =>
    core.exclusive(async () => {
      if (!get().doc || !get().dirty) return;
      refused = false;
      set({ saving: true, error: "" });
      try {
        await storeBoard(core, same, stored);
      } catch (e) {
        // The draft stays on the board whatever the answer was.
        refused = true;
        if (e instanceof ClashError) set({ conflict: kClashWords });
        else if (e instanceof ApiError && e.status === 409) set({ conflict: e.message });
        else set({ error: errorText(e) });
      } finally {
        set({ saving: false });
      }
    });

  // The idle save: the board's edits are stored once the user has paused,
  // under the rules of a save of the user's. Not over a refusal or a
  // version that clashed with them, which the page offers to settle (the
  // user's "保存" still tries); not while a server write is on its way
  // (its own write would be refused beside it) or a newer version is
  // being merged in: then after the next pause.
  const fire = () => {
    idle = null;
    const s = get();
    if (core.session.signal.aborted || !s.doc || !s.dirty || s.conflict || s.clashed) return;
    if (core.writing > 0 || core.following || s.latestRevision > s.doc.revision) {
      schedule();
      return;
    }
    void s.save();
  };
  const schedule = () => {
    if (idleMs <= 0 || core.session.signal.aborted) return;
    if (idle !== null) clearTimeout(idle);
    idle = setTimeout(fire, idleMs);
  };
  core.onEdit = schedule;

  return {
    // Starts a session and reads the canvas; the answer lands only while
    // the session lasts, and while it lasts every newer stored revision
    // is merged into the board. Returns its end.
    open: () => {
      core.session.abort();
      const mine = new AbortController();
      core.session = mine;
      const waiting = takeAhead();
      if (get().doc === null) {
        (waiting?.answer ?? canvases.load(core.id, mine.signal))
          .then((d) => {
            if (!mine.signal.aborted) show(core, d);
          })
          .catch((e) => {
            if (mine.signal.aborted) return;
            set({ loadError: e instanceof ApiError && e.status === 404 ? "画布不存在或已被删除" : errorText(e) });
          });
      }
      const unfollow = core.api.subscribe(() => get().followNewer());
      const unwatch = core.tasks.subscribe(() => storeCancelled(core));
      return () => {
        unfollow();
        unwatch();
        mine.abort();
        if (idle !== null) clearTimeout(idle);
        idle = null;
      };
    },

    shown: () => {
      if (core.boardShown) return;
      core.boardShown = true;
      const d = get().doc;
      if (d) followStored(core, d);
    },

    save: async () => {
      if (core.saveRun) {
        // Asked again while one is on its way: the edits after it go in
        // the next, once this one is answered and unless it was refused.
        await core.saveRun;
        if (refused) return;
        return get().save();
      }
      if (!get().doc || !get().dirty) return;
      core.saveRun = store().finally(() => {
        core.saveRun = null;
      });
      await core.saveRun;
    },

    serverWrite: (run) =>
      core.exclusive(async () => {
        if (!get().doc) return;
        // The board's own edits are stored first, so the write starts
        // from them.
        if (get().dirty) await storeBoard(core, same, stored);
        const doc = get().doc;
        if (!doc) return;
        if (get().dirty) throw new Error(get().conflict || get().error || "画布尚未保存");
        const editsBefore = core.edits;
        core.writing += 1;
        try {
          await run(doc.revision);
          const latest = await canvases.load(core.id, core.session.signal);
          // An edit made while the write was on its way stays on the
          // board, with the write merged in under it.
          if (core.edits !== editsBefore) {
            if (!mergeStored(core, latest)) {
              core.clashAt = Math.max(core.clashAt, latest.revision ?? 0);
              set({ clashed: true });
              get().noteRevision(latest.revision ?? 0);
            }
            return;
          }
          adopt(core, latest);
        } finally {
          core.writing -= 1;
          // A newer version told of while the write was on its way waited
          // for it; a refused write adopts nothing, so it is followed now.
          get().followNewer();
        }
      }),

    // The newer version replaces the board; unsaved edits stay beside it.
    loadLatest: () =>
      core.exclusive(async () => {
        try {
          const latest = await canvases.load(core.id, core.session.signal);
          const { dirty, nodes, edges, timeline } = get();
          if (dirty) set({ keptDraft: { nodes, edges, timeline } });
          show(core, latest);
        } catch (e) {
          if (!core.session.signal.aborted) set({ error: errorText(e) });
        }
      }),

    // A newer stored revision is merged into the board, whether or not it
    // holds unsaved edits; one that clashed with them waits for the user
    // (or a newer one still).
    followNewer: () => {
      const { doc, latestRevision, clashed } = get();
      if (!doc || latestRevision <= doc.revision || core.following || core.writing > 0) return;
      if (clashed && latestRevision <= core.clashAt) return;
      core.following = true;
      const signal = core.session.signal;
      let failed = false;
      void core
        .exclusive(async () => {
          // A server write of the page's own reads its result itself.
          if (core.writing > 0 || signal.aborted) return;
          await catchUp(core);
        })
        .catch((e) => {
          failed = true;
          if (!signal.aborted) set({ error: errorText(e) });
        })
        .finally(() => {
          core.following = false;
          // A revision reported while this one was merged.
          if (!failed && !signal.aborted) get().followNewer();
        });
    },

    noteRevision: (revision) => set({ latestRevision: Math.max(get().latestRevision, revision) }),
  };
}

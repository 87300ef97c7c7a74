// Reading and storing the open canvas: the session the editor opens, the
// saves of the board's edits (asked for by the user, or after a short
// idle), writes the server makes of the stored canvas, and newer stored
// versions.
import { ApiError, canvases, errorText, type CanvasDocument } from "../../api";
import { fromFlow } from "../graph";
import { adopt, followStored, show, storeCancelled, withTimeline } from "./following";
import type { BoardCore } from "./core";
import type { StoreActions } from "./types";

export interface Ahead {
  answer: Promise<CanvasDocument>;
  doc: CanvasDocument | null;
}

// `idleMs` is how long the board's edits wait for more before they are
// stored by themselves; 0 leaves every save to the user.
export function storeActions(core: BoardCore, takeAhead: () => Ahead | null, idleMs: number): StoreActions {
  const { get, set } = core;
  // Whether the last save was refused: a save asked for while it was on
  // its way sends nothing after it, and its words stand.
  let refused = false;
  let idle: ReturnType<typeof setTimeout> | null = null;

  const store = async () => {
    const { doc, nodes, edges, timeline } = get();
    if (!doc) return;
    refused = false;
    set({ saving: true, error: "" });
    const body = withTimeline({ ...doc, ...fromFlow(nodes, edges), revision: doc.revision }, timeline);
    const editsSent = core.edits;
    try {
      const saved = await canvases.save(body);
      // Edits made while the save was on its way are not in it.
      if (core.edits === editsSent) core.history.markClean();
      core.change({
        doc: { ...body, revision: saved.revision, updatedAt: saved.updatedAt ?? doc.updatedAt ?? null },
        conflict: "",
      });
    } catch (e) {
      // The draft stays on the board whatever the answer was.
      refused = true;
      if (e instanceof ApiError && e.status === 409) set({ conflict: e.message });
      else set({ error: errorText(e) });
    } finally {
      set({ saving: false });
    }
  };

  // The idle save: the board's edits are stored once the user has paused,
  // under the rules of a save of the user's. Not over a refusal or a
  // newer stored version, which the page offers to settle (the user's
  // "保存" still tries); not while a generation, a server write or a
  // reload is on its way, which store the board themselves or would be
  // refused beside it: then after the next pause.
  const fire = () => {
    idle = null;
    const s = get();
    if (core.session.signal.aborted || !s.doc || !s.dirty || s.conflict || s.latestRevision > s.doc.revision) return;
    if (s.submitting || core.writing > 0 || core.inFlight.size > 0 || core.reloading) {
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
    // the session lasts, and while it lasts a newer stored revision is
    // followed whenever the board allows. Returns its end.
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

    serverWrite: async (run) => {
      if (get().dirty || core.saveRun) await get().save();
      const { doc, dirty, conflict } = get();
      if (!doc) return;
      if (dirty) throw new Error(conflict || get().error || "画布尚未保存");
      const editsBefore = core.edits;
      core.writing += 1;
      try {
        await run(doc.revision);
        const latest = await canvases.load(core.id, core.session.signal);
        // An edit made while the write was on its way stays on the board;
        // the newer version is offered beside it.
        if (core.edits !== editsBefore) {
          get().noteRevision(latest.revision);
          return;
        }
        adopt(core, latest);
      } finally {
        core.writing -= 1;
      }
    },

    // The newer version replaces the board; unsaved edits stay beside it.
    loadLatest: async () => {
      try {
        const latest = await canvases.load(core.id, core.session.signal);
        const { dirty, nodes, edges, timeline } = get();
        if (dirty) set({ keptDraft: { nodes, edges, timeline } });
        show(core, latest);
      } catch (e) {
        if (!core.session.signal.aborted) set({ error: errorText(e) });
      }
    },

    // A newer stored revision replaces a board without unsaved edits;
    // with edits the draft stays and the page offers the latest version.
    followNewer: () => {
      const { doc, latestRevision, dirty, saving, submitting } = get();
      // A server write of the page's own reads its result itself, as one
      // step that a reload here would drop.
      if (!doc || latestRevision <= doc.revision || dirty || saving || submitting || core.reloading || core.writing > 0) return;
      core.reloading = true;
      const signal = core.session.signal;
      canvases
        .load(core.id, signal)
        .then((d) => {
          const now = get().doc;
          if (core.writing > 0 || (now && typeof d.revision === "number" && d.revision <= now.revision)) return;
          show(core, d);
        })
        .catch((e) => !signal.aborted && set({ error: errorText(e) }))
        .finally(() => {
          core.reloading = false;
        });
    },

    noteRevision: (revision) => set({ latestRevision: Math.max(get().latestRevision, revision) }),
  };
}

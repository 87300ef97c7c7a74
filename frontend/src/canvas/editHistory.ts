// Undo and redo of the board's edits since it was last loaded, in memory.
// A step holds the whole board as it was before a change; boards are
// immutable arrays of shared node objects, so a step costs one array.
// Changes of one key in a row (the keystrokes in one node, one drag) are
// one step. The board is clean where it equals what was last stored.
export class EditHistory<S> {
  private past: S[] = [];
  private future: S[] = [];
  private clean = 0; // the number of steps behind the stored board; -1: gone
  private key = "";

  // Forgets every step; the board as it stands is the stored one, or
  // with `unsaved` a board the store does not hold yet.
  reset(unsaved = false) {
    this.past = [];
    this.future = [];
    this.clean = unsaved ? -1 : 0;
    this.key = "";
  }

  // Called before a change with the board it changes from.
  record(current: S, key = "") {
    if (key !== "" && key === this.key) return;
    // The stored board was ahead (undone); a new change drops that road.
    if (this.clean > this.past.length) this.clean = -1;
    this.past.push(current);
    this.future = [];
    this.key = key;
  }

  // Ends a run of one key: the next change is a step of its own.
  endRun() {
    this.key = "";
  }

  undo(current: S): S | null {
    const prev = this.past.pop();
    if (prev === undefined) return null;
    this.future.push(current);
    this.key = "";
    return prev;
  }

  redo(current: S): S | null {
    const next = this.future.pop();
    if (next === undefined) return null;
    this.past.push(current);
    this.key = "";
    return next;
  }

  // Every step made over by `f`: a change another writer made of the
  // stored board is then in each, so a step back undoes only the user's.
  rebase(f: (step: S) => S) {
    this.past = this.past.map(f);
    this.future = this.future.map(f);
  }

  // The board moved on from the stored one without a step of its own
  // (nodes made room for one that grew): unsaved until it is stored.
  touch() {
    if (this.clean === this.past.length) this.clean = -1;
  }

  markClean() {
    this.clean = this.past.length;
    this.key = "";
  }

  dirty(): boolean {
    return this.past.length !== this.clean;
  }

  canUndo(): boolean {
    return this.past.length > 0;
  }

  canRedo(): boolean {
    return this.future.length > 0;
  }
}

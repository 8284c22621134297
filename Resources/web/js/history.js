// Undo and redo of fit changes (corners, corner radius, device). Each entry is a whole fit
// snapshot; a run of small changes with the same key (the keyboard moving one corner) folds into
// one step when they follow each other closely, so one Undo takes back the whole nudge.

export const COALESCE_MS = 1000;

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

export class FitHistory {
  constructor({ limit = 200, now = () => Date.now() } = {}) {
    this.limit = limit;
    this.now = now;
    this.past = [];
    this.future = [];
    this.lastKey = null;
    this.lastTime = 0;
  }

  get canUndo() { return this.past.length > 0; }
  get canRedo() { return this.future.length > 0; }

  // Records that the fit went from `before` to `after`. Returns whether a step was recorded.
  record(before, after, key = null) {
    if (same(before, after)) return false;
    const t = this.now();
    const fold = key !== null && key === this.lastKey && t - this.lastTime <= COALESCE_MS && this.past.length > 0;
    if (!fold) {
      this.past.push(structuredClone(before));
      if (this.past.length > this.limit) this.past.shift();
    }
    this.future = [];
    this.lastKey = key;
    this.lastTime = t;
    return true;
  }

  // Ends any folding run, so the next change is a step of its own.
  seal() { this.lastKey = null; }

  undo(current) {
    if (!this.past.length) return null;
    this.future.push(structuredClone(current));
    this.seal();
    return this.past.pop();
  }

  redo(current) {
    if (!this.future.length) return null;
    this.past.push(structuredClone(current));
    this.seal();
    return this.future.pop();
  }

  clear() {
    this.past = [];
    this.future = [];
    this.seal();
  }
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FitHistory, COALESCE_MS } from '../../Resources/web/js/history.js';

const fit = (x) => ({ corners: [[x, 0], [10, 0], [10, 10], [0, 10]], device: null });

test('undo and redo walk back and forth through recorded fits; a new change drops the redo', () => {
  const h = new FitHistory();
  assert.equal(h.record(fit(0), fit(1)), true);
  assert.equal(h.record(fit(1), fit(2)), true);
  assert.deepEqual(h.undo(fit(2)), fit(1));
  assert.deepEqual(h.undo(fit(1)), fit(0));
  assert.equal(h.undo(fit(0)), null);
  assert.deepEqual(h.redo(fit(0)), fit(1));
  assert.equal(h.canRedo, true);
  h.record(fit(1), fit(5));
  assert.equal(h.canRedo, false);
  assert.deepEqual(h.undo(fit(5)), fit(1));
});

test('a change that changes nothing is not a step', () => {
  const h = new FitHistory();
  assert.equal(h.record(fit(3), fit(3)), false);
  assert.equal(h.canUndo, false);
});

test('nudges of one corner fold into one step while they follow closely', () => {
  let t = 0;
  const h = new FitHistory({ now: () => t });
  h.record(fit(0), fit(1), 'move:corner:0');
  t += 100; h.record(fit(1), fit(2), 'move:corner:0');
  t += 100; h.record(fit(2), fit(3), 'move:corner:0');
  t += 100; h.record(fit(3), fit(4), 'move:corner:1');          // another corner: a new step
  t += COALESCE_MS + 1; h.record(fit(4), fit(5), 'move:corner:1'); // after a pause: a new step
  assert.deepEqual(h.undo(fit(5)), fit(4));
  assert.deepEqual(h.undo(fit(4)), fit(3));
  assert.deepEqual(h.undo(fit(3)), fit(0));
  assert.equal(h.canUndo, false);
});

test('sealing ends a folding run; the stack is bounded', () => {
  const h = new FitHistory({ limit: 3, now: () => 0 });
  h.record(fit(0), fit(1), 'k');
  h.seal();
  h.record(fit(1), fit(2), 'k');
  assert.deepEqual(h.undo(fit(2)), fit(1));
  h.clear();
  for (let i = 0; i < 6; i++) h.record(fit(i), fit(i + 1));
  assert.equal(h.past.length, 3);
  assert.deepEqual(h.past[0], fit(3));
});

test('recorded fits are copies: later edits of the live fit do not rewrite history', () => {
  const h = new FitHistory();
  const live = fit(0);
  h.record(live, fit(1));
  live.corners[0][0] = 99;
  assert.deepEqual(h.undo(fit(1)), fit(0));
});

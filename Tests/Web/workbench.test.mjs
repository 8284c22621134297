import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createWorkbench, initialState, VALUE_VERSION } from '../../Resources/web/js/workbench.js';
import { DEFAULT_LOOK } from '../../Resources/web/js/requests.js';

const quad = (x) => [[x, 0], [100, 0], [100, 50], [x, 50]];

function busyWorkbench() {
  const w = createWorkbench();
  w.set({ version: '1.2', presets: [{ id: 'p' }] });
  w.set({ photo: { path: '/p/desk.png', name: 'desk.png', w: 400, h: 300, identity: 'abc', bitmap: { pixels: 1 } } });
  w.set({ screen: { path: '/p/rec.mp4', name: 'rec.mp4', w: 100, h: 200, video: true, frames: 90, fps: 30, poster: '/p/poster.png' } });
  w.changeFit(() => w.set({ corners: quad(0) }));
  w.changeFit(() => w.set({ corners: quad(5), device: 'phone-x' }));
  w.setLook({ dof: true, dofAngle: 45, perCorner: [0.1, 0.2, 0.1, 0.2] });
  w.set({ fitFrame: 12, view: { scale: 2, x: -10, y: 4 }, viewFitted: false, selection: { kind: 'edge', index: 2 } });
  w.set({ sidebar: false, edge: 'dock', edgeZoom: 8, contrast: true, lastOutput: '/out/a.png', fitNote: { text: 'Saved fit.', kind: 'ok' } });
  w.set({ mode: 'measure', searching: true, exporting: true, dragging: true });
  return w;
}

test('the model is changed only through its functions, and every change is heard', () => {
  const w = createWorkbench();
  assert.throws(() => { w.state.photo = {}; }, TypeError);
  assert.throws(() => w.set({ nosuchfield: 1 }), /no field/);
  assert.throws(() => { w.state.look.radius = false; }, TypeError, 'the look is frozen');
  const look = w.state.look;
  w.setLook({ radius: false });
  assert.equal(look.radius, true, 'a look handed out earlier stays as it was');
  assert.equal(w.state.look.radius, false);
  assert.deepEqual(Object.keys(w.state), Object.keys(initialState()));
  const heard = [];
  const off = w.subscribe((o) => heard.push(o));
  w.changed({ preview: true });
  off();
  w.changed();
  assert.deepEqual(heard, [{ preview: true }]);
});

test('fit changes are undoable steps that carry the corners and the radius together', () => {
  const w = createWorkbench();
  assert.equal(w.changeFit(() => w.set({ corners: quad(0) })), true);
  assert.equal(w.changeFit(() => {}), false, 'no change, no step');
  assert.equal(w.changeFit(() => w.setLook({ radiusFrac: 0.2 })), true);
  assert.equal(w.changeFit(() => w.setLook({ grain: false })), false, 'the grain is not part of the fit');
  assert.equal(w.undo(), true);
  assert.equal(w.state.look.radiusFrac, DEFAULT_LOOK.radiusFrac);
  assert.deepEqual(w.state.corners, quad(0));
  assert.equal(w.undo(), true);
  assert.equal(w.state.corners, null);
  assert.equal(w.undo(), false);
  assert.equal(w.redo(), true);
  assert.deepEqual(w.state.corners, quad(0));
});

test('the whole workbench is written out as one plain value and read back the same', () => {
  const w = busyWorkbench();
  const v = w.toValue();
  assert.equal(v.version, VALUE_VERSION);
  assert.deepEqual(JSON.parse(JSON.stringify(v)), v, 'plain JSON');
  assert.equal(v.photo.bitmap, undefined, 'pixels stay out');
  assert.equal('mode' in v || 'searching' in v || 'exporting' in v, false, 'what runs now stays out');

  const back = createWorkbench();
  back.set({ version: '2.0' });
  back.fromValue(v);
  assert.deepEqual(back.toValue(), v);
  assert.equal(back.state.version, '2.0', 'what the backend told this page stays');
  assert.equal(back.state.photo.bitmap, null);
  assert.equal(back.state.mode, 'edit');
  assert.equal(back.state.exporting, false);
  assert.equal(back.undo(), true, 'the undo steps come back too');
  assert.deepEqual(back.state.corners, quad(0));
});

test('a malformed or foreign value reads back as a fresh workbench, field by field', () => {
  const fresh = createWorkbench().toValue();
  for (const bad of [null, 7, 'x', {}, { version: VALUE_VERSION + 1, photo: { path: '/a' } }]) {
    const w = busyWorkbench();
    w.fromValue(bad);
    assert.deepEqual(w.toValue(), fresh, JSON.stringify(bad));
  }
  const w = createWorkbench();
  w.fromValue({
    version: VALUE_VERSION,
    photo: { path: '/p/a.png', w: 10, h: 10 }, screen: { name: 'no path' },
    corners: [[0, 0], [1]], selection: { kind: 'corner', index: 9 },
    look: { radiusFrac: 'big', grain: 'yes', dofSpace: 'screen', perCorner: [1, 2], extra: 1 },
    view: { scale: -1, x: 0, y: 0 }, edge: 'sideways', fitFrame: 5, history: { past: 'x', future: [] },
  });
  const s = w.state;
  assert.equal(s.photo.name, 'a.png');
  assert.equal(s.screen, null);
  assert.equal(s.corners, null);
  assert.equal(s.selection, null);
  assert.deepEqual({ ...s.look }, { ...DEFAULT_LOOK, dofSpace: 'screen' });
  assert.deepEqual(s.view, initialState().view);
  assert.equal(s.edge, 'off');
  assert.equal(s.fitFrame, 0, 'a frame needs a recording');
  assert.equal(w.history.canUndo, false);
});

// The page's saved-work interface over a real workbench: leases, the lock, the revision, and a
// model that the shipped schema script accepts and that a fresh page reproduces after a restore.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { createWorkbench } from '../../Resources/web/js/workbench.js';
import { createSession, viewFor } from '../../Resources/web/js/session.js';

const here = dirname(fileURLToPath(import.meta.url));
const schemaSource = readFileSync(join(here, '../../Resources/workbench-session/QLWorkbenchSessionSchema.v1.js'), 'utf8');

// As the native validator runs it: the script alone in a fresh context, the model as JSON text.
function schemaAccepts(model) {
  const answer = vm.runInNewContext(`${schemaSource}\nQLWorkbenchSessionSchema.validateJSON(text)`, { text: JSON.stringify(model) });
  return answer.valid === true && answer.schemaVersion === 1;
}

// The native side's comparison of a restored model with the saved one.
function comparable(model) {
  const m = structuredClone(model);
  for (const k of ['schemaVersion', 'compositionRevision', 'sourceRevision']) delete m[k];
  for (const k of ['scale', 'scroll', 'center', 'viewport']) delete m.view[k];
  return m;
}

const REVISION = '0F4C1E0A8B5D4E399C112B7A6D3E5F01';
const photoBinding = { ref: 'ref-photo-1', path: '/s/desk.png', size: [400, 300], kind: 'image' };
const videoBinding = { ref: 'ref-screen-1', path: '/s/rec.mp4', size: [100, 200], kind: 'video', fitFrame: 12 };
const options = (sources = { photo: photoBinding, screenshot: videoBinding }) => ({ reason: 'update', sourceRevision: REVISION, sources });
const quad = (x) => [[x, 10], [300.25, 12], [298, 250.5], [x, 240]];

function page({ viewport = [800, 600], putSources } = {}) {
  const W = createWorkbench();
  W.set({ version: '1.0', presets: [{ id: 'phone' }] });
  let n = 0;
  const views = [];
  const s = createSession({
    W, ready: Promise.resolve(), viewport: () => viewport, newID: () => `lease-${++n}-abcdef`,
    putSources: putSources ?? (() => {}), showView: (v) => views.push(v),
  });
  return { W, api: s.api, holdForRestore: s.holdForRestore, views };
}

// A workbench with every part of the model set: both sources, a fit with undo steps, the look, a
// moved view and the panels.
function busyPage() {
  const p = page();
  const { W } = p;
  W.set({ photo: { path: '/s/desk.png', name: 'desk.png', w: 400, h: 300, identity: 'id', ref: 'ref-photo-1', bitmap: {} } });
  W.set({ screen: { path: '/s/rec.mp4', name: 'Recording 1', w: 100, h: 200, video: true, frames: 90, fps: 30, poster: '/s/poster.jpg', ref: 'ref-screen-1' } });
  W.changeFit(() => W.set({ corners: quad(0) }));
  W.changeFit(() => W.set({ corners: quad(5.5), device: 'phone' }));
  W.setLook({ dof: true, dofAngle: 45, perCorner: [0.1, 0.2, 0.1, 0.2], radiusFrac: 0.1 });
  W.set({ fitFrame: 12, view: { scale: 2, x: -10, y: 4 }, viewFitted: false, selection: { kind: 'corner', index: 2 } });
  W.set({ sidebar: false, edge: 'dock', edgeZoom: 8, contrast: true, lastOutput: '/out/a.png', fitNote: { text: 'Saved fit.', kind: 'ok' } });
  return p;
}

test('acquire locks the workbench and leases a model the schema accepts', async () => {
  const { W, api } = busyPage();
  assert.equal(api.locked, false);
  const lease = await api.acquire(options());
  assert.deepEqual(Object.keys(lease).sort(), ['leaseID', 'model', 'revision', 'schemaVersion']);
  assert.equal(lease.schemaVersion, 1);
  assert.match(lease.leaseID, /^[A-Za-z0-9_-]{8,160}$/);
  assert.equal(lease.model.compositionRevision, lease.revision);
  assert.equal(lease.model.sourceRevision, REVISION);
  // The sources as the backend compares them: ref, size and kind alone.
  assert.deepEqual(lease.model.sources, {
    photo: { ref: 'ref-photo-1', size: [400, 300], kind: 'image' },
    screenshot: { ref: 'ref-screen-1', size: [100, 200], kind: 'video' },
  });
  assert.deepEqual(lease.model.fit, { corners: quad(5.5), frac: 0.1, type: 'phone' });
  assert.deepEqual(lease.model.video, { fitFrame: 12 });
  assert.equal(lease.model.view.look.dofAngle, 45);
  assert.equal(lease.model.view.history.past.length, 2);
  assert.ok(schemaAccepts(lease.model));
  assert.equal(api.locked, true);
  assert.equal(W.state.held, 'saving');
  assert.equal(api.isCurrent(lease.leaseID, lease.revision), true);

  // Held: no second lease, no restore over it; a stranger's release changes nothing.
  await assert.rejects(api.acquire(options()), /already held/);
  await assert.rejects(api.restore(lease.model, options()), /already held/);
  assert.throws(() => api.release('lease-9-abcdef'), /not held/);
  assert.equal(api.locked, true);

  api.release(lease.leaseID);
  assert.equal(api.locked, false);
  assert.equal(W.state.held, null);
  assert.equal(api.isCurrent(lease.leaseID, lease.revision), false);
  assert.throws(() => api.release(lease.leaseID), /not held/, 'a lease is given back once');
  assert.equal(api.locked, false);
});

test('the revision follows the composition, not every repaint', async () => {
  const { W, api } = busyPage();
  const first = await api.acquire(options());
  W.set({ view: { scale: 3, x: 0, y: 0 }, preview: { key: 'k' } });
  assert.equal(api.isCurrent(first.leaseID, first.revision), true, 'the view and the preview are not the composition');
  assert.equal(api.isCurrent(first.leaseID, first.revision + 1), false);
  assert.equal(api.isCurrent('lease-9-abcdef', first.revision), false);
  W.set({ corners: quad(7) });   // a change that slipped in while held
  assert.equal(api.isCurrent(first.leaseID, first.revision), false);
  api.release(first.leaseID);
  const second = await api.acquire(options());
  assert.equal(second.revision, first.revision + 1);
  assert.deepEqual(second.model.fit.corners, quad(7));
  assert.equal(api.isCurrent(first.leaseID, first.revision), false);
  assert.equal(typeof api.isCurrent(second.leaseID, second.revision), 'boolean');
});

test('acquire refuses options it cannot save, and a workbench that does not show the capture', async () => {
  const cases = [
    ['no options', undefined],
    ['another reason', { ...options(), reason: 'backup' }],
    ['a source revision in lower case', { ...options(), sourceRevision: REVISION.toLowerCase() }],
    ['a source revision with hyphens', { ...options(), sourceRevision: '0F4C1E0A-8B5D-4E39-9C11-2B7A6D3E5F01' }],
    ['no sources', { ...options(), sources: null }],
    ['a role left out', options({ photo: photoBinding })],
    ['a binding without its ref', options({ photo: { ...photoBinding, ref: '' }, screenshot: videoBinding })],
    ['a size that is not integers', options({ photo: { ...photoBinding, size: [1.5, 2] }, screenshot: videoBinding })],
    ['an unknown kind', options({ photo: { ...photoBinding, kind: 'pdf' }, screenshot: videoBinding })],
    // The page shows something else than the backend captured.
    ['another photo', options({ photo: { ...photoBinding, ref: 'ref-photo-2' }, screenshot: videoBinding })],
    ['a photo the page does not show', options({ photo: photoBinding, screenshot: null })],
    ['no photo while the page shows one', options({ photo: null, screenshot: videoBinding })],
    ['a still where the page shows a video', options({ photo: photoBinding, screenshot: { ...videoBinding, kind: 'image' } })],
    ['a fitting frame not yet sent', options({ photo: photoBinding, screenshot: { ...videoBinding, fitFrame: 13 } })],
  ];
  for (const [name, given] of cases) {
    const { api } = busyPage();
    await assert.rejects(api.acquire(given), Error, name);
    assert.equal(api.locked, false, name);
  }
  const { W, api } = busyPage();
  W.set({ dragging: true });
  await assert.rejects(api.acquire(options()), /taking in a change/, 'a corner being dragged');
  const empty = page();
  const lease = await empty.api.acquire(options({ photo: null, screenshot: null }));
  assert.deepEqual(lease.model.sources, { photo: null, screenshot: null });
  assert.deepEqual(lease.model.fit, { corners: null, frac: 0.12, type: null });
  assert.ok(schemaAccepts(lease.model));
});

test('a saved model restored into a fresh page comes back exactly', async () => {
  const saved = busyPage();
  const lease = await saved.api.acquire(options());
  saved.api.release(lease.leaseID);

  // After the relaunch the sources are the backend's copies: other paths, the saved refs.
  const restoreOptions = options({
    photo: { ...photoBinding, path: '/copies/desk.png' },
    screenshot: { ...videoBinding, path: '/copies/rec.mp4' },
  });
  const put = [];
  const fresh = page({
    viewport: [1000, 700],
    putSources: async (bindings) => {
      put.push(bindings);
      fresh.W.set({ photo: { path: '/copies/desk.png', name: 'desk-copy.png', w: 400, h: 300, ref: 'ref-photo-1', bitmap: {} } });
      fresh.W.set({ screen: { path: '/copies/rec.mp4', name: 'rec.mp4', w: 100, h: 200, video: true, frames: 90, fps: 30, poster: '/s/f.jpg', ref: 'ref-screen-1' }, fitFrame: 0 });
    },
  });
  fresh.holdForRestore();
  assert.equal(fresh.api.locked, true, 'held from the start while saved work is pending');
  await assert.rejects(fresh.api.acquire(options()), /already held/);

  const restored = await fresh.api.restore(JSON.parse(JSON.stringify(lease.model)), restoreOptions);
  assert.equal(put.length, 1);
  assert.deepEqual(comparable(restored.model), comparable(lease.model));
  assert.ok(schemaAccepts(restored.model));
  assert.equal(fresh.api.locked, true, 'the restored workbench stays held until released');
  assert.equal(fresh.api.isCurrent(restored.leaseID, restored.revision), true);
  // The workbench itself, not only its model: names from before, the undo steps, the moved view.
  assert.equal(fresh.W.state.photo.name, 'desk.png');
  assert.equal(fresh.W.state.photo.path, '/copies/desk.png');
  assert.equal(fresh.W.state.fitFrame, 12);
  assert.equal(fresh.W.history.past.length, 2);
  assert.ok(fresh.W.state.photo.bitmap, 'the photo keeps the pixels it was put in place with');
  assert.deepEqual(fresh.views, [viewFor(lease.model.view, [1000, 700])]);
  fresh.api.release(restored.leaseID);
  assert.equal(fresh.api.locked, false);
});

test('a restore that fails keeps the workbench held and can be tried again', async () => {
  const saved = busyPage();
  const lease = await saved.api.acquire(options());
  let attempts = 0;
  const fresh = page({
    putSources: () => {
      attempts += 1;
      if (attempts === 1) throw new Error('The saved sources are not open in the workbench.');
      fresh.W.set({ photo: { path: '/c/p.png', name: 'p', w: 400, h: 300, ref: 'ref-photo-1', bitmap: {} } });
      fresh.W.set({ screen: { path: '/c/r.mp4', name: 'r', w: 100, h: 200, video: true, frames: 90, fps: 30, ref: 'ref-screen-1' } });
    },
  });
  await assert.rejects(fresh.api.restore(lease.model, options()), /not open/);
  assert.equal(fresh.api.locked, true);
  assert.throws(() => fresh.api.release('lease-1-abcdef'), /not held/);
  const again = await fresh.api.restore(lease.model, options());
  assert.deepEqual(comparable(again.model), comparable(lease.model));

  // A model this page did not write, or sources that were not put in place, are refused.
  const other = page();
  for (const bad of [null, [], { ...lease.model, schemaVersion: 2 }, { ...lease.model, view: null }, { ...lease.model, video: { fitFrame: 1.5 } }]) {
    await assert.rejects(other.api.restore(bad, options()), TypeError);
  }
  await assert.rejects(other.api.restore(lease.model, options()), /not open/, 'putSources left the sources out');
});

test('a saved view comes back around the same photo point, or fitted', () => {
  const view = { scale: 2, x: -10, y: 4 };
  const saved = { fitted: false, scale: 2, scroll: [-10, 4], center: [(400 + 10) / 2, (300 - 4) / 2] };
  assert.deepEqual(viewFor(saved, [800, 600]), view);
  assert.deepEqual(viewFor(saved, [1000, 600]), { scale: 2, x: 90, y: 4 });
  assert.equal(viewFor({ ...saved, fitted: true }, [800, 600]), null);
  assert.equal(viewFor({ ...saved, scale: 0 }, [800, 600]), null);
  assert.deepEqual(viewFor({ ...saved, center: null }, [800, 600]), view);
});

test('the global is there before the workbench attaches, and forwards to it once attached', async () => {
  const window = {};
  vm.runInNewContext(readFileSync(join(here, '../../Resources/web/js/session-global.js'), 'utf8'), { window, Promise });
  const api = window.QLWorkbenchSession;
  for (const name of ['acquire', 'restore', 'isCurrent', 'release']) assert.equal(typeof api[name], 'function', name);
  assert.equal(typeof api.ready.then, 'function');
  assert.equal(api.locked, false);
  assert.equal(api.isCurrent('lease-1-abcdef', 0), false);
  assert.throws(() => api.release('lease-1-abcdef'), /still starting/);
  let readyNow = false;
  api.ready.then(() => { readyNow = true; });
  const pending = api.acquire(options({ photo: null, screenshot: null }));

  const p = page();
  let start;
  const started = new Promise((resolve) => { start = resolve; });
  window.QLWorkbenchSessionAttach({ ...p.api, ready: started, get locked() { return p.api.locked; } });
  window.QLWorkbenchSessionAttach({ ready: Promise.resolve(), acquire: () => 'another' });
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(readyNow, false, 'ready waits for the workbench to have started');
  start();
  const lease = await pending;
  assert.equal(readyNow, true);
  assert.equal(api.locked, true);
  assert.equal(api.isCurrent(lease.leaseID, lease.revision), true);
  api.release(lease.leaseID);
  assert.equal(api.locked, false);
  assert.ok(Object.isFrozen(api));
});

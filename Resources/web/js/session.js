// Saved work across an update: the page's interface window.QLWorkbenchSession. Before an update is
// installed the native side leases the workbench's model (sources, fit, fitting frame, look and
// view as one JSON value) and saves it; after the relaunch it hands the saved model back and the
// page shows that workbench again. While a lease is held, or a saved model is on its way back, the
// workbench is held: nothing may change it (state.held says why, and the page shows it).
// Pure: the DOM's part (putting the sources in place, the stage's size) is passed in.

import * as G from './geometry.js';

export const SCHEMA_VERSION = 1;
const ROLES = ['photo', 'screenshot'];
const SOURCE_REVISION = /^[0-9A-F]{32}$/;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const plain = (v) => JSON.parse(JSON.stringify(v ?? null));

// A source as the native side captured it ({ref, path, size, kind[, fitFrame]}) or null; anything else
// is refused.
function readBinding(v) {
  if (v === null) return null;
  if (!isObject(v) || typeof v.ref !== 'string' || !v.ref || !Array.isArray(v.size) || !v.size.every(Number.isInteger) ||
      (v.kind !== 'image' && v.kind !== 'video')) throw new TypeError('The saved-work sources are malformed.');
  return v;
}

// The options of acquire and restore: {reason: 'update', sourceRevision, sources}.
export function readOptions(options) {
  if (!isObject(options) || options.reason !== 'update') throw new TypeError('Saved work is kept only for an update.');
  if (typeof options.sourceRevision !== 'string' || !SOURCE_REVISION.test(options.sourceRevision)) {
    throw new TypeError('The saved-work source revision is malformed.');
  }
  if (!isObject(options.sources)) throw new TypeError('The saved-work sources are malformed.');
  const bindings = {};
  for (const role of ROLES) {
    if (!(role in options.sources)) throw new TypeError('The saved-work sources are malformed.');
    bindings[role] = readBinding(options.sources[role]);
  }
  return { sourceRevision: options.sourceRevision, bindings };
}

const entryOf = (b) => (b ? { ref: b.ref, size: [...b.size], kind: b.kind } : null);
const pageSource = (state, role) => (role === 'photo' ? state.photo : state.screen);

// Whether the page shows exactly the sources the native side captured; a source still opening, or
// a fitting frame not yet sent, would save a fit for the wrong picture.
function showsCaptured(state, bindings) {
  return ROLES.every((role) => {
    const b = bindings[role], s = pageSource(state, role);
    if (!b) return !s;
    if (!s || s.ref !== b.ref) return false;
    if (role !== 'screenshot') return true;
    if ((b.kind === 'video') !== !!s.video) return false;
    return b.kind !== 'video' || !Number.isInteger(b.fitFrame) || b.fitFrame === state.fitFrame;
  });
}

// The photo point under the middle of the stage, or null without a photo.
function viewCentre(view, viewport) {
  return G.toPhoto(view, [viewport[0] / 2, viewport[1] / 2]);
}

// What the model keeps of the workbench besides its sources: compared exactly after a restore,
// except the view's scale, scroll, centre and viewport, which follow the window it is shown in.
function composition(state, history) {
  const look = plain(state.look);
  return {
    fit: {
      corners: G.isQuad(state.corners) ? G.cloneQuad(state.corners) : null,
      frac: look.radius ? Math.min(Math.max(look.radiusFrac, 0), 1) : 0,
      type: typeof state.device === 'string' ? state.device : null,
    },
    video: { fitFrame: state.screen?.video && Number.isInteger(state.fitFrame) && state.fitFrame >= 0 ? state.fitFrame : 0 },
    view: {
      fitted: state.viewFitted !== false,
      names: { photo: state.photo?.name ?? null, screenshot: state.screen?.name ?? null },
      look,
      selection: plain(state.selection),
      sidebar: state.sidebar !== false, edge: state.edge, edgeZoom: state.edgeZoom, contrast: !!state.contrast,
      lastOutput: state.lastOutput ?? null,
      fitNote: plain(state.fitNote),
      history: { past: plain(history.past), future: plain(history.future) },
    },
  };
}

// The page model: the composition at a revision, for the sources the native side named.
export function modelOf(state, history, { revision, sourceRevision, bindings, viewport }) {
  const c = composition(state, history);
  const view = state.view;
  return {
    schemaVersion: SCHEMA_VERSION,
    compositionRevision: revision,
    sourceRevision,
    sources: Object.fromEntries(ROLES.map((role) => [role, entryOf(bindings[role])])),
    fit: c.fit,
    video: c.video,
    view: {
      scale: view.scale, scroll: [view.x, view.y],
      center: state.photo ? viewCentre(view, viewport) : null, viewport: [...viewport],
      ...c.view,
    },
  };
}

// The view a saved one comes back as in a stage of `viewport`: the same scale with the same photo
// point in the middle; null when the photo should simply be fitted to the stage.
export function viewFor(saved, viewport) {
  if (saved.fitted !== false || !Number.isFinite(saved.scale) || saved.scale <= 0) return null;
  const scale = Math.max(G.MIN_ZOOM, Math.min(saved.scale, G.MAX_ZOOM));
  const c = Array.isArray(saved.center) && saved.center.every(Number.isFinite) ? saved.center : null;
  if (!c) return { scale, x: Number.isFinite(saved.scroll?.[0]) ? saved.scroll[0] : 0, y: Number.isFinite(saved.scroll?.[1]) ? saved.scroll[1] : 0 };
  return { scale, x: viewport[0] / 2 - c[0] * scale, y: viewport[1] / 2 - c[1] * scale };
}

// Puts a saved model's composition into the workbench, whose sources are already in place.
export function applyModel(W, model) {
  const saved = model.view;
  const value = {
    version: 1,
    photo: W.state.photo, screen: W.state.screen,
    corners: model.fit.corners, device: model.fit.type, look: saved.look ?? {}, fitFrame: model.video.fitFrame,
    view: W.state.view, viewFitted: saved.fitted !== false, selection: saved.selection,
    sidebar: saved.sidebar, edge: saved.edge, edgeZoom: saved.edgeZoom, contrast: saved.contrast,
    saveTo: W.state.saveTo, lastOutput: saved.lastOutput, fitNote: saved.fitNote, history: saved.history,
  };
  const { photo, screen, held } = W.state;
  W.fromValue(value);
  // fromValue reads the sources back as plain values; the ones in place keep their pixels and refs,
  // and show the names they had before.
  W.set({
    photo: photo && { ...photo, name: saved.names?.photo ?? photo.name },
    screen: screen && { ...screen, name: saved.names?.screenshot ?? screen.name },
    held,
  });
  if (!saved.look) W.setLook({ radius: model.fit.frac > 0, radiusFrac: model.fit.frac || W.state.look.radiusFrac });
}

function checkModel(model) {
  if (!isObject(model) || model.schemaVersion !== SCHEMA_VERSION || !isObject(model.fit) || !isObject(model.video) ||
      !isObject(model.view) || !Number.isInteger(model.video.fitFrame)) {
    throw new TypeError('The saved work is not a workbench this page wrote.');
  }
}

const randomID = () => globalThis.crypto.randomUUID();

// The session over the one workbench. ready: settles when the page has taken in its start-up state.
// putSources(bindings, model): puts the captured sources in place (may answer a promise).
// viewport(): the stage's [width, height]. showView(view | null): the view to show (null: fit the photo).
export function createSession({ W, ready, putSources, viewport = () => [0, 0], showView = () => {}, newID = randomID }) {
  let lease = null;
  let revision = 0;
  let seen = null;

  // The composition revision: raised whenever the composition differs from the one last seen.
  function currentRevision() {
    const now = JSON.stringify([ROLES.map((r) => pageSource(W.state, r)?.ref ?? null), composition(W.state, W.history)]);
    if (seen !== null && now !== seen) revision += 1;
    seen = now;
    return revision;
  }

  function hold(why) {
    W.set({ held: why });
    W.changed();
  }

  function grant(sourceRevision, bindings) {
    lease = newID();
    const r = currentRevision();
    const model = modelOf(W.state, W.history, { revision: r, sourceRevision, bindings, viewport: viewport() });
    return { schemaVersion: SCHEMA_VERSION, leaseID: lease, revision: r, model };
  }

  async function acquire(options) {
    const { sourceRevision, bindings } = readOptions(options);
    await ready;
    if (W.state.held) throw new Error('The workbench is already held for saved work.');
    if (W.state.dragging || !showsCaptured(W.state, bindings)) throw new Error('The workbench is still taking in a change.');
    hold('saving');
    return grant(sourceRevision, bindings);
  }

  async function restore(model, options) {
    const { sourceRevision, bindings } = readOptions(options);
    checkModel(model);
    await ready;
    if (lease) throw new Error('The workbench is already held for saved work.');
    hold('restoring');
    await putSources(bindings, model);
    if (!showsCaptured({ ...W.state, fitFrame: model.video.fitFrame }, bindings)) throw new Error('The saved sources are not open in the workbench.');
    applyModel(W, model);
    showView(viewFor(model.view, viewport()));
    W.changed();
    return grant(sourceRevision, bindings);
  }

  function isCurrent(id, rev) {
    return lease !== null && id === lease && rev === currentRevision();
  }

  function release(id) {
    if (lease === null || id !== lease) throw new Error('That saved-work lease is not held.');
    lease = null;
    W.set({ held: null });
    W.changed({ preview: true });
  }

  const api = {
    ready,
    acquire,
    restore,
    isCurrent,
    release,
    get locked() { return W.state.held !== null; },
  };
  return {
    api: Object.freeze(api),
    // A saved model is pending when the page starts: held until it has been restored.
    holdForRestore: () => hold('restoring'),
  };
}

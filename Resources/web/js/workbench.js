// The workbench as one model: the sources, the fit, the look, the view, the panels and the jobs
// under way. The page's parts read `state` and change it only through the functions here, so every
// change can be heard and the whole workbench can be written out and read back as one value.
// Pure: no DOM, no bridge.

import * as G from './geometry.js';
import { FitHistory } from './history.js';
import { DEFAULT_LOOK } from './requests.js';

// What the backend tells the page once; a workbench written out and read back keeps these as they are.
const ENVIRONMENT = ['version', 'session', 'home', 'presets', 'caps', 'recents'];

export const VALUE_VERSION = 1;

export function initialState() {
  return {
    version: '', session: '', home: '', presets: [], saveTo: null, caps: null,
    photo: null,      // {path, name, w, h, identity, bitmap}
    screen: null,     // {path, name, w, h, video, frames, fps, poster}
    corners: null,
    device: null,
    look: Object.freeze({ ...DEFAULT_LOOK }),
    fitFrame: 0,
    view: { scale: 1, x: 0, y: 0 },
    viewFitted: true,
    selection: null,  // {kind: 'corner' | 'edge', index}
    mode: 'edit',     // 'edit' | 'point' | 'measure' | 'candidates'
    candidates: [],
    inspect: null,    // the finder's unconfirmed outline, shown dashed while there is no fit
    measureLine: null,
    searching: false,
    detecting: false,
    preview: null,    // {img, key}
    dragging: false,
    held: null,       // 'saving' | 'restoring' while saved work holds the workbench (session.js)
    sidebar: true,
    edge: 'off',      // 'off' | 'float' | 'dock'
    edgeZoom: 4,
    contrast: false,
    live: false,
    rendering: false, // a video render or preview job runs
    saving: false,    // Save runs (a still save or the start and run of a render)
    renderKind: null,
    exporting: false,
    exportId: null,
    lastOutput: null,
    recents: { photo: [], screenshot: [] },
    fitNote: null,
  };
}

const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const str = (v) => (typeof v === 'string' ? v : null);
const plain = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

function photoValue(p) {
  return p && { path: p.path, name: p.name, w: p.w, h: p.h, identity: p.identity ?? null };
}

function screenValue(s) {
  return s && { path: s.path, name: s.name, w: s.w, h: s.h, video: !!s.video, frames: s.frames || 0, fps: s.fps || 0, poster: s.poster || null };
}

function readLook(v) {
  const look = { ...DEFAULT_LOOK };
  if (v && typeof v === 'object') {
    for (const [k, d] of Object.entries(DEFAULT_LOOK)) {
      if (k === 'perCorner') look.perCorner = Array.isArray(v.perCorner) && v.perCorner.length === 4 ? v.perCorner.map((f) => num(f, 0)) : null;
      else if (typeof d === 'number') look[k] = num(v[k], d);
      else if (typeof d === 'boolean') look[k] = typeof v[k] === 'boolean' ? v[k] : d;
      else if (typeof d === 'string') look[k] = typeof v[k] === 'string' ? v[k] : d;
    }
  }
  return Object.freeze(look);
}

function readSource(v, video) {
  if (!v || typeof v !== 'object' || !str(v.path)) return null;
  const base = { path: v.path, name: str(v.name) ?? v.path.slice(v.path.lastIndexOf('/') + 1), w: num(v.w, 0), h: num(v.h, 0) };
  return video ? { ...base, video: !!v.video, frames: num(v.frames, 0), fps: num(v.fps, 0), poster: str(v.poster) }
    : { ...base, identity: v.identity ?? null, bitmap: null };
}

function readSelection(v) {
  return v && (v.kind === 'corner' || v.kind === 'edge') && Number.isInteger(v.index) && v.index >= 0 && v.index < 4 ? { kind: v.kind, index: v.index } : null;
}

export function createWorkbench({ history = new FitHistory() } = {}) {
  let inner = initialState();
  const listeners = new Set();

  // Reads go straight through; a write that bypasses the functions below is a fault, not a change.
  const state = new Proxy({}, {
    get: (_, k) => inner[k],
    has: (_, k) => k in inner,
    ownKeys: () => Reflect.ownKeys(inner),
    getOwnPropertyDescriptor: (_, k) => (k in inner ? { value: inner[k], enumerable: true, configurable: true, writable: false } : undefined),
    set: (_, k) => { throw new TypeError(`workbench: write ${String(k)} through set()`); },
    deleteProperty: (_, k) => { throw new TypeError(`workbench: ${String(k)} cannot be removed`); },
  });

  function set(patch) {
    for (const k of Object.keys(patch)) if (!(k in inner)) throw new TypeError(`workbench: no field ${k}`);
    if ('look' in patch) patch = { ...patch, look: Object.freeze({ ...patch.look }) };
    Object.assign(inner, patch);
  }

  // The look is replaced as a whole, so a value handed out earlier never changes under its holder.
  function setLook(patch) {
    inner.look = Object.freeze({ ...inner.look, ...patch });
  }

  function changed(opts = {}) {
    for (const fn of listeners) fn(opts);
  }

  function subscribe(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }

  const fitSnapshot = () => ({
    corners: inner.corners ? G.cloneQuad(inner.corners) : null, device: inner.device,
    radius: inner.look.radius, radiusFrac: inner.look.radiusFrac, perCorner: inner.look.perCorner ? [...inner.look.perCorner] : null, smoothing: inner.look.smoothing,
  });

  function restoreFit(f) {
    inner.corners = f.corners ? G.cloneQuad(f.corners) : null;
    inner.device = f.device;
    setLook({ radius: f.radius, radiusFrac: f.radiusFrac, perCorner: f.perCorner ? [...f.perCorner] : null, smoothing: f.smoothing });
  }

  // Every change of the fit goes through here so that Undo sees it; answers whether it recorded a step.
  function changeFit(mutate, key = null) {
    const before = fitSnapshot();
    mutate();
    return history.record(before, fitSnapshot(), key);
  }

  // Takes back or redoes one fit step; answers whether there was one.
  function undo() {
    const f = history.undo(fitSnapshot());
    if (f) restoreFit(f);
    return !!f;
  }

  function redo() {
    const f = history.redo(fitSnapshot());
    if (f) restoreFit(f);
    return !!f;
  }

  // The whole workbench as one plain value: the sources by path, the fit and its undo steps, the
  // look, the view and the panels. What a job or a search is doing now, and the photo's pixels, are
  // not part of it.
  function toValue() {
    return plain({
      version: VALUE_VERSION,
      photo: photoValue(inner.photo), screen: screenValue(inner.screen),
      corners: inner.corners, device: inner.device, look: inner.look, fitFrame: inner.fitFrame,
      view: inner.view, viewFitted: inner.viewFitted, selection: inner.selection,
      sidebar: inner.sidebar, edge: inner.edge, edgeZoom: inner.edgeZoom, contrast: inner.contrast,
      saveTo: inner.saveTo, lastOutput: inner.lastOutput, fitNote: inner.fitNote,
      history: { past: history.past, future: history.future },
    });
  }

  // Reads back a value written by toValue; what is missing or malformed starts as on a fresh page.
  // The photo comes back without its pixels: whoever loads the photo fills them in.
  function fromValue(v) {
    const next = initialState();
    for (const k of ENVIRONMENT) next[k] = inner[k];
    if (v && typeof v === 'object' && v.version === VALUE_VERSION) {
      next.photo = readSource(v.photo, false);
      next.screen = readSource(v.screen, true);
      next.corners = next.photo && G.isQuad(v.corners) ? G.cloneQuad(v.corners) : null;
      next.device = str(v.device);
      next.look = readLook(v.look);
      next.fitFrame = next.screen?.video && Number.isInteger(v.fitFrame) && v.fitFrame >= 0 ? v.fitFrame : 0;
      const view = v.view ?? {};
      if ([view.scale, view.x, view.y].every(Number.isFinite) && view.scale > 0) next.view = { scale: view.scale, x: view.x, y: view.y };
      next.viewFitted = v.viewFitted !== false;
      next.selection = next.corners ? readSelection(v.selection) : null;
      next.sidebar = v.sidebar !== false;
      next.edge = ['off', 'float', 'dock'].includes(v.edge) ? v.edge : 'off';
      next.edgeZoom = num(v.edgeZoom, 4);
      next.contrast = v.contrast === true;
      next.saveTo = v.saveTo && typeof v.saveTo === 'object' ? plain(v.saveTo) : null;
      next.lastOutput = str(v.lastOutput);
      next.fitNote = v.fitNote && typeof v.fitNote.text === 'string' ? { text: v.fitNote.text, kind: str(v.fitNote.kind) ?? '' } : null;
    }
    inner = next;
    history.clear();
    const steps = v?.version === VALUE_VERSION && inner.photo ? v.history : null;
    if (steps && Array.isArray(steps.past) && Array.isArray(steps.future)) {
      history.past = plain(steps.past);
      history.future = plain(steps.future);
    }
  }

  return { state, history, set, setLook, changed, subscribe, fitSnapshot, restoreFit, changeFit, undo, redo, toValue, fromValue };
}

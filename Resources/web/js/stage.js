// The stage: the photo, the fit's handles and the live screen drawn on canvases, the view's pan and
// zoom, the pointer editing the fit, and the edge view that magnifies the selected corner.

import * as G from './geometry.js';
import * as R from './requests.js';
import { drawPhoto, drawOverlay, drawEdgeView, drawWarped, HANDLE_HIT } from './view.js';
import { $, W, S, history, changed, status } from './shared.js';
import { findScreen, pickCandidate } from './fit.js';
import { syncLookControls, showSettings } from './look.js';
import { run } from './band.js';

export const stage = $('stage');
const photoCanvas = $('photo-canvas');
const overlayCanvas = $('overlay-canvas');

export function resizeCanvases() {
  const r = stage.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  for (const c of [photoCanvas, overlayCanvas]) {
    const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  }
  if (S.viewFitted) fitToView();
}

export function stageSize() {
  const r = stage.getBoundingClientRect();
  return [r.width, r.height];
}

export function fitToView() {
  if (!S.photo) return;
  const [w, h] = stageSize();
  W.set({ view: G.fitView(S.photo.w, S.photo.h, w, h, 28), viewFitted: true });
}

export function previewKey() {
  return JSON.stringify([S.corners, R.lookBody(S.look), S.fitFrame, S.screen?.path]);
}

export function paint() {
  const dpr = window.devicePixelRatio || 1;
  const showMockup = !!(S.preview && S.preview.key === previewKey() && !S.dragging && !S.live);
  drawPhoto(photoCanvas.getContext('2d'), { dpr, view: S.view, photo: S.photo, preview: showMockup ? S.preview.img : null });
  drawOverlay(overlayCanvas.getContext('2d'), {
    dpr, view: S.view, corners: S.corners, selection: S.selection, mode: S.mode,
    candidates: S.mode === 'candidates' ? S.candidates : [], measureLine: S.measureLine,
    inspect: S.corners ? null : S.inspect,
    hover: hoverHit, convex: S.corners ? G.isConvex(S.corners) : true, subtle: showMockup,
  });
  paintLive(!showMockup);
  paintEdgeView();
}

// The screen picture laid into the quad by the page itself: immediate while the corners move, and
// the only preview of a playing video.
function paintLive(show) {
  const vid = $('live-video');
  const el = S.screen?.video && (vid.dataset.ready || S.live) ? vid : $('live-img');
  if (!show || !S.screen || !S.corners || !S.photo || !el.dataset.ready || !G.isConvex(S.corners)) return;
  const w = S.screen.w || el.videoWidth || el.naturalWidth, h = S.screen.h || el.videoHeight || el.naturalHeight;
  if (!(w > 0 && h > 0)) return;
  const r = R.radiusWire(S.look);
  const radii = (Array.isArray(r) ? r : [r, r, r, r]).map((f) => f * w);
  drawWarped(photoCanvas.getContext('2d'), { dpr: window.devicePixelRatio || 1, src: el, w, h, quad: S.corners.map((p) => G.toStage(S.view, p)), radii });
}

// While a video plays live, every frame repaints.
export function liveLoop() {
  if (!S.live) return;
  paint();
  requestAnimationFrame(liveLoop);
}

function paintEdgeView() {
  if (S.edge === 'off' || !S.photo) return;
  const canvas = $('edge-canvas');
  const dpr = window.devicePixelRatio || 1;
  const cw = Math.round(canvas.clientWidth * dpr) || 280, ch = Math.round(canvas.clientHeight * dpr) || 200;
  if (canvas.width !== cw || canvas.height !== ch) { canvas.width = cw; canvas.height = ch; }
  drawEdgeView(canvas.getContext('2d'), { photo: S.photo, corners: S.corners, selection: S.selection, zoom: S.edgeZoom, contrast: S.contrast, dpr });
}

let hoverHit = null;
let drag = null;
let spaceDown = false;

// Space held down turns a drag on the stage into a pan.
export function holdSpace(down) { spaceDown = down; }

function stagePoint(ev) {
  const r = stage.getBoundingClientRect();
  return [ev.clientX - r.left, ev.clientY - r.top];
}

function hitTest(sp) {
  if (!S.corners) return null;
  const pp = G.toPhoto(S.view, sp);
  const tol = HANDLE_HIT / S.view.scale;
  const c = G.nearestCorner(S.corners, pp, tol);
  if (c >= 0) return { kind: 'corner', index: c };
  const e = G.nearestEdge(S.corners, pp, tol * 0.7);
  if (e >= 0) return { kind: 'edge', index: e };
  if (G.pointInQuad(S.corners, pp)) return { kind: 'inside' };
  return null;
}

stage.addEventListener('pointerdown', (ev) => {
  if (!S.photo || ev.button > 1) return;
  stage.focus({ preventScroll: true });
  const sp = stagePoint(ev);
  const pp = G.toPhoto(S.view, sp);
  try { stage.setPointerCapture(ev.pointerId); } catch { /* a pointer that is already gone */ }
  if (ev.button === 1 || spaceDown) { drag = { kind: 'pan', start: sp, view: { ...S.view } }; stage.classList.add('panning'); return; }
  if (S.mode === 'point') {
    if (pp[0] < 0 || pp[1] < 0 || pp[0] >= S.photo.w || pp[1] >= S.photo.h) { status('Click on the photo itself to point at its screen.'); return; }
    findScreen(pp);
    return;
  }
  if (S.mode === 'measure') { drag = { kind: 'measure', start: pp }; W.set({ measureLine: [pp, pp] }); return; }
  if (S.mode === 'candidates') {
    const i = S.candidates.findIndex((c) => G.pointInQuad(c.corners, pp));
    if (i >= 0) pickCandidate(i);
    return;
  }
  const hit = hitTest(sp);
  if (hit && hit.kind !== 'inside') {
    W.set({ selection: { kind: hit.kind, index: hit.index } });
    drag = { kind: 'fit', start: pp, corners: G.cloneQuad(S.corners), before: W.fitSnapshot(), sel: { ...S.selection }, moved: false };
  } else if (hit?.kind === 'inside' && ev.altKey) {
    drag = { kind: 'fit', start: pp, corners: G.cloneQuad(S.corners), before: W.fitSnapshot(), sel: null, moved: false };
  } else {
    drag = { kind: 'pan', start: sp, view: { ...S.view }, click: true };
    if (!hit) W.set({ selection: null });
  }
  changed();
});

stage.addEventListener('pointermove', (ev) => {
  const sp = stagePoint(ev);
  if (S.photo) {
    const pp = G.toPhoto(S.view, sp);
    $('status-pos').textContent = pp[0] >= 0 && pp[1] >= 0 && pp[0] < S.photo.w && pp[1] < S.photo.h ? `${Math.floor(pp[0])}, ${Math.floor(pp[1])}` : '';
  }
  if (!drag) {
    const h = S.mode === 'edit' ? hitTest(sp) : null;
    const key = h && h.kind !== 'inside' ? `${h.kind}${h.index}` : null;
    stage.classList.toggle('over-handle', !!key);
    if (key !== (hoverHit ? `${hoverHit.kind}${hoverHit.index}` : null)) { hoverHit = key ? h : null; changed(); }
    return;
  }
  if (drag.kind === 'pan') {
    const dx = sp[0] - drag.start[0], dy = sp[1] - drag.start[1];
    if (Math.hypot(dx, dy) > 3) drag.click = false;
    W.set({ view: { ...drag.view, x: drag.view.x + dx, y: drag.view.y + dy }, viewFitted: false });
    changed();
  } else if (drag.kind === 'measure') {
    W.set({ measureLine: [drag.start, G.toPhoto(S.view, sp)] });
    changed();
  } else if (drag.kind === 'fit') {
    const pp = G.toPhoto(S.view, sp);
    const dx = pp[0] - drag.start[0], dy = pp[1] - drag.start[1];
    drag.moved = true;
    W.set({ dragging: true,
      corners: drag.sel ? G.moveSelection(drag.corners, drag.sel, dx, dy) : G.movePoints(drag.corners, [0, 1, 2, 3], dx, dy) });
    changed();
  }
});

function endDrag() {
  if (!drag) return;
  const d = drag;
  drag = null;
  stage.classList.remove('panning');
  if (d.kind === 'fit' && d.moved) {
    W.set({ dragging: false });
    if (history.record(d.before, W.fitSnapshot())) history.seal();
    changed({ preview: true });
  } else if (d.kind === 'measure' && S.measureLine && S.corners) {
    const m = G.dofFromLine(S.corners, S.measureLine[0], S.measureLine[1]);
    W.set({ measureLine: null, mode: 'edit' });
    if (m) {
      W.setLook({ dof: true, dofAngle: m.angle, dofStart: m.start, dofSpace: 'photo' });
      syncLookControls();
      status(`Depth of field: blur grows toward ${Math.round(m.angle)}°, focus at ${Math.round(m.start * 100)}%.`);
    }
    changed({ preview: true });
  } else if (d.kind === 'pan' && d.click) {
    changed();
  }
}
stage.addEventListener('pointerup', endDrag);
stage.addEventListener('pointercancel', endDrag);
stage.addEventListener('pointerleave', () => { if (!drag) $('status-pos').textContent = ''; });
stage.addEventListener('dblclick', (ev) => { if (S.photo && !hitTest(stagePoint(ev)) && S.mode === 'edit') run('fitView'); });

stage.addEventListener('wheel', (ev) => {
  if (!S.photo) return;
  ev.preventDefault();
  const sp = stagePoint(ev);
  if (ev.ctrlKey || ev.metaKey) {
    W.set({ view: G.zoomAt(S.view, Math.exp(-ev.deltaY * 0.01), sp[0], sp[1]) });
  } else {
    W.set({ view: { ...S.view, x: S.view.x - ev.deltaX, y: S.view.y - ev.deltaY } });
  }
  W.set({ viewFitted: false });
  changed();
}, { passive: false });

const ZOOM_STEP = 1.25;
function zoomCentre(f) {
  const [w, h] = stageSize();
  W.set({ view: G.zoomAt(S.view, f, w / 2, h / 2), viewFitted: false });
  changed();
}

// The floating edge view can be moved by its header.
(() => {
  const box = $('edge-float');
  let start = null;
  box.addEventListener('pointerdown', (ev) => {
    if (!ev.target.closest('.edge-head') || ev.target.closest('button') || S.edge !== 'float') return;
    const r = box.getBoundingClientRect(), sr = stage.getBoundingClientRect();
    start = { x: ev.clientX, y: ev.clientY, left: r.left - sr.left, top: r.top - sr.top };
    try { box.setPointerCapture(ev.pointerId); } catch { /* as on the stage */ }
  });
  box.addEventListener('pointermove', (ev) => {
    if (!start) return;
    const sr = stage.getBoundingClientRect();
    const left = Math.max(0, Math.min(sr.width - box.offsetWidth, start.left + ev.clientX - start.x));
    const top = Math.max(0, Math.min(sr.height - box.offsetHeight, start.top + ev.clientY - start.y));
    Object.assign(box.style, { left: `${left}px`, top: `${top}px`, right: 'auto' });
  });
  box.addEventListener('pointerup', () => { start = null; });
})();

export function syncStage() {
  const z = `${Math.round(S.view.scale * 100)}%`;
  $('b-zoom').textContent = S.photo ? z : '—';
  stage.classList.toggle('point', S.mode === 'point');
  stage.classList.toggle('measure', S.mode === 'measure');

  // Edge view placement.
  const float = $('edge-float');
  float.hidden = S.edge === 'off';
  const canvas = $('edge-canvas');
  if (S.edge === 'dock' && canvas.parentElement !== $('edge-dock')) { $('edge-dock').append(float.querySelector('.edge-head'), canvas); }
  if (S.edge === 'float' && canvas.parentElement !== float) { float.append($('edge-dock').querySelector('.edge-head') ?? float.querySelector('.edge-head'), canvas); }
  $('edge-dock').hidden = S.edge !== 'dock';
  float.hidden = S.edge !== 'float';
  $('edge-zoom').textContent = `${S.edgeZoom}×`;
  $('edge-title').textContent = S.selection ? (S.selection.kind === 'corner' ? G.CORNER_NAMES[S.selection.index] : G.EDGE_NAMES[S.selection.index]) : 'Edge View';
  for (const b of document.querySelectorAll('[data-cmd="edgeDock"]')) b.textContent = S.edge === 'dock' ? 'Float' : 'Dock';

  // Mode bar.
  const bar = $('mode-bar');
  const texts = {
    point: 'Click the device’s screen in the photo.',
    measure: 'Drag from the sharpest part of the screen toward the blurriest.',
    candidates: S.candidates.length ? 'Choose a fit: click an outline or press its number.' : 'No other fits found.',
  };
  bar.hidden = !texts[S.mode];
  $('mode-text').textContent = texts[S.mode] || '';
  const choices = $('mode-choices');
  choices.replaceChildren(...(S.mode === 'candidates' ? S.candidates.map((c, i) => {
    const b = document.createElement('button');
    b.type = 'button'; b.className = `tool small choice c${i % 3}`; b.textContent = String(i + 1);
    b.title = `Use fit ${i + 1}`;
    b.addEventListener('click', () => pickCandidate(i));
    return b;
  }) : []));
}

$('mode-done').addEventListener('click', () => { W.set({ mode: 'edit', measureLine: null }); changed(); });
$('edge-close').addEventListener('click', () => { W.set({ edge: 'off' }); changed(); });

// The view's commands.
export const STAGE_COMMANDS = {
  zoomIn: () => zoomCentre(ZOOM_STEP),
  zoomOut: () => zoomCentre(1 / ZOOM_STEP),
  actualSize: () => {
    const [w, h] = stageSize();
    const c = G.toPhoto(S.view, [w / 2, h / 2]);
    W.set({ view: { scale: 1, x: w / 2 - c[0], y: h / 2 - c[1] }, viewFitted: false });
    changed();
  },
  fitView: () => { fitToView(); changed(); },
  edgeFloat: () => { W.set({ edge: S.edge === 'float' ? 'off' : 'float' }); if (!S.selection && S.corners) W.set({ selection: { kind: 'corner', index: 0 } }); changed(); },
  edgeDock: () => { W.set({ edge: S.edge === 'dock' ? 'float' : 'dock' }); if (!S.selection && S.corners) W.set({ selection: { kind: 'corner', index: 0 } }); if (S.edge === 'dock') showSettings('p-fit'); changed(); },
  edgeIn: () => { W.set({ edgeZoom: Math.min(32, S.edgeZoom * 2) }); changed(); },
  edgeOut: () => { W.set({ edgeZoom: Math.max(1, S.edgeZoom / 2) }); changed(); },
  contrast: () => { W.set({ contrast: !S.contrast }); changed(); },
};

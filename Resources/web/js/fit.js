// The fit and its editing: finding the screen, the other fits to choose from, pointing at it, a
// manual start, saved fits applied, corners selected and nudged, undo and redo.

import { post } from './bridge.js';
import * as G from './geometry.js';
import * as R from './requests.js';
import { MOVES } from './commands.js';
import { describeNotFound } from './errors.js';
import { $, W, S, history, changed, changeFit, status, toast, showError, setBusy, capital } from './shared.js';
import { syncLookControls } from './look.js';

function fitRestored() {
  syncLookControls();
  changed({ preview: true });
}

export function applyFit(fit, { record = true } = {}) {
  const apply = () => {
    W.set({ corners: G.cloneQuad(fit.corners) });
    if (fit.device !== undefined && fit.device !== null) {
      W.set({ device: fit.device });
      const preset = S.presets.find((p) => p.id === fit.device);
      if (preset) W.set({ look: R.applyPreset(S.look, preset) });
    }
    const rf = fit.radius_frac;
    if (Array.isArray(rf) && rf.length === 4) W.setLook({ radius: true, perCorner: rf.map(Number), radiusFrac: Number(rf[0]) });
    else if (rf !== undefined && rf !== null && Number.isFinite(Number(rf))) W.setLook({ radius: Number(rf) > 0, perCorner: null, radiusFrac: Number(rf) || S.look.radiusFrac });
  };
  if (record) changeFit(apply); else { apply(); changed({ preview: true }); }
  syncLookControls();
}

function detectedMessage(r) {
  return typeof r.message === 'string' && r.message ? capital(r.message) : 'Screen found.';
}

export async function findScreen(click = null) {
  if (!S.photo || S.detecting) return;
  W.set({ detecting: true });
  setBusy(click ? 'Finding the screen where you clicked…' : 'Finding the screen…');
  changed();
  try {
    const r = await post('/api/detect', R.detectBody({ click }));
    W.set({ inspect: !r.found && G.isQuad(r.inspect) ? G.cloneQuad(r.inspect) : null });
    if (r.found && G.isQuad(r.corners)) {
      changeFit(() => { W.set({ corners: G.cloneQuad(r.corners) }); });
      W.set({ selection: null });
      const conf = Number.isFinite(r.confidence) ? ` (${Math.round(r.confidence * 100)}% sure)` : '';
      status(`${detectedMessage(r)}${conf} Drag a corner to correct it.`);
    } else {
      const text = describeNotFound(r);
      status(text);
      toast(text, 'info');
    }
  } catch (e) { showError(e); } finally {
    W.set({ detecting: false });
    setBusy('');
    if (S.mode === 'point') W.set({ mode: 'edit' });
    changed();
  }
}

let searchSeq = 0;
async function otherFits() {
  if (!S.photo) return;
  if (S.mode === 'candidates') { W.set({ mode: 'edit' }); changed(); return; }
  W.set({ searching: true });
  const id = ++searchSeq;
  setBusy('Looking for other fits…', cancelSearch);
  changed();
  try {
    const r = await post('/api/detect_candidates', R.detectBody({ photoId: S.photo.identity, requestId: id }));
    if (r.request_id !== id && r.request_id !== undefined && r.request_id !== null) return;
    W.set({ candidates: (r.candidates || []).filter((c) => G.isQuad(c.corners)).slice(0, 3), mode: 'candidates' });
    status(S.candidates.length ? `${S.candidates.length} fit${S.candidates.length > 1 ? 's' : ''} to choose from.` : 'No other fits found. Point at the screen, or start manually.');
  } catch (e) {
    if (!/cancelled/.test(e?.data?.error || '')) showError(e); else status('Screen search cancelled.');
  } finally {
    W.set({ searching: false });
    setBusy('');
    changed();
  }
}

export async function cancelSearch() {
  try { await post('/api/detect_cancel', {}); } catch (e) { showError(e); }
}

export function pickCandidate(i) {
  const c = S.candidates[i];
  if (!c) return;
  changeFit(() => { W.set({ corners: G.cloneQuad(c.corners) }); });
  W.set({ mode: 'edit' });
  status(`Using fit ${i + 1}. Drag a corner to correct it.`);
  changed();
}

function startManual() {
  if (!S.photo) return;
  const aspect = S.screen?.w && S.screen?.h ? S.screen.w / S.screen.h : 0;
  changeFit(() => { W.set({ corners: G.defaultQuad(S.photo.w, S.photo.h, aspect) }); });
  W.set({ selection: { kind: 'corner', index: 0 }, mode: 'edit' });
  status('Drag each corner onto the screen’s corner. Select one with 1–4 and nudge it with the arrow keys.');
}

export function applyFitReply(r) {
  if (!G.isQuad(r.corners)) return;
  applyFit(r);
  W.set({ fitNote: { text: r.message || 'Fit applied.', kind: r.match === 'exact' || r.match === 'same-size' ? 'ok' : 'warn' } });
  status(r.from ? `Applied the fit made for ${r.from}.` : 'Applied the fit.');
  changed();
}

async function loadFit() {
  try {
    const r = await post('/api/pick', { kind: 'fit' });
    if (r.cancelled) return;
    applyFitReply(await post('/api/fit', { path: r.path }));
  } catch (e) { showError(e); }
}

function moveSel(dx, dy) {
  if (!S.corners || !S.selection) return;
  const key = `move:${S.selection.kind}:${S.selection.index}`;
  changeFit(() => { W.set({ corners: G.moveSelection(S.corners, S.selection, dx, dy) }); }, key);
}

function nextEdge() {
  if (!S.corners) return;
  const i = S.selection?.kind === 'edge' ? (S.selection.index + 1) % 4 : 0;
  W.set({ selection: { kind: 'edge', index: i } });
  history.seal();
  changed();
}

function selectCorner(i) {
  if (!S.corners) return;
  W.set({ selection: { kind: 'corner', index: i } });
  history.seal();
  changed();
}

export function syncFit() {
  if (!S.corners) $('fit-readout').textContent = S.photo ? 'No screen outline yet: find the screen, point at it, or start manually.' : 'Open a photo first.';
  else {
    const sel = S.selection ? (S.selection.kind === 'corner' ? G.CORNER_NAMES[S.selection.index] : G.EDGE_NAMES[S.selection.index]) : 'Nothing selected';
    const p = S.selection?.kind === 'corner' ? S.corners[S.selection.index] : null;
    $('fit-readout').textContent = `${sel}${p ? ` · ${p[0].toFixed(1)}, ${p[1].toFixed(1)}` : ''}${G.isConvex(S.corners) ? '' : ' · outline is folded'}`;
  }
  $('fit-note').hidden = !S.fitNote;
  if (S.fitNote) { $('fit-note').textContent = S.fitNote.text; $('fit-note').className = `note ${S.fitNote.kind || ''}`; }
}

export const FIT_COMMANDS = {
  loadFit,
  undo: () => { if (W.undo()) { fitRestored(); status('Undid a fit change.'); } },
  redo: () => { if (W.redo()) { fitRestored(); status('Redid a fit change.'); } },
  rotateCW: () => changeFit(() => { W.set({ corners: G.rotateCorners(S.corners, true) }); }),
  rotateCCW: () => changeFit(() => { W.set({ corners: G.rotateCorners(S.corners, false) }); }),
  find: () => findScreen(),
  point: () => { W.set({ mode: S.mode === 'point' ? 'edit' : 'point' }); if (S.mode === 'point') status('Click the device’s screen in the photo.'); changed(); },
  other: otherFits,
  manual: startManual,
  cancelSearch,
  nextEdge,
  corner0: () => selectCorner(0), corner1: () => selectCorner(1), corner2: () => selectCorner(2), corner3: () => selectCorner(3),
  ...Object.fromEntries(MOVES.map((m) => [m.id, () => moveSel(m.dx, m.dy)])),
  measure: () => { W.set({ mode: S.mode === 'measure' ? 'edit' : 'measure' }); changed(); },
};

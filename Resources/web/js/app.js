// The workbench: sources, the fit on the photo, the look, previews, saves and exports. Talks to
// the native side only through bridge.js and ql:// URLs.

import { get, post, hasBridge, pushMenus, pushChrome } from './bridge.js';
import * as G from './geometry.js';
import { createWorkbench } from './workbench.js';
import { commandState, parseRecentId, keyCommand, MOVES, SHORTCUTS } from './commands.js';
import { LatestScheduler, pollUntil } from './scheduler.js';
import { describeError, describeNotFound, isBusy } from './errors.js';
import * as R from './requests.js';
import { drawPhoto, drawOverlay, drawEdgeView, drawWarped, HANDLE_HIT } from './view.js';

const $ = (id) => document.getElementById(id);
const app = $('app');
const stage = $('stage');
const photoCanvas = $('photo-canvas');
const overlayCanvas = $('overlay-canvas');

// ---- model -------------------------------------------------------------------------------------

// The one model every part reads and changes (through W's functions).
const W = createWorkbench();
const S = W.state;
const history = W.history;
const changed = W.changed;

// Every change of the fit goes through here so that Undo sees it.
function changeFit(mutate, key = null) {
  changed({ preview: W.changeFit(mutate, key) });
}

function fitRestored() {
  syncLookControls();
  changed({ preview: true });
}

// ---- status, errors ----------------------------------------------------------------------------

let toastTimer = null;
function status(text, kind = '') {
  $('status-text').textContent = text;
  $('status-text').className = kind;
}

function toast(text, kind = 'error', ms = 9000) {
  $('toast-text').textContent = text;
  $('toast').className = `toast ${kind === 'error' ? '' : 'info'}`;
  $('toast').hidden = false;
  clearTimeout(toastTimer);
  if (ms) toastTimer = setTimeout(() => { $('toast').hidden = true; }, ms);
}
$('toast-close').addEventListener('click', () => { $('toast').hidden = true; });

function showError(e, prefix = '') {
  const text = describeError(e);
  status(prefix ? `${prefix} ${text}` : text, 'error');
  toast(text, isBusy(e) ? 'info' : 'error');
}

let busyCancel = null;
function setBusy(text, cancel = null) {
  $('busy').hidden = !text;
  $('busy-text').textContent = text || '';
  busyCancel = cancel;
  $('busy-cancel').hidden = !cancel;
}
$('busy-cancel').addEventListener('click', () => busyCancel?.());

// ---- rendering ---------------------------------------------------------------------------------

let frameQueued = false;
W.subscribe(({ preview = false }) => {
  if (preview) schedulePreview();
  if (!frameQueued) {
    frameQueued = true;
    requestAnimationFrame(() => { frameQueued = false; paint(); syncUI(); });
  }
  queueMenus();
});

function resizeCanvases() {
  const r = stage.getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  for (const c of [photoCanvas, overlayCanvas]) {
    const w = Math.max(1, Math.round(r.width * dpr)), h = Math.max(1, Math.round(r.height * dpr));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  }
  if (S.viewFitted) fitToView();
}

function stageSize() {
  const r = stage.getBoundingClientRect();
  return [r.width, r.height];
}

function fitToView() {
  if (!S.photo) return;
  const [w, h] = stageSize();
  W.set({ view: G.fitView(S.photo.w, S.photo.h, w, h, 28), viewFitted: true });
}

function previewKey() {
  return JSON.stringify([S.corners, R.lookBody(S.look), S.fitFrame, S.screen?.path]);
}

function paint() {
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
function liveLoop() {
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

// ---- UI sync ----------------------------------------------------------------------------------

function facts() {
  return {
    hasPhoto: !!S.photo, hasScreen: !!S.screen, screenIsVideo: !!S.screen?.video, hasQuad: !!S.corners,
    canUndo: history.canUndo, canRedo: history.canRedo, exporting: S.exporting, rendering: S.rendering, saving: S.saving,
    searching: S.searching || S.detecting, sidebar: S.sidebar, edge: S.edge, contrast: S.contrast, live: S.live,
    mode: S.mode, selection: S.selection, look: S.look, lastOutput: !!S.lastOutput,
    figmaAvailable: globalThis.QLMacFigmaImportAvailable === true, recents: S.recents,
  };
}

function syncUI() {
  const state = commandState(facts());
  for (const el of document.querySelectorAll('[data-cmd]')) {
    const item = state.items[el.dataset.cmd];
    if (!item) continue;
    el.disabled = !item.enabled;
    if (el.hasAttribute('aria-pressed')) el.setAttribute('aria-pressed', String(item.checked));
  }
  syncSaveButtons(state.items.save.enabled);
  app.classList.toggle('no-photo', !S.photo);
  app.classList.toggle('sidebar-hidden', !S.sidebar);
  $('b-live').textContent = S.live ? 'Pause Live' : 'Play Live';
  const z = `${Math.round(S.view.scale * 100)}%`;
  $('b-zoom').textContent = S.photo ? z : '—';
  document.title = S.photo ? `${S.screen ? `${S.photo.name} · ${S.screen.name}` : S.photo.name} — Quillory` : 'Quillory';
  stage.classList.toggle('point', S.mode === 'point');
  stage.classList.toggle('measure', S.mode === 'measure');

  // Sources.
  syncSource('photo', S.photo, S.photo ? `${S.photo.w} × ${S.photo.h}` : 'Drop a photo of the device');
  syncSource('screen', S.screen, S.screen ? (S.screen.video ? `${S.screen.w} × ${S.screen.h} · ${S.screen.frames} frames · ${fmtFps(S.screen.fps)}` : `${S.screen.w} × ${S.screen.h}`) : 'Screenshot or recording');
  $('empty-photo').classList.toggle('filled', !!S.photo);
  $('empty-screen').classList.toggle('filled', !!S.screen);
  $('empty-screen-sub').textContent = S.screen ? S.screen.name : 'Screenshot or screen recording';
  const video = !!S.screen?.video;
  $('frame-field').hidden = !video;
  $('fps-field').hidden = !video;
  if (video) {
    $('fit-frame').max = String(Math.max(0, (S.screen.frames || 1) - 1));
    if (document.activeElement !== $('fit-frame')) $('fit-frame').value = String(S.fitFrame);
    $('fit-frame-out').textContent = frameLabel(S.fitFrame);
  }

  // Fit readout.
  if (!S.corners) $('fit-readout').textContent = S.photo ? 'No screen outline yet: find the screen, point at it, or start manually.' : 'Open a photo first.';
  else {
    const sel = S.selection ? (S.selection.kind === 'corner' ? G.CORNER_NAMES[S.selection.index] : G.EDGE_NAMES[S.selection.index]) : 'Nothing selected';
    const p = S.selection?.kind === 'corner' ? S.corners[S.selection.index] : null;
    $('fit-readout').textContent = `${sel}${p ? ` · ${p[0].toFixed(1)}, ${p[1].toFixed(1)}` : ''}${G.isConvex(S.corners) ? '' : ' · outline is folded'}`;
  }
  $('fit-note').hidden = !S.fitNote;
  if (S.fitNote) { $('fit-note').textContent = S.fitNote.text; $('fit-note').className = `note ${S.fitNote.kind || ''}`; }

  // Effects panels dim when off.
  $('p-radius').classList.toggle('off', !S.look.radius);
  $('p-realism').classList.toggle('off', !S.look.realism);
  $('p-emissive').classList.toggle('off', !S.look.emissive);
  $('p-dof').classList.toggle('off', !S.look.dof);
  for (const el of document.querySelectorAll('#p-dof .screen-space')) el.hidden = S.look.dofSpace !== 'screen';
  $('dof-end2-field').hidden = S.look.dofSpace !== 'screen' || !S.look.dofBothSides;

  // Output.
  const st = S.saveTo;
  if (st) {
    $('save-mode').value = st.mode;
    // Marks keep the path's leading slash in place inside the right-to-left box that trims its start.
    $('save-dir').textContent = st.dir ? `\u200e${homeRelative(st.dir)}\u200e` : '';
    $('save-dir').title = st.dir || '';
    $('save-note').hidden = !st.note;
    $('save-note').textContent = st.note ? capital(st.note) : '';
    $('save-note').className = 'note warn';
  }
  syncFormats();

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
  queueChrome();
}

function syncSource(role, src, meta) {
  $(`src-${role}-name`).textContent = src ? src.name : (role === 'photo' ? 'No photo' : 'No screen');
  $(`src-${role}-meta`).textContent = meta;
  $(`src-${role}-clear`).hidden = !src;
  const thumb = $(`src-${role}-thumb`);
  const url = src ? (role === 'photo' ? R.fileURL(src.path) : R.fileURL(src.poster || src.path)) : null;
  if (thumb.dataset.url !== (url || '')) {
    thumb.dataset.url = url || '';
    if (url && !(role === 'screen' && src.video && !src.poster)) {
      const img = document.createElement('img');
      img.alt = ''; img.src = url; img.decoding = 'async';
      thumb.replaceChildren(img);
    } else {
      const s = document.createElement('span');
      s.className = `ico ico-${role === 'photo' ? 'photo' : 'screen'}`;
      thumb.replaceChildren(s);
    }
  }
}

const homeRelative = (p) => (S.home && (p === S.home || p.startsWith(`${S.home}/`)) ? `~${p.slice(S.home.length)}` : p);
const capital = (t) => (t ? t[0].toUpperCase() + t.slice(1) : t);
const fmtFps = (f) => (Number.isFinite(f) ? `${Math.round(f * 100) / 100} fps` : '');
function frameLabel(i) {
  if (!S.screen?.fps) return String(i);
  const t = i / S.screen.fps;
  return `${i} · ${Math.floor(t / 60)}:${(t % 60).toFixed(2).padStart(5, '0')}`;
}

let lastFormatsKey = '';
let lastFormatsVideo = false;
function syncFormats() {
  const video = !!S.screen?.video;
  const list = R.exportFormats(S.caps, video);
  const key = JSON.stringify(list);
  const sel = $('format');
  if (key !== lastFormatsKey) {
    // The choice is kept while the screen stays a still or a video; a new kind of screen starts
    // from its first format (a video's own, for a recording).
    const keep = video === lastFormatsVideo ? sel.value : '';
    sel.replaceChildren(...list.map((f) => new Option(f.label, `${f.kind}:${f.format}`)));
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
    lastFormatsKey = key;
    lastFormatsVideo = video;
  }
  // The size is for a still, by Save or by Export…; the frame rate for a video, by either.
  $('edge-field').hidden = video && sel.value.startsWith('video:');
}

// Save writes what the screen gives: a PNG for a still, an H.264 MP4 for a recording. The format
// choice is Export…'s alone.
function syncSaveButtons(canSave) {
  const video = !!S.screen?.video;
  const label = video ? 'Save MP4' : 'Save PNG';
  const title = video ? 'Render an H.264 MP4 video of the mockup into the save folder' : 'Save a PNG of the mockup into the save folder';
  for (const id of ['b-save', 'b-save2']) {
    const b = $(id);
    b.disabled = !canSave;
    (b.querySelector('.lbl') ?? b).textContent = label;
    b.title = title;
  }
  $('save-what').textContent = `Save writes ${video ? 'an H.264 MP4 video' : 'a PNG'} into the folder above. Export… writes the format below to a file you choose.`;
}

// ---- menus and the title band ------------------------------------------------------------------

// The menu bar hears only real changes: hovering and dragging change nothing it shows.
let menusQueued = false;
let lastMenus = '';
function queueMenus() {
  if (menusQueued) return;
  menusQueued = true;
  queueMicrotask(() => {
    menusQueued = false;
    const state = commandState(facts());
    const key = JSON.stringify(state);
    if (key !== lastMenus) { lastMenus = key; pushMenus(state); }
  });
}

let chromeQueued = false;
let lastChrome = '';
function queueChrome() {
  if (chromeQueued) return;
  chromeQueued = true;
  requestAnimationFrame(() => {
    chromeQueued = false;
    const rects = [];
    for (const el of $('band').querySelectorAll('button, select, input')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && r.top < 48) rects.push([Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]);
    }
    const key = JSON.stringify(rects);
    if (key !== lastChrome) { lastChrome = key; pushChrome(rects); }
  });
}

// ---- sources -----------------------------------------------------------------------------------

async function loadBitmap(path, w, h) {
  // The raw pixels are the backend's own decode (orientation applied), so corner coordinates mean
  // the same on both sides; an image element is the fallback.
  try {
    const res = await fetch(R.rawURL(path));
    if (!res.ok) throw new Error(String(res.status));
    const rw = Number(res.headers.get('X-Width')), rh = Number(res.headers.get('X-Height'));
    const buf = await res.arrayBuffer();
    if (!(rw > 0 && rh > 0) || buf.byteLength !== rw * rh * 4) throw new Error('size');
    const c = document.createElement('canvas');
    c.width = rw; c.height = rh;
    c.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(buf), rw, rh), 0, 0);
    return c;
  } catch {
    const img = new Image();
    img.src = R.fileURL(path);
    await img.decode();
    if (w && h && (img.naturalWidth !== w || img.naturalHeight !== h)) {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      c.getContext('2d').drawImage(img, 0, 0, w, h);
      return c;
    }
    return img;
  }
}

async function adoptedPhoto(meta, { fresh = true } = {}) {
  const [w, h] = meta.size || [0, 0];
  const name = meta.name || R.baseName(meta.path);
  status(`Opening ${name}…`);
  const bitmap = await loadBitmap(meta.path, w, h);
  W.set({ photo: { path: meta.path, name: R.baseName(meta.path), w: w || bitmap.width, h: h || bitmap.height, identity: meta.identity || null, bitmap },
    preview: null,
    selection: null,
    candidates: [],
    inspect: null,
    mode: 'edit',
    fitNote: null });
  history.clear();
  W.set({ viewFitted: true });
  fitToView();
  const rem = meta.remembered;
  if (fresh && rem && G.isQuad(rem.corners)) {
    applyFit(rem, { record: false });
    if (rem.source === 'file') W.set({ fitNote: { text: `Fit from ${rem.name}: ${rem.message}`, kind: rem.match === 'exact' || rem.match === 'same-size' ? 'ok' : 'warn' } });
    else W.set({ fitNote: { text: 'Using the fit you last saved for this photo.', kind: 'ok' } });
    status(`Opened ${S.photo.name} with its saved fit.`);
  } else if (fresh) {
    W.set({ corners: null });
    status(`Opened ${S.photo.name}.`);
  }
  changed({ preview: true });
  refreshRecents();
  if (fresh && !S.corners) findScreen();
}

function applyFit(fit, { record = true } = {}) {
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

async function adoptedScreen(meta) {
  const [w, h] = meta.size || [0, 0];
  const video = !!meta.video;
  W.set({ screen: { path: meta.path, name: meta.name || R.baseName(meta.path), w, h, video, frames: meta.frames || 0, fps: meta.fps || 0, poster: meta.poster || null },
    fitFrame: 0,
    preview: null,
    live: false });
  const img = $('live-img'), vid = $('live-video');
  img.dataset.ready = ''; vid.dataset.ready = '';
  if (video) {
    vid.pause();
    vid.src = R.fileURL(meta.path);
    vid.addEventListener('loadeddata', () => { vid.dataset.ready = '1'; changed(); }, { once: true });
  }
  // A recording's first frame stands in until the video element can show one (or for good, where
  // the page cannot decode the clip), so the screen is never drawn empty while a preview renders.
  const picture = video ? meta.poster : meta.path;
  if (picture) {
    img.src = R.fileURL(picture);
    img.decode().then(() => { if (S.screen?.path === meta.path) { img.dataset.ready = '1'; changed(); } }).catch(() => {});
  }
  status(`Screen: ${S.screen.name}${video ? ` (${S.screen.frames} frames)` : ''}.`);
  if (S.photo && !S.corners && !S.searching) findScreen();
  changed({ preview: true });
  refreshRecents();
}

function adopted(role, meta) {
  return role === 'photo' ? adoptedPhoto(meta) : adoptedScreen(meta);
}

async function openRole(role) {
  try {
    const r = await post('/api/pick', { kind: role });
    if (r.cancelled) return;
    await adopted(role, r);
  } catch (e) {
    if (e.status === 501) return pickWithInput(role);
    showError(e);
  }
}

// The page's own file input, for a host without native panels: the file's bytes go up as Base64.
function pickWithInput(role) {
  const input = $('file-input');
  input.accept = role === 'photo' ? 'image/*' : 'image/*,video/*';
  input.onchange = async () => {
    const f = input.files?.[0];
    input.value = '';
    if (f) await uploadFile(role, f);
  };
  input.click();
}

function readAs(file, how) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error);
    if (how === 'text') r.readAsText(file); else r.readAsDataURL(file);
  });
}

async function uploadFile(role, file) {
  setBusy(`Reading ${file.name}…`);
  try {
    const url = await readAs(file, 'data');
    const data = String(url).slice(String(url).indexOf(',') + 1);
    const meta = await post('/api/upload_b64', { role, name: file.name, data });
    await adopted(role, meta);
  } catch (e) { showError(e); } finally { setBusy(''); }
}

async function takeDrop(file, role) {
  if (role === 'fit') {
    if (!S.photo) { toast('Open the photo first, then drop its fit onto it.', 'info'); return; }
    try { applyFitReply(await post('/api/fit', { fit: await readAs(file, 'text') })); } catch (e) { showError(e); }
    return;
  }
  try {
    const r = await post('/api/drop', { role, name: file.name, size: file.size });
    if (r.matched) return await adopted(role, r);
    await uploadFile(role, file);
  } catch (e) { showError(e); }
}

async function handleFiles(files, target = null) {
  const all = [...files];
  const folders = all.filter((f) => f.type === 'inode/directory');
  if (folders.length) {
    const text = `“${folders[0].name}” is a folder, and Quillory can’t use a folder. Drop the photo or the screen’s file itself.`;
    status(text, 'error');
    toast(text);
  }
  const usable = all.filter((f) => f.type !== 'inode/directory');
  for (const { file, role } of R.dropRoles(usable, !!S.photo, target)) await takeDrop(file, role);
}

async function clearSource(role) {
  try {
    await post('/api/clear', { role });
    if (role === 'photo') { W.set({ photo: null, corners: null, inspect: null, preview: null }); history.clear(); W.set({ fitNote: null, mode: 'edit' }); }
    else { W.set({ screen: null, preview: null, live: false }); $('live-video').pause(); }
    changed();
  } catch (e) { showError(e); }
}

async function useRecent(role, path) {
  try { await adopted(role, await post('/api/use', { role, path })); } catch (e) { showError(e); }
}

async function refreshRecents() {
  try {
    const [p, s] = await Promise.all([get('/api/recent?role=photo&limit=12'), get('/api/recent?role=screenshot&limit=12')]);
    W.set({ recents: { photo: p.items || [], screenshot: s.items || [] } });
    queueMenus();
  } catch { /* recents are a convenience */ }
}

function showRecent(role) {
  const list = $('recent-list');
  $('dlg-recent-title').textContent = role === 'photo' ? 'Recent Photos' : 'Recent Screens';
  const items = S.recents[role] || [];
  list.replaceChildren(...(items.length ? items.map((it) => {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    const th = document.createElement('span');
    th.className = 'thumb';
    if (it.thumb) { const im = document.createElement('img'); im.alt = ''; im.src = R.fileURL(it.thumb); th.append(im); }
    const name = document.createElement('span'); name.className = 'src-name'; name.textContent = it.name;
    const meta = document.createElement('span'); meta.className = 'src-meta';
    meta.textContent = `${it.folder} · ${R.formatBytes(it.bytes)}`;
    b.append(th, name, meta);
    b.addEventListener('click', () => { $('dlg-recent').close(); useRecent(role, it.path); });
    li.append(b);
    return li;
  }) : [Object.assign(document.createElement('li'), { className: 'empty-row', textContent: 'Nothing opened yet.' })]));
  $('dlg-recent').showModal();
}

// ---- fitting ----------------------------------------------------------------------------------

function detectedMessage(r) {
  return typeof r.message === 'string' && r.message ? capital(r.message) : 'Screen found.';
}

async function findScreen(click = null) {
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

async function cancelSearch() {
  try { await post('/api/detect_cancel', {}); } catch (e) { showError(e); }
}

function pickCandidate(i) {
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

function applyFitReply(r) {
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

// ---- preview ----------------------------------------------------------------------------------

const previewer = new LatestScheduler(async ({ body, key }) => {
  const r = await post('/api/preview', body);
  const img = new Image();
  img.src = R.fileURL(r.path, key.length + ':' + r.path);
  await img.decode();
  return { img, key };
}, {
  delay: 180,
  onResult: (res) => { W.set({ preview: res }); changed(); },
  onError: (e) => {
    if (isBusy(e)) return;
    status(describeError(e), 'error');
  },
});

function schedulePreview() {
  if (!S.photo || !S.screen || !S.corners || !G.isConvex(S.corners) || S.exporting) { previewer.cancel(); return; }
  previewer.request({ body: R.stillBody({ corners: S.corners, device: S.device }, S.look), key: previewKey() });
}

// ---- video -------------------------------------------------------------------------------------

let frameTimer = null;
function setFitFrame(i) {
  W.set({ fitFrame: i });
  const vid = $('live-video');
  if (S.screen?.fps && !S.live) vid.currentTime = Math.min(i / S.screen.fps, vid.duration || Infinity);
  clearTimeout(frameTimer);
  frameTimer = setTimeout(async () => {
    try { await post('/api/frame', { index: i }); changed({ preview: true }); } catch (e) { showError(e); }
  }, 200);
  changed();
}

function toggleLive() {
  if (!S.screen?.video) return;
  const vid = $('live-video');
  W.set({ live: !S.live });
  if (S.live) { vid.play().catch(() => {}); requestAnimationFrame(liveLoop); } else { vid.pause(); if (S.screen.fps) vid.currentTime = S.fitFrame / S.screen.fps; }
  changed();
}

function renderRunning(r) { return r?.state === 'running'; }

async function watchRender(kind, label) {
  W.set({ rendering: true, renderKind: kind });
  showJob(label, () => post('/api/render_cancel', {}).catch(showError));
  changed();
  try {
    const rec = await pollUntil(() => get('/api/render_status'), renderRunning, {
      onRecord: (r) => updateJob(r, label),
    });
    return rec;
  } finally {
    W.set({ rendering: false, renderKind: null });
    changed();
  }
}

async function videoPreview() {
  if (!S.screen?.video || !S.corners) return;
  try {
    const r = await post('/api/preview_video', R.clipBody({ corners: S.corners, device: S.device }, S.look, { fitFrame: S.fitFrame }));
    const rec = await watchRender('preview', 'Rendering a preview');
    endJob(rec, 'Preview');
    if (rec.state === 'done') {
      const v = $('preview-video');
      v.src = R.fileURL(rec.output || r.preview, Date.now());
      $('preview-video-note').textContent = `${r.seconds ?? 6} seconds from frame ${r.from_frame ?? S.fitFrame}`;
      $('dlg-video').showModal();
      v.play().catch(() => {});
    }
  } catch (e) { hideJobOnError(); showError(e); }
}

// ---- jobs: progress line ------------------------------------------------------------------------

let jobCancel = null;
function showJob(text, cancel) {
  $('job').hidden = false;
  $('job-text').textContent = text;
  $('job-progress').removeAttribute('value');
  jobCancel = cancel;
  $('job-cancel').hidden = !cancel;
  $('job-cancel').disabled = false;
  $('out-note').hidden = true;
  status(`${text}…`);
  setBusy(`${text}…`, cancel);
}
$('job-cancel').addEventListener('click', () => { $('job-cancel').disabled = true; jobCancel?.(); });

function updateJob(rec, label) {
  const p = R.progressOf(rec);
  if (p.total > 0) $('job-progress').value = p.fraction; else $('job-progress').removeAttribute('value');
  const text = p.total > 0 ? `${label}: ${p.text}` : `${label}…`;
  $('job-text').textContent = text;
  $('busy-text').textContent = text;
  if (rec && 'cancellable' in rec) $('job-cancel').hidden = !rec.cancellable;
}

function hideJobOnError() { $('job').hidden = true; setBusy(''); }

function endJob(rec, what) {
  setBusy('');
  $('job').hidden = true;
  if (rec.state === 'done') {
    if (rec.output) W.set({ lastOutput: rec.output });
    return true;
  }
  if (rec.state === 'cancelled') { status(rec.message ? describeError({ data: { error: rec.message } }) : `${what} cancelled.`); return false; }
  if (rec.state === 'error') { showError({ data: { error: rec.message || `${what} failed` } }); return false; }
  return false;
}

// "Saved “a__b.png” in ~/Pictures/Quillory." and what else the record says, on a line of its own.
function writtenNote(verb, path, more = '') {
  const p = String(path || '');
  const dir = p.slice(0, p.lastIndexOf('/')) || '/';
  return `${verb} “${R.baseName(p)}” in ${homeRelative(dir)}.${more ? `\n${more}` : ''}`;
}

function outNote(text) {
  $('out-note').hidden = false;
  $('out-note').textContent = text;
  $('out-note').className = 'note ok';
}

// ---- save and export ----------------------------------------------------------------------------

async function save() {
  if (!S.photo || !S.screen || !S.corners || S.saving || S.rendering || S.exporting) return;
  const fit = { corners: S.corners, device: S.device };
  // Off at once, not on the next frame: a second click during a long save would write a second file.
  W.set({ saving: true });
  syncSaveButtons(false);
  try {
    if (S.screen.video) {
      try {
        const r = await post('/api/render', R.clipBody(fit, S.look, { fitFrame: S.fitFrame, preset: 'web', outputFps: videoFps() }));
        const rec = await watchRender('render', 'Rendering video');
        if (endJob(rec, 'Render')) {
          status(`Saved ${R.baseName(rec.output || r.output)}.`);
          outNote(writtenNote('Saved', rec.output || r.output, rec.fit_file ? `Fit saved to ${R.baseName(rec.fit_file)}.` : ''));
        }
      } catch (e) { hideJobOnError(); showError(e); }
      return;
    }
    setBusy('Saving…');
    status('Saving…');
    $('out-note').hidden = true;
    try {
      const edge = Number($('out-edge').value) || 0;
      const rec = await post('/api/save', R.stillBody(fit, S.look, edge ? { output_edge: edge } : {}));
      W.set({ lastOutput: rec.output });
      history.seal();
      status(`Saved ${R.baseName(rec.output)} (${rec.output_size?.[0]} × ${rec.output_size?.[1]}).`);
      outNote(writtenNote('Saved', rec.output, rec.fit_file ? `Fit saved to ${R.baseName(rec.fit_file)}.` : ''));
    } catch (e) { showError(e); } finally { setBusy(''); }
  } finally {
    W.set({ saving: false });
    changed();
  }
}

const videoFps = () => Number($('out-fps').value) || 0;

// A preview or frame change of ours may still be finishing; the start is refused until it has
// (the same request id may be sent again: a refused start records nothing).
async function startExport(body) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await post('/api/export/start', body);
    } catch (e) {
      if (!isBusy(e) || attempt >= 20 || !/^Wait for the current import/.test(e?.data?.error ?? '')) throw e;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

const exportActive = (r) => ['choosing', 'preparing', 'rendering', 'cancelling', 'finalizing'].includes(r?.state);

async function exportMockup() {
  if (!S.photo || !S.screen || !S.corners || S.exporting) return;
  const [kind, format] = ($('format').value || 'image:png').split(':');
  const requestId = R.newRequestId();
  const body = R.exportBody({ corners: S.corners, device: S.device }, S.look, {
    requestId, kind, format, outputEdge: kind === 'image' ? Number($('out-edge').value) || 0 : 0,
    outputFps: kind === 'video' ? videoFps() : 0, fitFrame: S.screen.video ? S.fitFrame : undefined,
  });
  W.set({ exporting: true, exportId: requestId });
  showJob('Exporting', null);
  $('busy-text').textContent = 'Choose where to export…';
  changed();
  const cancel = () => post('/api/export/cancel', { id: requestId }).then((r) => updateJob(r, 'Exporting')).catch(showError);
  try {
    // The backend starts an export only while none of our other requests runs.
    await previewer.drain();
    let rec = await startExport(body);
    if (exportActive(rec)) {
      rec = await pollUntil(() => get(`/api/export/status?id=${encodeURIComponent(requestId)}`), exportActive, {
        onRecord: (r) => {
          jobCancel = r.cancellable ? cancel : jobCancel;
          busyCancel = r.cancellable ? cancel : null;
          $('busy-cancel').hidden = !r.cancellable;
          updateJob(r, r.state === 'finalizing' ? 'Finishing' : r.state === 'choosing' ? 'Choose where to export' : 'Exporting');
        },
      });
    }
    if (rec.state === 'cancelled' && rec.message === 'Export cancelled. Your work is unchanged.' && !rec.total) {
      setBusy(''); $('job').hidden = true; status('Export cancelled.');
    } else if (endJob(rec, 'Export')) {
      status(`Exported ${R.baseName(rec.output)}.`);
      outNote(writtenNote('Exported', rec.output, `${rec.output_size ? `${rec.output_size[0]} × ${rec.output_size[1]}. ` : ''}${rec.warning || ''}`.trim()));
      if (rec.warning) toast(rec.warning, 'info');
    }
  } catch (e) { hideJobOnError(); showError(e); } finally {
    W.set({ exporting: false });
    changed({ preview: true });
  }
}

async function reveal() {
  if (!S.lastOutput) return;
  try { await post('/api/reveal', { path: S.lastOutput }); } catch (e) { showError(e); }
}

async function setSaveMode(mode) {
  try {
    if (mode === 'custom' && !S.saveTo?.custom) return chooseFolder();
    W.set({ saveTo: (await post('/api/save_to', { mode })).save_to });
  } catch (e) { showError(e); }
  changed();
}

async function chooseFolder() {
  try {
    const r = await post('/api/pick', { kind: 'folder' });
    if (!r.cancelled) W.set({ saveTo: r.save_to });
  } catch (e) { showError(e); }
  changed();
}

// ---- look controls ----------------------------------------------------------------------------

const pct = (v) => `${Math.round(v * 100)}%`;
const LOOK_SLIDERS = [
  ['radius', 'radiusFrac', (v) => `${(v * 100).toFixed(1)}% of width`, true],
  ['smoothing', 'smoothing', pct, true],
  ['grade-light', 'gradeLight', pct],
  ['grade-colour', 'gradeColour', pct],
  ['grain-gain', 'grainGain', (v) => `${v.toFixed(2)}×`],
  ['reflection', 'reflection', pct],
  ['dof-strength', 'dofStrength', pct],
  ['dof-angle', 'dofAngle', (v) => `${Math.round(v)}°`],
  ['dof-start', 'dofStart', pct],
  ['dof-end', 'dofEnd', pct],
  ['dof-end2', 'dofEnd2', pct],
];

function syncLookControls() {
  for (const [id, key, fmt] of LOOK_SLIDERS) {
    $(id).value = String(S.look[key]);
    $(`${id}-out`).textContent = fmt(S.look[key]);
  }
  for (const t of ['radius', 'realism', 'emissive', 'dof']) $(`t-${t}`).checked = !!S.look[t];
  $('grain').checked = !!S.look.grain;
  $('dof-space').value = S.look.dofSpace;
  $('dof-both').checked = !!S.look.dofBothSides;
  $('per-corner').checked = !!S.look.perCorner;
  $('per-corner-fields').hidden = !S.look.perCorner;
  for (let i = 0; i < 4; i++) {
    const v = S.look.perCorner ? S.look.perCorner[i] : S.look.radiusFrac;
    $(`rc${i}`).value = String(v);
    $(`rc${i}-out`).textContent = `${(v * 100).toFixed(1)}%`;
  }
  $('device').value = S.device ?? '';
}

function bindLook() {
  for (const [id, key, fmt, isFit] of LOOK_SLIDERS) {
    const el = $(id);
    el.addEventListener('input', () => {
      const v = Number(el.value);
      $(`${id}-out`).textContent = fmt(v);
      if (isFit) {
        changeFit(() => { W.setLook({ [key]: v }); if (key === 'radiusFrac') { W.set({ device: null }); $('device').value = ''; W.setLook({ radius: true }); } }, `look:${key}`);
      } else {
        W.setLook({ [key]: v });
        changed({ preview: true });
      }
    });
    el.addEventListener('change', () => history.seal());
  }
  for (let i = 0; i < 4; i++) {
    $(`rc${i}`).addEventListener('input', (ev) => {
      const v = Number(ev.target.value);
      $(`rc${i}-out`).textContent = `${(v * 100).toFixed(1)}%`;
      changeFit(() => { const pc = [...(S.look.perCorner || [0, 0, 0, 0])]; pc[i] = v; W.setLook({ perCorner: pc }); W.set({ device: null }); }, `corner-radius:${i}`);
      $('device').value = '';
    });
  }
  $('per-corner').addEventListener('change', (ev) => {
    changeFit(() => { W.setLook({ perCorner: ev.target.checked ? [0, 1, 2, 3].map(() => S.look.radiusFrac) : null }); });
    syncLookControls();
  });
  for (const t of ['radius', 'realism', 'emissive', 'dof']) $(`t-${t}`).addEventListener('change', () => toggleEffect(t));
  $('grain').addEventListener('change', (ev) => { W.setLook({ grain: ev.target.checked }); changed({ preview: true }); });
  $('dof-space').addEventListener('change', (ev) => { W.setLook({ dofSpace: ev.target.value }); changed({ preview: true }); });
  $('dof-both').addEventListener('change', (ev) => { W.setLook({ dofBothSides: ev.target.checked }); changed({ preview: true }); });
  $('device').addEventListener('change', (ev) => {
    const preset = S.presets.find((p) => p.id === ev.target.value);
    changeFit(() => {
      W.set({ device: preset ? preset.id : null });
      if (preset) W.set({ look: R.applyPreset(S.look, preset) });
    });
    syncLookControls();
    if (preset) status(preset.full || preset.label);
  });
}

function toggleEffect(t) {
  if (t === 'radius') changeFit(() => { W.setLook({ radius: !S.look.radius }); });
  else { W.setLook({ [t]: !S.look[t] }); changed({ preview: true }); }
  syncLookControls();
}

function fillPresets() {
  const sel = $('device');
  const groups = R.groupPresets(S.presets);
  sel.replaceChildren(new Option('Custom radius', ''), ...groups.map((g) => {
    const og = document.createElement('optgroup');
    og.label = g.label;
    og.append(...g.presets.map((p) => { const o = new Option(p.label, p.id); o.title = p.full || ''; return o; }));
    return og;
  }));
  sel.value = S.device ?? '';
}

function showSettings(panel) {
  if (!S.sidebar) { W.set({ sidebar: true }); changed(); requestAnimationFrame(resizeCanvases); }
  const el = $(panel);
  el.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  el.classList.remove('flash');
  void el.offsetWidth;
  el.classList.add('flash');
  el.querySelector('input, select, button')?.focus({ preventScroll: true });
}

// ---- pointer and keyboard on the stage ----------------------------------------------------------

let hoverHit = null;
let drag = null;
let spaceDown = false;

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

function typing(el) {
  return el && (el.tagName === 'INPUT' && !['checkbox', 'range', 'button'].includes(el.type) || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT');
}

window.addEventListener('keydown', (ev) => {
  if (document.querySelector('dialog[open]')) return;
  if (ev.key === ' ' && !typing(document.activeElement) && document.activeElement === stage) { spaceDown = true; ev.preventDefault(); return; }
  if (ev.key === 'Escape') {
    if (S.searching) { cancelSearch(); return; }
    if (S.mode !== 'edit') { W.set({ mode: 'edit', measureLine: null }); changed(); return; }
    if (S.selection) { W.set({ selection: null }); changed(); return; }
    return;
  }
  const el = document.activeElement;
  if (typing(el)) return;
  // Arrow keys belong to a focused slider; everything else works from anywhere.
  if (el?.type === 'range' && ev.key.startsWith('Arrow')) return;
  if (S.mode === 'candidates' && /^[1-3]$/.test(ev.key)) { pickCandidate(Number(ev.key) - 1); ev.preventDefault(); return; }
  const id = keyCommand(ev, S.mode);
  if (!id) return;
  if (el && el !== stage && el !== document.body && ev.key.startsWith('Arrow') && el.closest('#sidebar, #band')) return;
  if (run(id)) ev.preventDefault();
});
window.addEventListener('keyup', (ev) => { if (ev.key === ' ') spaceDown = false; });

// ---- drops -------------------------------------------------------------------------------------

let dragDepth = 0;
window.addEventListener('dragenter', (ev) => { if (ev.dataTransfer?.types?.includes('Files')) { dragDepth++; stage.classList.add('dragging'); ev.preventDefault(); } });
window.addEventListener('dragleave', () => { dragDepth = Math.max(0, dragDepth - 1); if (!dragDepth) stage.classList.remove('dragging'); });
window.addEventListener('dragover', (ev) => {
  ev.preventDefault();
  for (const el of document.querySelectorAll('[data-drop-role]')) el.classList.toggle('over', el.contains(ev.target));
});
window.addEventListener('drop', (ev) => {
  ev.preventDefault();
  dragDepth = 0;
  stage.classList.remove('dragging');
  for (const el of document.querySelectorAll('.over')) el.classList.remove('over');
  const files = ev.dataTransfer?.files;
  if (!files?.length) return;
  const target = ev.target?.closest?.('[data-drop-role]')?.dataset.dropRole ?? null;
  handleFiles(files, target);
});

// ---- commands ---------------------------------------------------------------------------------

const ZOOM_STEP = 1.25;
function zoomCentre(f) {
  const [w, h] = stageSize();
  W.set({ view: G.zoomAt(S.view, f, w / 2, h / 2), viewFitted: false });
  changed();
}

const HANDLERS = {
  openPhoto: () => openRole('photo'),
  openScreen: () => openRole('screenshot'),
  figma: () => {},
  loadFit,
  save: exportMockup,
  reveal,
  undo: () => { if (W.undo()) { fitRestored(); status('Undid a fit change.'); } },
  redo: () => { if (W.redo()) { fitRestored(); status('Redid a fit change.'); } },
  rotateCW: () => changeFit(() => { W.set({ corners: G.rotateCorners(S.corners, true) }); }),
  rotateCCW: () => changeFit(() => { W.set({ corners: G.rotateCorners(S.corners, false) }); }),
  zoomIn: () => zoomCentre(ZOOM_STEP),
  zoomOut: () => zoomCentre(1 / ZOOM_STEP),
  actualSize: () => {
    const [w, h] = stageSize();
    const c = G.toPhoto(S.view, [w / 2, h / 2]);
    W.set({ view: { scale: 1, x: w / 2 - c[0], y: h / 2 - c[1] }, viewFitted: false });
    changed();
  },
  fitView: () => { fitToView(); changed(); },
  sidebar: () => { W.set({ sidebar: !S.sidebar }); changed(); requestAnimationFrame(() => { resizeCanvases(); changed(); }); },
  edgeFloat: () => { W.set({ edge: S.edge === 'float' ? 'off' : 'float' }); if (!S.selection && S.corners) W.set({ selection: { kind: 'corner', index: 0 } }); changed(); },
  edgeDock: () => { W.set({ edge: S.edge === 'dock' ? 'float' : 'dock' }); if (!S.selection && S.corners) W.set({ selection: { kind: 'corner', index: 0 } }); if (S.edge === 'dock') showSettings('p-fit'); changed(); },
  edgeIn: () => { W.set({ edgeZoom: Math.min(32, S.edgeZoom * 2) }); changed(); },
  edgeOut: () => { W.set({ edgeZoom: Math.max(1, S.edgeZoom / 2) }); changed(); },
  contrast: () => { W.set({ contrast: !S.contrast }); changed(); },
  live: toggleLive,
  preview: videoPreview,
  find: () => findScreen(),
  point: () => { W.set({ mode: S.mode === 'point' ? 'edit' : 'point' }); if (S.mode === 'point') status('Click the device’s screen in the photo.'); changed(); },
  other: otherFits,
  manual: startManual,
  cancelSearch,
  nextEdge,
  corner0: () => selectCorner(0), corner1: () => selectCorner(1), corner2: () => selectCorner(2), corner3: () => selectCorner(3),
  ...Object.fromEntries(MOVES.map((m) => [m.id, () => moveSel(m.dx, m.dy)])),
  radius: () => toggleEffect('radius'),
  realism: () => toggleEffect('realism'),
  emissive: () => toggleEffect('emissive'),
  dof: () => toggleEffect('dof'),
  radiusSettings: () => showSettings('p-radius'),
  realismSettings: () => showSettings('p-realism'),
  emissiveSettings: () => showSettings('p-emissive'),
  dofSettings: () => showSettings('p-dof'),
  measure: () => { W.set({ mode: S.mode === 'measure' ? 'edit' : 'measure' }); changed(); },
  shortcuts: () => $('dlg-shortcuts').showModal(),
  help: () => $('dlg-help').showModal(),
  support: () => {
    $('support-details').value = `Quillory ${S.version || ''}\nSession folder: ${S.session || 'unknown'}\nPhoto: ${S.photo ? `${S.photo.w} × ${S.photo.h}` : 'none'}\nScreen: ${S.screen ? (S.screen.video ? `video ${S.screen.w} × ${S.screen.h}, ${S.screen.frames} frames` : `${S.screen.w} × ${S.screen.h}`) : 'none'}\nPage: ${navigator.userAgent}`;
    $('dlg-support').showModal();
  },
};

// Runs a command when it is possible now; answers whether it ran.
function run(id) {
  const items = commandState(facts()).items;
  const recent = parseRecentId(id);
  if (recent) {
    const it = S.recents[recent.role]?.[recent.index];
    if (!items[id]?.enabled || !it) return false;
    useRecent(recent.role, it.path);
    return true;
  }
  if (!items[id]?.enabled || !HANDLERS[id]) return false;
  HANDLERS[id]();
  return true;
}

window.QLCommands = Object.freeze({
  snapshot: () => commandState(facts()),
  execute: async (id, _source) => run(String(id)),
});

// ---- wiring ------------------------------------------------------------------------------------

for (const el of document.querySelectorAll('[data-cmd]')) {
  el.addEventListener('click', () => run(el.dataset.cmd));
}
$('b-save').addEventListener('click', save);
$('b-save2').addEventListener('click', save);
$('src-photo-clear').addEventListener('click', () => clearSource('photo'));
$('src-screen-clear').addEventListener('click', () => clearSource('screenshot'));
$('src-photo-recent').addEventListener('click', () => showRecent('photo'));
$('src-screen-recent').addEventListener('click', () => showRecent('screenshot'));
$('mode-done').addEventListener('click', () => { W.set({ mode: 'edit', measureLine: null }); changed(); });
$('edge-close').addEventListener('click', () => { W.set({ edge: 'off' }); changed(); });
$('fit-frame').addEventListener('input', (ev) => setFitFrame(Number(ev.target.value)));
$('save-mode').addEventListener('change', (ev) => setSaveMode(ev.target.value));
$('b-choose-folder').addEventListener('click', chooseFolder);
$('format').addEventListener('change', () => changed());
$('help-shortcuts').addEventListener('click', () => { $('dlg-help').close(); $('dlg-shortcuts').showModal(); });
$('support-copy').addEventListener('click', () => { const t = $('support-details'); t.select(); document.execCommand('copy'); status('Details copied.'); });
for (const d of document.querySelectorAll('dialog')) {
  d.querySelector('[data-close]')?.addEventListener('click', () => d.close());
  d.addEventListener('close', () => { if (d.id === 'dlg-video') $('preview-video').pause(); queueMenus(); stage.focus({ preventScroll: true }); });
}
$('shortcut-table').replaceChildren(...SHORTCUTS.map(([k, v]) => {
  const tr = document.createElement('tr');
  tr.append(Object.assign(document.createElement('td'), { textContent: k }), Object.assign(document.createElement('td'), { textContent: v }));
  return tr;
}));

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

new ResizeObserver(() => { resizeCanvases(); changed(); }).observe(stage);
new ResizeObserver(() => queueChrome()).observe($('band'));
window.addEventListener('resize', queueChrome);
new MutationObserver(queueChrome).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });

// ---- start -------------------------------------------------------------------------------------

async function start() {
  bindLook();
  syncLookControls();
  resizeCanvases();
  changed();
  if (!hasBridge()) {
    status('This page runs outside Quillory; open the program to use it.', 'error');
    return;
  }
  try {
    const st = await get('/api/state');
    W.set({ version: st.version || '',
      session: st.session || '',
      home: typeof st.home === 'string' ? st.home.replace(/\/+$/, '') : '',
      presets: Array.isArray(st.presets) ? st.presets : [],
      saveTo: st.save_to || null });
    $('status-version').textContent = S.version ? `Quillory ${S.version}` : '';
    fillPresets();
    get('/api/export/capabilities').then((c) => { W.set({ caps: c }); changed(); }).catch(() => {});
    refreshRecents();
    // A reload keeps the workbench: the backend still holds the sources and the last fit.
    if (typeof st.photo === 'string') {
      try {
        const meta = await post('/api/use', { role: 'photo', path: st.photo });
        await adoptedPhoto(meta, { fresh: false });
        if (G.isQuad(st.corners)) applyFit({ corners: st.corners, radius_frac: st.radius_frac, device: st.device }, { record: false });
      } catch { /* the file may be gone */ }
    }
    if (typeof st.screenshot === 'string') {
      try { await adoptedScreen(await post('/api/use', { role: 'screenshot', path: st.screenshot })); } catch { /* as above */ }
    }
    if (typeof st.output === 'string') W.set({ lastOutput: st.output });
    status(S.photo ? 'Ready.' : 'Drop a photo of a device to begin.');
  } catch (e) {
    showError(e);
  }
  changed();
}

start();

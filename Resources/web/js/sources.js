// The sources: the photo and the screen picture or recording, opened, dropped, uploaded, chosen
// from the recent lists or removed, and the recording's fitting frame and live playback.

import { get, post } from './bridge.js';
import * as G from './geometry.js';
import * as R from './requests.js';
import { $, W, S, history, changed, status, toast, showError, setBusy, heldText } from './shared.js';
import { stage, fitToView, liveLoop } from './stage.js';
import { applyFit, applyFitReply, findScreen } from './fit.js';
import { queueMenus } from './band.js';

const fmtFps = (f) => (Number.isFinite(f) ? `${Math.round(f * 100) / 100} fps` : '');
export function frameLabel(i) {
  if (!S.screen?.fps) return String(i);
  const t = i / S.screen.fps;
  return `${i} · ${Math.floor(t / 60)}:${(t % 60).toFixed(2).padStart(5, '0')}`;
}

export function syncSources() {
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

export async function adoptedPhoto(meta, { fresh = true } = {}) {
  const [w, h] = meta.size || [0, 0];
  const name = meta.name || R.baseName(meta.path);
  status(`Opening ${name}…`);
  const bitmap = await loadBitmap(meta.path, w, h);
  W.set({
    photo: { path: meta.path, name: R.baseName(meta.path), w: w || bitmap.width, h: h || bitmap.height, identity: meta.identity || null, ref: meta.ref ?? null, bitmap },
    preview: null, selection: null, candidates: [], inspect: null, mode: 'edit', fitNote: null,
  });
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


export async function adoptedScreen(meta, { fresh = true } = {}) {
  const [w, h] = meta.size || [0, 0];
  const video = !!meta.video;
  W.set({
    screen: { path: meta.path, name: meta.name || R.baseName(meta.path), w, h, video, frames: meta.frames || 0, fps: meta.fps || 0, poster: meta.poster || null, ref: meta.ref ?? null },
    fitFrame: 0, preview: null, live: false,
  });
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
  if (fresh && S.photo && !S.corners && !S.searching) findScreen();
  changed({ preview: true });
  refreshRecents();
}

function adopted(role, meta) {
  return role === 'photo' ? adoptedPhoto(meta) : adoptedScreen(meta);
}

export async function openRole(role) {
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

export async function handleFiles(files, target = null) {
  if (S.held) { toast(heldText(S.held), 'info'); return; }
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

export async function clearSource(role) {
  try {
    await post('/api/clear', { role });
    if (role === 'photo') { W.set({ photo: null, corners: null, inspect: null, preview: null }); history.clear(); W.set({ fitNote: null, mode: 'edit' }); }
    else { W.set({ screen: null, preview: null, live: false }); $('live-video').pause(); }
    changed();
  } catch (e) { showError(e); }
}

export async function useRecent(role, path) {
  try { await adopted(role, await post('/api/use', { role, path })); } catch (e) { showError(e); }
}

export async function refreshRecents() {
  try {
    const [p, s] = await Promise.all([get('/api/recent?role=photo&limit=12'), get('/api/recent?role=screenshot&limit=12')]);
    W.set({ recents: { photo: p.items || [], screenshot: s.items || [] } });
    queueMenus();
  } catch { /* recents are a convenience */ }
}

export function showRecent(role) {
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

let frameTimer = null;
export function setFitFrame(i) {
  W.set({ fitFrame: i });
  const vid = $('live-video');
  if (S.screen?.fps && !S.live) vid.currentTime = Math.min(i / S.screen.fps, vid.duration || Infinity);
  clearTimeout(frameTimer);
  frameTimer = setTimeout(async () => {
    try { await post('/api/frame', { index: i }); changed({ preview: true }); } catch (e) { showError(e); }
  }, 200);
  changed();
}

export function toggleLive() {
  if (!S.screen?.video) return;
  const vid = $('live-video');
  W.set({ live: !S.live });
  if (S.live) { vid.play().catch(() => {}); requestAnimationFrame(liveLoop); } else { vid.pause(); if (S.screen.fps) vid.currentTime = S.fitFrame / S.screen.fps; }
  changed();
}

// Files dropped on the window open as the photo or the screen, by what they are and where they land.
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

$('src-photo-clear').addEventListener('click', () => clearSource('photo'));
$('src-screen-clear').addEventListener('click', () => clearSource('screenshot'));
$('src-photo-recent').addEventListener('click', () => showRecent('photo'));
$('src-screen-recent').addEventListener('click', () => showRecent('screenshot'));
$('fit-frame').addEventListener('input', (ev) => setFitFrame(Number(ev.target.value)));

export const SOURCE_COMMANDS = {
  openPhoto: () => openRole('photo'),
  openScreen: () => openRole('screenshot'),
  figma: () => {},
  live: toggleLive,
};

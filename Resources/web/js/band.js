// The title band and the menus: what each command can do now, the command buttons and the menu bar
// kept in step with it, the keyboard, the band's rectangles for the window's title bar, the dialogs.

import { pushMenus, pushChrome } from './bridge.js';
import { commandState, parseRecentId, keyCommand, SHORTCUTS } from './commands.js';
import { $, W, S, history, changed, status } from './shared.js';
import { stage, resizeCanvases, holdSpace, STAGE_COMMANDS } from './stage.js';
import { useRecent, SOURCE_COMMANDS } from './sources.js';
import { cancelSearch, pickCandidate, FIT_COMMANDS } from './fit.js';
import { JOB_COMMANDS } from './jobs.js';
import { LOOK_COMMANDS } from './look.js';

const app = $('app');

export function facts() {
  return {
    hasPhoto: !!S.photo, hasScreen: !!S.screen, screenIsVideo: !!S.screen?.video, hasQuad: !!S.corners,
    canUndo: history.canUndo, canRedo: history.canRedo, exporting: S.exporting, rendering: S.rendering, saving: S.saving,
    searching: S.searching || S.detecting, sidebar: S.sidebar, edge: S.edge, contrast: S.contrast, live: S.live,
    mode: S.mode, selection: S.selection, look: S.look, lastOutput: !!S.lastOutput,
    figmaAvailable: globalThis.QLMacFigmaImportAvailable === true, recents: S.recents, held: !!S.held,
  };
}

// The band and the command buttons follow what each command can do now; answers that state.
export function syncBand() {
  const state = commandState(facts());
  for (const el of document.querySelectorAll('[data-cmd]')) {
    const item = state.items[el.dataset.cmd];
    if (!item) continue;
    el.disabled = !item.enabled;
    if (el.hasAttribute('aria-pressed')) el.setAttribute('aria-pressed', String(item.checked));
  }
  app.classList.toggle('no-photo', !S.photo);
  app.classList.toggle('sidebar-hidden', !S.sidebar);
  $('b-live').textContent = S.live ? 'Pause Live' : 'Play Live';
  document.title = S.photo ? `${S.screen ? `${S.photo.name} · ${S.screen.name}` : S.photo.name} — Quillory` : 'Quillory';
  return state;
}


// The menu bar hears only real changes: hovering and dragging change nothing it shows.
let menusQueued = false;
let lastMenus = '';
export function queueMenus() {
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
export function queueChrome() {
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

function typing(el) {
  return el && (el.tagName === 'INPUT' && !['checkbox', 'range', 'button'].includes(el.type) || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT');
}

window.addEventListener('keydown', (ev) => {
  if (document.querySelector('dialog[open]') || S.held) return;
  if (ev.key === ' ' && !typing(document.activeElement) && document.activeElement === stage) { holdSpace(true); ev.preventDefault(); return; }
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
window.addEventListener('keyup', (ev) => { if (ev.key === ' ') holdSpace(false); });

// Built on first use: the parts' command tables are ready only once every module has loaded.
let handlers = null;
export const commandTable = () => (handlers ??= {
  ...SOURCE_COMMANDS,
  ...FIT_COMMANDS,
  ...JOB_COMMANDS,
  ...LOOK_COMMANDS,
  ...STAGE_COMMANDS,
  sidebar: () => { W.set({ sidebar: !S.sidebar }); changed(); requestAnimationFrame(() => { resizeCanvases(); changed(); }); },
  shortcuts: () => $('dlg-shortcuts').showModal(),
  help: () => $('dlg-help').showModal(),
  support: () => {
    $('support-details').value = `Quillory ${S.version || ''}\nSession folder: ${S.session || 'unknown'}\nPhoto: ${S.photo ? `${S.photo.w} × ${S.photo.h}` : 'none'}\nScreen: ${S.screen ? (S.screen.video ? `video ${S.screen.w} × ${S.screen.h}, ${S.screen.frames} frames` : `${S.screen.w} × ${S.screen.h}`) : 'none'}\nPage: ${navigator.userAgent}`;
    $('dlg-support').showModal();
  },
});

// Runs a command when it is possible now; answers whether it ran.
export function run(id) {
  const items = commandState(facts()).items;
  const recent = parseRecentId(id);
  if (recent) {
    const it = S.recents[recent.role]?.[recent.index];
    if (!items[id]?.enabled || !it) return false;
    useRecent(recent.role, it.path);
    return true;
  }
  const handler = commandTable()[id];
  if (!items[id]?.enabled || !handler) return false;
  handler();
  return true;
}

window.QLCommands = Object.freeze({
  snapshot: () => commandState(facts()),
  execute: async (id, _source) => run(String(id)),
});

for (const el of document.querySelectorAll('[data-cmd]')) {
  el.addEventListener('click', () => run(el.dataset.cmd));
}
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

new ResizeObserver(() => queueChrome()).observe($('band'));
window.addEventListener('resize', queueChrome);
new MutationObserver(queueChrome).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });

// The workbench page: sources, the fit on the photo, the look, previews, saves and exports, each in
// a module of its own around the one model in shared.js. Talks to the native side only through
// bridge.js and ql:// URLs. This file ties the parts together and starts the page.

import { get, post, hasBridge } from './bridge.js';
import * as G from './geometry.js';
import { $, W, S, changed, status, showError, heldText } from './shared.js';
import { stage, paint, syncStage, resizeCanvases, stageSize, fitToView } from './stage.js';
import { adoptedPhoto, adoptedScreen, refreshRecents, syncSources } from './sources.js';
import { createSession } from './session.js';
import { applyFit, syncFit } from './fit.js';
import { schedulePreview, syncOutput, syncSaveButtons } from './jobs.js';
import { bindLook, syncLookControls, syncLookPanels, fillPresets } from './look.js';
import { syncBand, queueMenus, queueChrome } from './band.js';

// A change repaints on the next frame, tells the menu bar, and asks for a new preview when it can
// change the mockup.
let frameQueued = false;
W.subscribe(({ preview = false }) => {
  if (preview) schedulePreview();
  if (!frameQueued) {
    frameQueued = true;
    requestAnimationFrame(() => { frameQueued = false; paint(); syncUI(); });
  }
  queueMenus();
});

function syncUI() {
  const state = syncBand();
  syncSaveButtons(state.items.save.enabled);
  syncStage();
  syncSources();
  syncFit();
  syncLookPanels();
  syncOutput();
  queueChrome();
}

new ResizeObserver(() => { resizeCanvases(); changed(); }).observe(stage);

// While saved work holds the workbench, its controls take no input and the banner says why; at
// once, not on the next frame, so nothing slips in between.
W.subscribe(() => syncHeld());
let shownHeld = null;
function syncHeld() {
  const why = S.held;
  if (why === shownHeld) return;
  shownHeld = why;
  $('held').hidden = !why;
  $('held-text').textContent = why ? heldText(why) : '';
  $('band').inert = !!why;
  $('main').inert = !!why;
  if (why) for (const d of document.querySelectorAll('dialog[open]')) d.close();
}

// Puts back the sources the backend restored for a saved workbench (its copies, under the saved
// refs); a source the page already shows under the same ref stays.
async function putSavedSources(bindings) {
  const st = await get('/api/state');
  const records = st.workbench_sources && typeof st.workbench_sources === 'object' ? st.workbench_sources : {};
  for (const role of ['photo', 'screenshot']) {
    const b = bindings[role];
    const shown = role === 'photo' ? S.photo : S.screen;
    if (!b) {
      if (shown) W.set(role === 'photo' ? { photo: null, corners: null } : { screen: null });
      continue;
    }
    const record = records[role];
    if (shown?.ref === b.ref || !record || record.ref !== b.ref || typeof record.path !== 'string') continue;
    if (role === 'photo') await adoptedPhoto(record, { fresh: false });
    else await adoptedScreen(record, { fresh: false });
  }
}

function showSavedView(view) {
  if (view) W.set({ view, viewFitted: false });
  else fitToView();
  if (S.screen?.video && S.screen.fps) $('live-video').currentTime = S.fitFrame / S.screen.fps;
  syncLookControls();
  status('Your work is back as it was before the update.');
}

let started;
const session = createSession({
  W, ready: new Promise((resolve) => { started = resolve; }), putSources: putSavedSources, viewport: stageSize, showView: showSavedView,
});
window.QLWorkbenchSessionAttach?.(session.api);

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
    W.set({
      version: st.version || '', session: st.session || '',
      home: typeof st.home === 'string' ? st.home.replace(/\/+$/, '') : '',
      presets: Array.isArray(st.presets) ? st.presets : [], saveTo: st.save_to || null,
    });
    $('status-version').textContent = S.version ? `Quillory ${S.version}` : '';
    fillPresets();
    get('/api/export/capabilities').then((c) => { W.set({ caps: c }); changed(); }).catch(() => {});
    refreshRecents();
    if (st.workbench_restore_pending === true) {
      // Work saved before an update comes back through QLWorkbenchSession.restore; until then
      // nothing may change the workbench.
      session.holdForRestore();
      status('Restoring your work…');
      changed();
      return;
    }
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

start().finally(started);

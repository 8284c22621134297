// The workbench page: sources, the fit on the photo, the look, previews, saves and exports, each in
// a module of its own around the one model in shared.js. Talks to the native side only through
// bridge.js and ql:// URLs. This file ties the parts together and starts the page.

import { get, post, hasBridge } from './bridge.js';
import * as G from './geometry.js';
import { $, W, S, changed, status, showError } from './shared.js';
import { stage, paint, syncStage, resizeCanvases } from './stage.js';
import { adoptedPhoto, adoptedScreen, refreshRecents, syncSources } from './sources.js';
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

// The look and its settings: the corner radius and device, realism, the emissive screen and depth
// of field, each a switch with its sliders in the sidebar.

import * as R from './requests.js';
import { $, W, S, history, changed, changeFit, status } from './shared.js';
import { resizeCanvases } from './stage.js';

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

export function syncLookControls() {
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

export function bindLook() {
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

export function toggleEffect(t) {
  if (t === 'radius') changeFit(() => { W.setLook({ radius: !S.look.radius }); });
  else { W.setLook({ [t]: !S.look[t] }); changed({ preview: true }); }
  syncLookControls();
}

export function fillPresets() {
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

export function showSettings(panel) {
  if (!S.sidebar) { W.set({ sidebar: true }); changed(); requestAnimationFrame(resizeCanvases); }
  const el = $(panel);
  el.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  el.classList.remove('flash');
  void el.offsetWidth;
  el.classList.add('flash');
  el.querySelector('input, select, button')?.focus({ preventScroll: true });
}

// The effects' panels dim while their effect is off.
export function syncLookPanels() {
  $('p-radius').classList.toggle('off', !S.look.radius);
  $('p-realism').classList.toggle('off', !S.look.realism);
  $('p-emissive').classList.toggle('off', !S.look.emissive);
  $('p-dof').classList.toggle('off', !S.look.dof);
  for (const el of document.querySelectorAll('#p-dof .screen-space')) el.hidden = S.look.dofSpace !== 'screen';
  $('dof-end2-field').hidden = S.look.dofSpace !== 'screen' || !S.look.dofBothSides;
}

export const LOOK_COMMANDS = {
  radius: () => toggleEffect('radius'),
  realism: () => toggleEffect('realism'),
  emissive: () => toggleEffect('emissive'),
  dof: () => toggleEffect('dof'),
  radiusSettings: () => showSettings('p-radius'),
  realismSettings: () => showSettings('p-realism'),
  emissiveSettings: () => showSettings('p-emissive'),
  dofSettings: () => showSettings('p-dof'),
};

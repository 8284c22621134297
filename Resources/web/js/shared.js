// What every part of the page shares: the one workbench model, element lookup, the status line,
// the toast and the busy veil.

import { createWorkbench } from './workbench.js';
import { describeError, isBusy } from './errors.js';

export const $ = (id) => document.getElementById(id);

// The one model every part reads (S) and changes through W's functions; `changed` tells the page.
export const W = createWorkbench();
export const S = W.state;
export const history = W.history;
export const changed = W.changed;

// Every change of the fit goes through here so that Undo sees it.
export function changeFit(mutate, key = null) {
  changed({ preview: W.changeFit(mutate, key) });
}

let toastTimer = null;
export function status(text, kind = '') {
  $('status-text').textContent = text;
  $('status-text').className = kind;
}

export function toast(text, kind = 'error', ms = 9000) {
  $('toast-text').textContent = text;
  $('toast').className = `toast ${kind === 'error' ? '' : 'info'}`;
  $('toast').hidden = false;
  clearTimeout(toastTimer);
  if (ms) toastTimer = setTimeout(() => { $('toast').hidden = true; }, ms);
}
$('toast-close').addEventListener('click', () => { $('toast').hidden = true; });

export function showError(e, prefix = '') {
  const text = describeError(e);
  status(prefix ? `${prefix} ${text}` : text, 'error');
  toast(text, isBusy(e) ? 'info' : 'error');
}

let busyCancel = null;
export function setBusy(text, cancel = null) {
  $('busy').hidden = !text;
  $('busy-text').textContent = text || '';
  busyCancel = cancel;
  $('busy-cancel').hidden = !cancel;
}
$('busy-cancel').addEventListener('click', () => busyCancel?.());

// A job that becomes cancellable, or stops being so, while the veil is up.
export function setBusyCancel(cancel) {
  busyCancel = cancel;
  $('busy-cancel').hidden = !cancel;
}

// Why the workbench cannot be changed while saved work holds it.
export function heldText(why) {
  return why === 'restoring'
    ? 'Restoring your work from before the update. Changes are paused until it is back.'
    : 'Saving your work for the update. Changes are paused until it is saved.';
}

export const homeRelative = (p) => (S.home && (p === S.home || p.startsWith(`${S.home}/`)) ? `~${p.slice(S.home.length)}` : p);
export const capital = (t) => (t ? t[0].toUpperCase() + t.slice(1) : t);

// Jobs and export: the rendered still preview, the video preview and render, Save into the save
// folder, Export… to a file, their progress line, and where saves go.

import { get, post } from './bridge.js';
import * as G from './geometry.js';
import * as R from './requests.js';
import { LatestScheduler, pollUntil } from './scheduler.js';
import { describeError, isBusy } from './errors.js';
import { $, W, S, history, changed, status, toast, showError, setBusy, setBusyCancel, homeRelative, capital } from './shared.js';
import { previewKey } from './stage.js';

export function syncOutput() {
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
}

let lastFormatsKey = '';
let lastFormatsVideo = false;
export function syncFormats() {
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
export function syncSaveButtons(canSave) {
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

export function schedulePreview() {
  if (S.held) return;   // asked again when the workbench is let go
  if (!S.photo || !S.screen || !S.corners || !G.isConvex(S.corners) || S.exporting) { previewer.cancel(); return; }
  previewer.request({ body: R.stillBody({ corners: S.corners, device: S.device }, S.look), key: previewKey() });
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

export async function save() {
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
          setBusyCancel(r.cancellable ? cancel : null);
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

export async function setSaveMode(mode) {
  try {
    if (mode === 'custom' && !S.saveTo?.custom) return chooseFolder();
    W.set({ saveTo: (await post('/api/save_to', { mode })).save_to });
  } catch (e) { showError(e); }
  changed();
}

export async function chooseFolder() {
  try {
    const r = await post('/api/pick', { kind: 'folder' });
    if (!r.cancelled) W.set({ saveTo: r.save_to });
  } catch (e) { showError(e); }
  changed();
}

$('job-cancel').addEventListener('click', () => { $('job-cancel').disabled = true; jobCancel?.(); });
$('b-save').addEventListener('click', save);
$('b-save2').addEventListener('click', save);
$('save-mode').addEventListener('change', (ev) => setSaveMode(ev.target.value));
$('b-choose-folder').addEventListener('click', chooseFolder);
$('format').addEventListener('change', () => changed());

export const JOB_COMMANDS = {
  save: exportMockup,
  reveal,
  preview: videoPreview,
};

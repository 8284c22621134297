// Request bodies for the backend's routes, built from the page's model. Pure: no DOM, no bridge.

export const DEFAULT_LOOK = Object.freeze({
  radius: true,          // rounded screen corners
  radiusFrac: 0.12,      // corner radius / screen width
  perCorner: null,       // [TL, TR, BR, BL] fractions, or null for one radius
  smoothing: 0.6,
  realism: true,         // colour grade and grain matched to the photo
  gradeLight: 0.8,
  gradeColour: 0.6,
  grain: true,
  grainGain: 0.7,
  emissive: false,       // the screen glows and reflects the room
  reflection: 0.35,
  dof: false,
  dofStrength: 0.5,
  dofAngle: 90,
  dofStart: 0.3,
  dofEnd: 1,
  dofSpace: 'photo',
  dofBothSides: false,
  dofEnd2: 0,
});

const r4 = (v) => Math.round(v * 10000) / 10000;
const finite = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

// The corner radius the backend reads: one fraction, or four when the user set them apart.
export function radiusWire(look) {
  if (!look.radius) return 0;
  if (Array.isArray(look.perCorner) && look.perCorner.length === 4) return look.perCorner.map((v) => r4(clamp(finite(v, 0), 0, 0.5)));
  return r4(clamp(finite(look.radiusFrac, 0), 0, 0.5));
}

// The compositing settings of one render, as ComposeParams reads them.
export function lookBody(look) {
  const body = { radius_frac: radiusWire(look), smoothing: r4(clamp(finite(look.smoothing, 0), 0, 1)) };
  if (look.realism) {
    const light = clamp(finite(look.gradeLight, 0), 0, 1), colour = clamp(finite(look.gradeColour, 0), 0, 1);
    body.grade = r4(Math.max(light, colour));
    body.grade_light = r4(light);
    body.grade_colour = r4(colour);
    body.grain = !!look.grain;
    body.grain_gain = r4(clamp(finite(look.grainGain, 0.7), 0, 2));
  } else {
    body.grade = 0;
    body.grain = false;
  }
  // The backend treats the presence of "reflection" as the emissive blend being on.
  if (look.emissive) body.reflection = r4(clamp(finite(look.reflection, 0.35), 0, 1));
  if (look.dof) {
    body.dof_strength = r4(clamp(finite(look.dofStrength, 0), 0, 1));
    body.dof_angle = r4(((finite(look.dofAngle, 0) % 360) + 360) % 360);
    body.dof_start = r4(clamp(finite(look.dofStart, 0), -0.5, 0.95));
    body.dof_end = r4(clamp(finite(look.dofEnd, 1), body.dof_start + 0.05, 1.5));
    body.dof_space = look.dofSpace === 'screen' ? 'screen' : 'photo';
    if (look.dofBothSides) body.dof_end2 = r4(clamp(finite(look.dofEnd2, 0), -0.5, body.dof_start - 0.05));
  } else {
    body.dof_strength = 0;
  }
  return body;
}

function roundCorners(corners) {
  return corners.map(([x, y]) => [Math.round(x * 1000) / 1000, Math.round(y * 1000) / 1000]);
}

// Body of "/api/preview" and "/api/save".
export function stillBody(fit, look, extra = {}) {
  return { corners: roundCorners(fit.corners), device: fit.device ?? null, ...lookBody(look), ...extra };
}

// Body of "/api/preview_video" and "/api/render".
export function clipBody(fit, look, { fitFrame, preset = 'web', outputFps = 0 } = {}) {
  const body = stillBody(fit, look, { preset });
  if (Number.isInteger(fitFrame) && fitFrame >= 0) body.fit_frame = fitFrame;
  if (outputFps) body.output_fps = outputFps;
  return body;
}

// Body of "/api/export/start".
export function exportBody(fit, look, { requestId, kind, format, outputEdge = 0, outputFps = 0, fitFrame } = {}) {
  const body = stillBody(fit, look, { request_id: requestId, kind, format });
  if (kind === 'video') body.output_fps = outputFps || 0;
  else if (outputEdge) body.output_edge = outputEdge;
  if (Number.isInteger(fitFrame) && fitFrame >= 0) body.fit_frame = fitFrame;
  return body;
}

// Body of "/api/detect" and "/api/detect_candidates".
export function detectBody({ click = null, photoId = null, requestId = null } = {}) {
  const body = {};
  if (click) body.click = [Math.round(click[0] * 100) / 100, Math.round(click[1] * 100) / 100];
  if (photoId) body.photo_id = photoId;
  if (requestId !== null) body.request_id = requestId;
  return body;
}

// A version 4 UUID from 16 random bytes (the export route wants its request id in UUID form).
export function uuidFromBytes(bytes) {
  const b = Array.from(bytes.slice(0, 16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = b.map((v) => v.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function newRequestId(cryptoObj = globalThis.crypto) {
  return uuidFromBytes(cryptoObj.getRandomValues(new Uint8Array(16)));
}

// The export formats the host offers, from "/api/export/capabilities", with the still formats
// first. Video formats are offered only for a video screen source.
export const FORMAT_LABELS = { png: 'PNG image', jpeg: 'JPEG image', h264: 'H.264 video (MP4)', hevc: 'HEVC video (MP4)', prores: 'ProRes 422 HQ (MOV)' };

export function exportFormats(caps, screenIsVideo) {
  const images = Array.isArray(caps?.images) ? caps.images : ['png', 'jpeg'];
  const video = Array.isArray(caps?.video) ? caps.video : [];
  const list = screenIsVideo ? [...video.map((f) => ({ kind: 'video', format: f })), ...images.map((f) => ({ kind: 'image', format: f }))]
    : images.map((f) => ({ kind: 'image', format: f }));
  return list.filter((f) => FORMAT_LABELS[f.format]).map((f) => ({ ...f, label: FORMAT_LABELS[f.format] }));
}

// The fit that a preset implies: its corner radius, and its smoothing when it names one.
export function applyPreset(look, preset) {
  if (!preset) return look;
  const next = { ...look, radiusFrac: preset.frac, perCorner: null, radius: preset.frac > 0 };
  if (typeof preset.smoothing === 'number') next.smoothing = preset.smoothing;
  return next;
}

// Groups the device presets by type for the picker, in the backend's order.
export const TYPE_LABELS = { phone: 'Phones', tablet: 'Tablets', laptop: 'Laptops', desktop: 'Monitors' };

export function groupPresets(presets) {
  const groups = [];
  for (const p of Array.isArray(presets) ? presets : []) {
    if (!p || typeof p.id !== 'string') continue;
    let g = groups.find((x) => x.type === p.type);
    if (!g) { g = { type: p.type, label: TYPE_LABELS[p.type] ?? p.type, presets: [] }; groups.push(g); }
    g.presets.push(p);
  }
  return groups;
}

// The page's URL of a local file the backend allows; extra items only defeat the view's cache.
export function fileURL(path, bust) {
  const q = `path=${encodeURIComponent(path)}`;
  return bust === undefined ? `/file?${q}` : `/file?${q}&v=${encodeURIComponent(bust)}`;
}

export function rawURL(path) {
  return `/raw?path=${encodeURIComponent(path)}`;
}

export function baseName(path) {
  if (typeof path !== 'string') return '';
  const parts = path.split('/');
  return parts[parts.length - 1] || path;
}

const VIDEO_EXT = new Set(['mp4', 'mov', 'm4v', 'webm', 'avi', 'mkv']);
export function isVideoName(name) {
  const m = /\.([^./]+)$/.exec(name || '');
  return !!m && VIDEO_EXT.has(m[1].toLowerCase());
}

export function isFitName(name) {
  return /\.fit\.json$/i.test(name || '');
}

// Which role a dropped file takes: a fit file is applied, a video is always the screen, and an
// image fills the photo first, then the screen.
export function dropRoles(files, hasPhoto, target = null) {
  const out = [];
  let photoTaken = hasPhoto;
  for (const f of files) {
    let role;
    if (isFitName(f.name)) role = 'fit';
    else if (isVideoName(f.name)) role = 'screenshot';
    else if (target) { role = target; target = null; }
    else role = photoTaken ? 'screenshot' : 'photo';
    if (role === 'photo') photoTaken = true;
    out.push({ file: f, role });
  }
  return out;
}

export function formatBytes(n) {
  if (!(n >= 0)) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(0)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

// "frames done of total" with a fraction for the progress bar.
export function progressOf(record) {
  const done = Number.isFinite(record?.done) ? record.done : 0;
  const total = Number.isFinite(record?.total) ? record.total : 0;
  return { done, total, fraction: total > 0 ? Math.min(1, done / total) : 0, text: total > 0 ? `${done} of ${total} frames` : '' };
}

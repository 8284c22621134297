// Words for every refusal the user can meet: the backend's own sentences pass through where they
// already say what to do; the technical ones are put in terms of what the user sees and can change.

const REWRITES = [
  [/^corners must be four|^corners contain a non-finite value/, () => 'Place the screen first: use Find Screen, Point at Screen or Start Manually.'],
  [/^degenerate quad/, () => 'The screen outline is folded or too small. Drag the corners apart so they run top left, top right, bottom right, bottom left.'],
  [/^the quad lies outside the photograph/, () => 'The screen outline lies outside the photo. Drag the corners onto the device’s screen.'],
  [/^could not read image$/, () => `That file can’t be read as an image. Choose ${IMAGE_KINDS} file.`],
  [/^MediaError: (could not open the clip|could not read the clip's streams|no frame could be decoded from the clip|the clip could not be decoded)/,
    () => `That file can’t be read as a video. Choose ${VIDEO_KINDS} file.`],
  [/^the audio could not be decoded/i,
    () => 'The recording’s sound can’t be read part of the way through, so the render stopped. Repair or export the recording again, then render it.'],
  [/^image too large: (\d+) × (\d+) pixels is more than the (\d+) supported/,
    (m) => `This image is too large: ${grouped(m[1])} × ${grouped(m[2])} pixels is more than the ${grouped(m[3])} pixels Quillory supports. Scale it down and open it again.`],
  [/^could not decode the image \(unsupported pixel format\)/, () => 'This image uses a pixel format Quillory can’t read. Save it as PNG or JPEG and open it again.'],
  [/^detection failed: (.*)$/, (m) => `The screen could not be found (${m[1]}). Try Point at Screen, or place the corners with Start Manually.`],
  [/^automatic fitting cancelled$/, () => 'Screen search cancelled.'],
  [/returned nothing readable$/, () => 'The screen finder gave no usable answer. Try Point at Screen, or place the corners with Start Manually.'],
  [/^the click is outside the photograph$/, () => 'Click on the photo itself to point at its screen.'],
  [/^click must be/, () => 'Click on the photo itself to point at its screen.'],
  [/^that file no longer exists$/, (m, data) => data?.path ? `“${baseName(data.path)}” no longer exists. It may have been moved, renamed or deleted.` : 'That file no longer exists. It may have been moved, renamed or deleted.'],
  [/^no such route$/, () => 'This version of Quillory can’t do that.'],
  [/^not available in the Linux app yet$/, () => 'That isn’t available in this version of Quillory.'],
  [/^no native file dialog here$/, () => 'Open files by dropping them on the window.'],
  [/^the screen source is not a video$/, () => 'The screen is a still image; this needs a video screen.'],
  [/^stopped after (\d+) frames$/, (m) => `Stopped after ${m[1]} frames.`],
];

export const IMAGE_KINDS = 'a PNG, JPEG, HEIC, AVIF, WebP or TIFF';
export const VIDEO_KINDS = 'an MP4, MOV, Matroska, WebM or AVI';

// 268435456 → "268,435,456".
function grouped(digits) {
  return String(digits).replace(/\B(?=(\d{3})+$)/g, ',');
}

function baseName(p) {
  const parts = String(p).split('/');
  return parts[parts.length - 1] || String(p);
}

function sentence(text) {
  const t = String(text).trim();
  if (!t) return t;
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(first) ? first : `${first}.`;
}

// An ApiError, a bridge refusal or any thrown value → one sentence for the status line or an alert.
export function describeError(err) {
  if (!err) return 'Something went wrong. Try again.';
  if (err.kind === 'bridge') {
    return 'This window can’t reach Quillory’s engine. Quit Quillory and open it again.';
  }
  const status = err.status;
  const data = err.data ?? {};
  const text = typeof data.error === 'string' ? data.error : (typeof err.message === 'string' ? err.message : '');
  for (const [re, make] of REWRITES) {
    const m = re.exec(text);
    if (m) return make(m, data);
  }
  if (status === 500) {
    return `Something went wrong inside Quillory (${text || 'no details'}). Try again; if it keeps happening, choose Help → Contact Support.`;
  }
  if (!text) return status ? `The request failed (status ${status}). Try again.` : 'Something went wrong. Try again.';
  return sentence(text);
}

// What a one-shot search that found nothing says: the finder's own reason, in the page's terms (its
// best guess is the dashed outline the page draws).
export function describeNotFound(result) {
  const text = typeof result?.message === 'string' ? result.message.trim() : '';
  const abstained = /^Detection abstained: (.+?)\. The quad below is kept for inspection/.exec(text);
  if (abstained) {
    return `Quillory isn’t sure it found the screen: ${abstained[1]}. ${result.inspect ? 'Its best guess is dashed on the photo. ' : ''}Place the corners with Start Manually, or use Point at Screen.`;
  }
  return text ? sentence(text) : 'No screen found. Point at the screen, or place the corners with Start Manually.';
}

// Whether a refusal is the backend being busy (status 409): such errors are shown as notes, not
// alerts, since waiting resolves them.
export function isBusy(err) {
  return err?.status === 409;
}

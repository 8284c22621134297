// Plane geometry of the fit: the four screen corners in photo pixels (top-left, top-right,
// bottom-right, bottom-left of the screen picture), the view transform between photo pixels and
// stage pixels, and the perspective map that places the screen picture into the quad.

export const CORNER_NAMES = ['Top Left', 'Top Right', 'Bottom Right', 'Bottom Left'];
export const EDGE_NAMES = ['Top Edge', 'Right Edge', 'Bottom Edge', 'Left Edge'];

export function isQuad(q) {
  return Array.isArray(q) && q.length === 4 &&
    q.every((p) => Array.isArray(p) && p.length === 2 && p.every((v) => typeof v === 'number' && Number.isFinite(v)));
}

export function cloneQuad(q) {
  return q.map(([x, y]) => [x, y]);
}

export function sameQuad(a, b) {
  if (!isQuad(a) || !isQuad(b)) return a === b;
  return a.every((p, i) => p[0] === b[i][0] && p[1] === b[i][1]);
}

// Twice the signed area (shoelace); positive for clockwise order on a y-down plane.
export function signedArea2(q) {
  let s = 0;
  for (let i = 0; i < 4; i++) {
    const [x0, y0] = q[i];
    const [x1, y1] = q[(i + 1) % 4];
    s += x0 * y1 - x1 * y0;
  }
  return s;
}

export function area(q) {
  return Math.abs(signedArea2(q)) / 2;
}

// A convex, non-degenerate quad whose corners run the same way round. Self-crossing or folded
// quads map the screen picture inside out, which the user must see flagged.
export function isConvex(q) {
  let sign = 0;
  for (let i = 0; i < 4; i++) {
    const a = q[i], b = q[(i + 1) % 4], c = q[(i + 2) % 4];
    const cross = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    if (Math.abs(cross) < 1e-9) return false;
    const s = Math.sign(cross);
    if (sign === 0) sign = s;
    else if (s !== sign) return false;
  }
  return true;
}

export function pointInQuad(q, [px, py]) {
  let inside = false;
  for (let i = 0, j = 3; i < 4; j = i++) {
    const [xi, yi] = q[i];
    const [xj, yj] = q[j];
    if ((yi > py) !== (yj > py) && px < ((xj - xi) * (py - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function distToSegment([px, py], [ax, ay], [bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const len2 = dx * dx + dy * dy;
  let t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = Math.max(0, Math.min(1, t));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The corner within maxDist of p (nearest first), or -1.
export function nearestCorner(q, p, maxDist) {
  let best = -1, bestD = maxDist;
  q.forEach((c, i) => {
    const d = Math.hypot(c[0] - p[0], c[1] - p[1]);
    if (d <= bestD) { best = i; bestD = d; }
  });
  return best;
}

// Edge i joins corner i and corner i + 1 (edge 0 is the top edge).
export function nearestEdge(q, p, maxDist) {
  let best = -1, bestD = maxDist;
  for (let i = 0; i < 4; i++) {
    const d = distToSegment(p, q[i], q[(i + 1) % 4]);
    if (d <= bestD) { best = i; bestD = d; }
  }
  return best;
}

export function edgeCorners(edge) {
  return [edge, (edge + 1) % 4];
}

export function movePoints(q, indices, dx, dy) {
  const out = cloneQuad(q);
  for (const i of indices) out[i] = [out[i][0] + dx, out[i][1] + dy];
  return out;
}

// Selection: {kind: 'corner' | 'edge', index}. Moves the selected corner or both ends of the edge.
export function moveSelection(q, sel, dx, dy) {
  if (!sel) return q;
  return movePoints(q, sel.kind === 'edge' ? edgeCorners(sel.index) : [sel.index], dx, dy);
}

// Turns the screen picture a quarter turn inside the same quad: clockwise, the picture's top-left
// corner lands where its top-right corner was.
export function rotateCorners(q, clockwise) {
  return clockwise ? [q[1], q[2], q[3], q[0]].map((p) => [...p]) : [q[3], q[0], q[1], q[2]].map((p) => [...p]);
}

// A starting quad for manual fitting: centred, half the photo's smaller extent, with the screen
// picture's aspect ratio when it is known.
export function defaultQuad(photoW, photoH, screenAspect) {
  const aspect = screenAspect > 0 && Number.isFinite(screenAspect) ? screenAspect : 9 / 19.5;
  let h = photoH * 0.6;
  let w = h * aspect;
  if (w > photoW * 0.6) { w = photoW * 0.6; h = w / aspect; }
  const x0 = (photoW - w) / 2, y0 = (photoH - h) / 2;
  return [[x0, y0], [x0 + w, y0], [x0 + w, y0 + h], [x0, y0 + h]];
}

export function bounds(q) {
  const xs = q.map((p) => p[0]), ys = q.map((p) => p[1]);
  return { x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) };
}

// The mean width of the quad's top and bottom edges: the screen's width in photo pixels.
export function quadWidth(q) {
  return (Math.hypot(q[1][0] - q[0][0], q[1][1] - q[0][1]) + Math.hypot(q[2][0] - q[3][0], q[2][1] - q[3][1])) / 2;
}

// ---- view transform: stage = photo * scale + offset -------------------------------------------

export const MIN_ZOOM = 0.02;
export const MAX_ZOOM = 32;

export function fitView(photoW, photoH, stageW, stageH, pad = 24) {
  if (!(photoW > 0 && photoH > 0 && stageW > 0 && stageH > 0)) return { scale: 1, x: 0, y: 0 };
  const scale = Math.max(MIN_ZOOM, Math.min((stageW - 2 * pad) / photoW, (stageH - 2 * pad) / photoH, MAX_ZOOM));
  return { scale, x: (stageW - photoW * scale) / 2, y: (stageH - photoH * scale) / 2 };
}

// Zooms by factor keeping the stage point (cx, cy) over the same photo point.
export function zoomAt(view, factor, cx, cy) {
  const scale = Math.max(MIN_ZOOM, Math.min(view.scale * factor, MAX_ZOOM));
  const k = scale / view.scale;
  return { scale, x: cx - (cx - view.x) * k, y: cy - (cy - view.y) * k };
}

export function toStage(view, [x, y]) {
  return [x * view.scale + view.x, y * view.scale + view.y];
}

export function toPhoto(view, [x, y]) {
  return [(x - view.x) / view.scale, (y - view.y) / view.scale];
}

// ---- perspective ---------------------------------------------------------------------------------

// Solves A x = b (n × n) by Gaussian elimination with partial pivoting; null when singular.
function solve(A, b) {
  const n = b.length;
  const M = A.map((row, i) => [...row, b[i]]);
  for (let c = 0; c < n; c++) {
    let p = c;
    for (let r = c + 1; r < n; r++) if (Math.abs(M[r][c]) > Math.abs(M[p][c])) p = r;
    if (Math.abs(M[p][c]) < 1e-12) return null;
    [M[c], M[p]] = [M[p], M[c]];
    for (let r = 0; r < n; r++) {
      if (r === c) continue;
      const f = M[r][c] / M[c][c];
      for (let k = c; k <= n; k++) M[r][k] -= f * M[c][k];
    }
  }
  return M.map((row, i) => row[n] / row[i]);
}

// The 3 × 3 homography (row-major, h33 = 1) that maps the four points src onto dst; null when the
// points are degenerate.
export function homography(src, dst) {
  const A = [], b = [];
  for (let i = 0; i < 4; i++) {
    const [x, y] = src[i];
    const [u, v] = dst[i];
    A.push([x, y, 1, 0, 0, 0, -u * x, -u * y]); b.push(u);
    A.push([0, 0, 0, x, y, 1, -v * x, -v * y]); b.push(v);
  }
  const h = solve(A, b);
  return h ? [...h, 1] : null;
}

export function applyHomography(H, [x, y]) {
  const w = H[6] * x + H[7] * y + H[8];
  return [(H[0] * x + H[1] * y + H[2]) / w, (H[3] * x + H[4] * y + H[5]) / w];
}

// The CSS matrix3d that maps an element of size w × h (origin at its top-left) onto the quad given
// in the element's parent coordinates; null when the quad is degenerate.
export function cssMatrix3d(w, h, quad) {
  const H = homography([[0, 0], [w, 0], [w, h], [0, h]], quad);
  if (!H) return null;
  // CSS matrices are column-major; the homography's z row and column are the identity.
  const m = [H[0], H[3], 0, H[6], H[1], H[4], 0, H[7], 0, 0, 1, 0, H[2], H[5], 0, H[8]];
  return `matrix3d(${m.map((v) => +v.toFixed(10)).join(',')})`;
}

// ---- depth of field measured on the photo -------------------------------------------------------

// From a line drawn from the sharp end to the blurred end: the blur direction in degrees (0 is left
// to right, 90 top to bottom on the y-down plane) and where the focus line lies, as the fraction of
// the quad's extent along that direction that the backend's photo-space field expects.
export function dofFromLine(quad, [x0, y0], [x1, y1]) {
  const dx = x1 - x0, dy = y1 - y0;
  if (Math.hypot(dx, dy) < 1e-6) return null;
  let angle = (Math.atan2(dy, dx) * 180) / Math.PI;
  angle = ((angle % 360) + 360) % 360;
  const c = Math.cos((angle * Math.PI) / 180), s = Math.sin((angle * Math.PI) / 180);
  const proj = quad.map(([x, y]) => c * x + s * y);
  const lo = Math.min(...proj), hi = Math.max(...proj);
  const range = hi - lo;
  const start = range > 1e-6 ? Math.max(0, Math.min(0.95, (c * x0 + s * y0 - lo) / range)) : 0;
  return { angle: Math.round(angle * 10) / 10, start: Math.round(start * 1000) / 1000 };
}

// Drawing of the stage: the photo (or the composite over it), the screen outline with its corner
// handles, the other fits to choose from, the depth-of-field line, and the magnified edge view.

import { toStage, edgeCorners, homography, applyHomography } from './geometry.js';

export const HANDLE_R = 7;       // stage pixels
export const HANDLE_HIT = 14;    // stage pixels around a handle that still grab it

function css(name, fallback) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

export function drawPhoto(ctx, { dpr, view, photo, preview }) {
  const { width, height } = ctx.canvas;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  if (!photo) return;
  ctx.setTransform(dpr * view.scale, 0, 0, dpr * view.scale, dpr * view.x, dpr * view.y);
  ctx.imageSmoothingEnabled = view.scale < 2;
  ctx.imageSmoothingQuality = 'high';
  ctx.shadowColor = 'rgba(0,0,0,.35)';
  ctx.shadowBlur = 18 / view.scale;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, photo.w, photo.h);
  ctx.shadowBlur = 0;
  ctx.drawImage(preview || photo.bitmap, 0, 0, photo.w, photo.h);
}

function quadPath(ctx, pts) {
  ctx.beginPath();
  pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
  ctx.closePath();
}

export function drawOverlay(ctx, { dpr, view, corners, selection, mode, candidates, measureLine, hover, convex, subtle, inspect = null }) {
  const { width, height } = ctx.canvas;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const accent = css('--quad', '#4c8dff');
  const warn = css('--danger', '#ff6b5e');

  if (inspect) {
    quadPath(ctx, inspect.map((p) => toStage(view, p)));
    ctx.setLineDash([6, 6]);
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = css('--warn', '#f0b54a');
    ctx.stroke();
    ctx.setLineDash([]);
  }

  const placed = [];
  candidates.forEach((c, i) => {
    const pts = c.corners.map((p) => toStage(view, p));
    quadPath(ctx, pts);
    ctx.fillStyle = 'rgba(76,141,255,.12)';
    ctx.fill();
    ctx.setLineDash([7, 5]);
    ctx.lineWidth = 2;
    ctx.strokeStyle = ['#4c8dff', '#f0b54a', '#4cc38a'][i % 3];
    ctx.stroke();
    ctx.setLineDash([]);
    // Labels sit inside the top-left corner, moved along until they clear the labels already
    // drawn, so near-identical fits stay apart.
    let cx = pts[0][0] + 24, cy = pts[0][1] + 24;
    while (placed.some(([x, y]) => Math.hypot(x - cx, y - cy) < 34)) cx += 36;
    placed.push([cx, cy]);
    ctx.beginPath();
    ctx.arc(cx, cy, 15, 0, Math.PI * 2);
    ctx.fillStyle = ctx.strokeStyle;
    ctx.fill();
    ctx.fillStyle = '#fff';
    ctx.font = '600 15px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(String(i + 1), cx, cy + 0.5);
  });

  if (corners && mode !== 'candidates') {
    const pts = corners.map((p) => toStage(view, p));
    const colour = convex ? accent : warn;
    quadPath(ctx, pts);
    ctx.lineWidth = 3.5;
    ctx.strokeStyle = 'rgba(0,0,0,.45)';
    ctx.stroke();
    ctx.lineWidth = subtle ? 1.25 : 1.75;
    ctx.strokeStyle = colour;
    ctx.stroke();

    if (selection?.kind === 'edge') {
      const [a, b] = edgeCorners(selection.index);
      ctx.beginPath();
      ctx.moveTo(...pts[a]);
      ctx.lineTo(...pts[b]);
      ctx.lineWidth = 4;
      ctx.strokeStyle = colour;
      ctx.stroke();
    }
    if (hover?.kind === 'edge' && !(selection?.kind === 'edge' && selection.index === hover.index)) {
      const [a, b] = edgeCorners(hover.index);
      ctx.beginPath();
      ctx.moveTo(...pts[a]);
      ctx.lineTo(...pts[b]);
      ctx.lineWidth = 3;
      ctx.strokeStyle = 'rgba(255,255,255,.6)';
      ctx.stroke();
    }
    pts.forEach(([x, y], i) => {
      const selected = selection?.kind === 'corner' && selection.index === i;
      const hovered = hover?.kind === 'corner' && hover.index === i;
      ctx.beginPath();
      ctx.arc(x, y, selected || hovered ? HANDLE_R + 1.5 : HANDLE_R, 0, Math.PI * 2);
      ctx.fillStyle = selected ? colour : 'rgba(255,255,255,.95)';
      ctx.fill();
      ctx.lineWidth = 2;
      ctx.strokeStyle = selected ? '#fff' : colour;
      ctx.stroke();
      // A tick toward the inside shows which corner is which.
      ctx.fillStyle = selected ? '#fff' : colour;
      ctx.font = '600 10px system-ui, sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(String(i + 1), x, y + 0.5);
    });
  }

  if (measureLine) {
    const [a, b] = measureLine.map((p) => toStage(view, p));
    const g = ctx.createLinearGradient(a[0], a[1], b[0], b[1]);
    g.addColorStop(0, '#ffffff');
    g.addColorStop(1, accent);
    ctx.beginPath();
    ctx.moveTo(...a);
    ctx.lineTo(...b);
    ctx.lineWidth = 3;
    ctx.strokeStyle = g;
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(a[0], a[1], 5, 0, Math.PI * 2);
    ctx.fillStyle = '#fff';
    ctx.fill();
  }
}

// The magnified view of the selected corner (or the middle of the selected edge): the photo's
// pixels around it, unsmoothed, with the outline drawn over them.
export function drawEdgeView(ctx, { photo, corners, selection, zoom, contrast, dpr }) {
  const { width, height } = ctx.canvas;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, width, height);
  if (!photo || !corners) return;
  let centre;
  if (selection?.kind === 'edge') {
    const [a, b] = edgeCorners(selection.index);
    centre = [(corners[a][0] + corners[b][0]) / 2, (corners[a][1] + corners[b][1]) / 2];
  } else {
    centre = corners[selection?.kind === 'corner' ? selection.index : 0];
  }
  const k = zoom * dpr;
  ctx.save();
  ctx.filter = contrast ? 'grayscale(1) contrast(2.4)' : 'none';
  ctx.imageSmoothingEnabled = false;
  ctx.setTransform(k, 0, 0, k, width / 2 - centre[0] * k, height / 2 - centre[1] * k);
  ctx.drawImage(photo.bitmap, 0, 0, photo.w, photo.h);
  ctx.restore();
  ctx.setTransform(k, 0, 0, k, width / 2 - centre[0] * k, height / 2 - centre[1] * k);
  quadPath(ctx, corners);
  ctx.lineWidth = 1.5 / k * dpr;
  ctx.strokeStyle = contrast ? '#ff3b30' : css('--quad', '#4c8dff');
  ctx.stroke();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  // Crosshair at the exact point.
  ctx.strokeStyle = contrast ? '#ffcc00' : 'rgba(255,255,255,.8)';
  ctx.lineWidth = dpr;
  ctx.beginPath();
  ctx.moveTo(width / 2 - 10 * dpr, height / 2); ctx.lineTo(width / 2 + 10 * dpr, height / 2);
  ctx.moveTo(width / 2, height / 2 - 10 * dpr); ctx.lineTo(width / 2, height / 2 + 10 * dpr);
  ctx.stroke();
}

// ---- the screen picture laid into the quad ------------------------------------------------------

// The outline of the screen picture with rounded corners (radii in picture pixels, TL, TR, BR, BL).
export function roundedOutline(w, h, radii, steps = 8) {
  const r = radii.map((v) => Math.max(0, Math.min(v, w / 2, h / 2)));
  const centres = [[r[0], r[0]], [w - r[1], r[1]], [w - r[2], h - r[2]], [r[3], h - r[3]]];
  const pts = [];
  for (let i = 0; i < 4; i++) {
    const start = Math.PI + (i * Math.PI) / 2;
    for (let k = 0; k <= steps; k++) {
      const a = start + (k / steps) * (Math.PI / 2);
      pts.push([centres[i][0] + r[i] * Math.cos(a), centres[i][1] + r[i] * Math.sin(a)]);
    }
  }
  return pts;
}

function drawTriangle(ctx, src, w, h, s, d) {
  const [[u0, v0], [u1, v1], [u2, v2]] = s;
  const [[x0, y0], [x1, y1], [x2, y2]] = d;
  const den = (u1 - u0) * (v2 - v0) - (u2 - u0) * (v1 - v0);
  if (Math.abs(den) < 1e-12) return;
  const a = ((x1 - x0) * (v2 - v0) - (x2 - x0) * (v1 - v0)) / den;
  const b = ((y1 - y0) * (v2 - v0) - (y2 - y0) * (v1 - v0)) / den;
  const c = ((x2 - x0) * (u1 - u0) - (x1 - x0) * (u2 - u0)) / den;
  const dd = ((y2 - y0) * (u1 - u0) - (y1 - y0) * (u2 - u0)) / den;
  const e = x0 - a * u0 - c * v0;
  const f = y0 - b * u0 - dd * v0;
  // Grow the clip a little from the centroid so neighbouring triangles leave no seam.
  const cx = (x0 + x1 + x2) / 3, cy = (y0 + y1 + y2) / 3;
  ctx.save();
  ctx.beginPath();
  for (const [x, y] of d) {
    const dx = x - cx, dy = y - cy, l = Math.hypot(dx, dy) || 1;
    ctx.lineTo(x + (dx / l) * 1.5, y + (dy / l) * 1.5);
  }
  ctx.closePath();
  ctx.clip();
  ctx.transform(a, b, c, dd, e, f);
  ctx.drawImage(src, 0, 0, w, h);
  ctx.restore();
}

// Draws the picture src (w × h) into the quad given in stage pixels, in true perspective, by
// affine pieces small enough that their error stays well under a pixel.
export function drawWarped(ctx, { dpr, src, w, h, quad, radii }) {
  const H = homography([[0, 0], [w, 0], [w, h], [0, h]], quad);
  if (!H) return;
  ctx.save();
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.beginPath();
  roundedOutline(w, h, radii).forEach((p, i) => {
    const [x, y] = applyHomography(H, p);
    if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y);
  });
  ctx.closePath();
  ctx.clip();
  const n = 10;
  const map = (u, v) => applyHomography(H, [u, v]);
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      const u0 = (i * w) / n, u1 = ((i + 1) * w) / n, v0 = (j * h) / n, v1 = ((j + 1) * h) / n;
      const p00 = map(u0, v0), p10 = map(u1, v0), p11 = map(u1, v1), p01 = map(u0, v1);
      drawTriangle(ctx, src, w, h, [[u0, v0], [u1, v0], [u1, v1]], [p00, p10, p11]);
      drawTriangle(ctx, src, w, h, [[u0, v0], [u1, v1], [u0, v1]], [p00, p11, p01]);
    }
  }
  ctx.restore();
}

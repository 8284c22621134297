import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as G from '../../Resources/web/js/geometry.js';

const near = (a, b, eps = 1e-6) => assert.ok(Math.abs(a - b) <= eps, `${a} vs ${b}`);
const nearPt = (p, q, eps = 1e-6) => { near(p[0], q[0], eps); near(p[1], q[1], eps); };

const rect = [[0, 0], [400, 0], [400, 800], [0, 800]];
const tilted = [[120.5, 80], [530, 140.25], [510, 930], [90, 880]];

test('homography maps each source corner onto its target corner', () => {
  for (const dst of [tilted, [[10, 10], [20, 10], [20, 30], [10, 30]], [[0, 0], [1000, 300], [900, 1200], [-50, 700]]]) {
    const H = G.homography(rect, dst);
    rect.forEach((p, i) => nearPt(G.applyHomography(H, p), dst[i], 1e-6));
  }
  assert.equal(G.homography(rect, [[0, 0], [1, 1], [2, 2], [3, 3]]), null);
});

test('the CSS matrix places the element corners on the quad', () => {
  const m = G.cssMatrix3d(400, 800, tilted);
  const v = m.slice('matrix3d('.length, -1).split(',').map(Number);
  // Column-major 4 × 4; a point (x, y, 0, 1) maps to (m0 x + m4 y + m12, ...) / (m3 x + m7 y + m15).
  const apply = ([x, y]) => {
    const w = v[3] * x + v[7] * y + v[15];
    return [(v[0] * x + v[4] * y + v[12]) / w, (v[1] * x + v[5] * y + v[13]) / w];
  };
  rect.forEach((p, i) => nearPt(apply(p), tilted[i], 1e-4));
  assert.equal(G.cssMatrix3d(400, 800, [[0, 0], [0, 0], [0, 0], [0, 0]]), null);
});

test('convexity flags folded and degenerate outlines', () => {
  const cases = [
    [tilted, true],
    [[...tilted].reverse(), true],                          // the other way round is still a screen
    [[[0, 0], [100, 100], [100, 0], [0, 100]], false],      // bow-tie: two corners swapped
    [[[0, 0], [50, 0], [100, 0], [0, 100]], false],          // three corners on one line
    [[[0, 0], [100, 0], [30, 30], [0, 100]], false],         // a dent
  ];
  for (const [q, want] of cases) assert.equal(G.isConvex(q), want, JSON.stringify(q));
});

test('rotating the design moves the picture corner by corner, and four turns come back', () => {
  const cw = G.rotateCorners(tilted, true);
  assert.deepEqual(cw[0], tilted[1]);        // the picture's top-left lands where top-right was
  assert.deepEqual(G.rotateCorners(cw, false), tilted);
  let q = tilted;
  for (let i = 0; i < 4; i++) q = G.rotateCorners(q, true);
  assert.deepEqual(q, tilted);
  assert.notEqual(cw[0], tilted[1], 'corners are copied, not shared');
});

test('hit testing finds the nearest corner, then an edge, within the tolerance', () => {
  assert.equal(G.nearestCorner(rect, [395, 4], 10), 1);
  assert.equal(G.nearestCorner(rect, [380, 20], 10), -1);
  assert.equal(G.nearestEdge(rect, [200, 795], 10), 2);
  assert.equal(G.nearestEdge(rect, [200, 400], 10), -1);
  assert.equal(G.pointInQuad(tilted, [300, 500]), true);
  assert.equal(G.pointInQuad(tilted, [10, 10]), false);
});

test('moving a selected edge moves both of its corners', () => {
  const moved = G.moveSelection(rect, { kind: 'edge', index: 3 }, -5, 2);
  assert.deepEqual(moved, [[-5, 2], [400, 0], [400, 800], [-5, 802]]);
  assert.deepEqual(G.moveSelection(rect, { kind: 'corner', index: 2 }, 10, 10)[2], [410, 810]);
  assert.deepEqual(rect[0], [0, 0], 'the original is untouched');
});

test('view transform: zooming keeps the point under the pointer, fitting centres the photo', () => {
  const view = { scale: 0.5, x: 30, y: 40 };
  const under = G.toPhoto(view, [300, 200]);
  const z = G.zoomAt(view, 2, 300, 200);
  nearPt(G.toPhoto(z, [300, 200]), under);
  assert.equal(G.zoomAt({ scale: G.MAX_ZOOM, x: 0, y: 0 }, 4, 0, 0).scale, G.MAX_ZOOM);

  const f = G.fitView(4000, 3000, 1000, 800, 0);
  near(f.scale, 0.25);
  nearPt(G.toStage(f, [2000, 1500]), [500, 400]);
});

test('the manual starting quad has the screen picture’s aspect and lies inside the photo', () => {
  const q = G.defaultQuad(3000, 2000, 9 / 16);
  const b = G.bounds(q);
  near((b.x1 - b.x0) / (b.y1 - b.y0), 9 / 16);
  assert.ok(b.x0 > 0 && b.y0 > 0 && b.x1 < 3000 && b.y1 < 2000);
  const wide = G.bounds(G.defaultQuad(1000, 1000, 3));   // a wide screen is limited by the width
  assert.ok(wide.x1 - wide.x0 <= 600 + 1e-9);
});

test('a depth-of-field line gives the blur direction and the focus position on the quad', () => {
  const cases = [
    { from: [0, 400], to: [400, 400], angle: 0, start: 0 },       // left edge toward the right
    { from: [200, 400], to: [200, 800], angle: 90, start: 0.5 },   // from the middle downward
    { from: [200, 800], to: [200, 0], angle: 270, start: 0 },      // from the bottom upward
  ];
  for (const c of cases) {
    const m = G.dofFromLine(rect, c.from, c.to);
    assert.equal(m.angle, c.angle);
    near(m.start, c.start, 1e-3);
  }
  assert.equal(G.dofFromLine(rect, [5, 5], [5, 5]), null);
  assert.equal(G.dofFromLine(rect, [400, 400], [500, 400]).start, 0.95, 'focus is clamped to what the backend accepts');
});

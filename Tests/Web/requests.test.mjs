import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as R from '../../Resources/web/js/requests.js';

const look = (over = {}) => ({ ...R.DEFAULT_LOOK, ...over });
const quad = [[10.12345, 20], [110, 20], [110, 220], [10, 220]];

test('the compositing keys follow the switches the way the backend reads them', () => {
  const off = R.lookBody(look({ realism: false, emissive: false, dof: false, radius: false }));
  assert.deepEqual(off, { radius_frac: 0, smoothing: 0.6, grade: 0, grain: false, dof_strength: 0 });
  assert.equal('reflection' in off, false, 'any "reflection" key turns the emissive blend on');

  const on = R.lookBody(look({ emissive: true, reflection: 0.5, dof: true, dofStart: 0.9, dofEnd: 0.2, gradeLight: 0.3, gradeColour: 0.7 }));
  assert.equal(on.reflection, 0.5);
  assert.equal(on.grade, 0.7, 'the overall strength is the stronger of light and colour');
  assert.equal(on.grade_light, 0.3);
  assert.equal(on.dof_end, 0.95, 'the end stays at least 0.05 past the focus');
  assert.equal(on.dof_space, 'photo');
  assert.equal('dof_end2' in on, false);

  const both = R.lookBody(look({ dof: true, dofSpace: 'screen', dofBothSides: true, dofStart: 0.4, dofEnd2: 0.6 }));
  assert.equal(both.dof_end2, 0.35, 'the far side ends at least 0.05 before the focus');
});

test('the corner radius is one number, or four when each corner is set', () => {
  assert.equal(R.radiusWire(look({ radiusFrac: 0.154 })), 0.154);
  assert.deepEqual(R.radiusWire(look({ perCorner: [0.1, 0.1, 0.2, 0.2] })), [0.1, 0.1, 0.2, 0.2]);
  assert.equal(R.radiusWire(look({ radiusFrac: Number.NaN })), 0);
  assert.equal(R.radiusWire(look({ radius: false, perCorner: [0.1, 0.1, 0.1, 0.1] })), 0);
});

test('route bodies', () => {
  const fit = { corners: quad, device: 'phone-iphone' };
  const still = R.stillBody(fit, look(), { output_edge: 2048 });
  assert.deepEqual(still.corners[0], [10.123, 20]);
  assert.equal(still.device, 'phone-iphone');
  assert.equal(still.output_edge, 2048);

  const video = R.exportBody(fit, look(), { requestId: 'id', kind: 'video', format: 'prores', outputEdge: 1080, outputFps: 60, fitFrame: 12 });
  assert.equal(video.output_fps, 60);
  assert.equal('output_edge' in video, false, 'video exports keep the photo’s size');
  assert.equal(video.fit_frame, 12);
  assert.equal(video.request_id, 'id');

  const image = R.exportBody(fit, look(), { requestId: 'id', kind: 'image', format: 'jpeg', outputEdge: 1080 });
  assert.equal(image.output_edge, 1080);
  assert.equal('output_fps' in image, false, 'a still export with a frame rate is refused');
  assert.equal('fit_frame' in image, false);

  const clip = R.clipBody({ corners: quad, device: null }, look(), { fitFrame: 0, preset: 'hevc' });
  assert.equal(clip.preset, 'hevc');
  assert.equal(clip.fit_frame, 0);
  assert.equal('output_fps' in clip, false);

  assert.deepEqual(R.detectBody({}), {});
  assert.deepEqual(R.detectBody({ click: [10.005, 3], photoId: 'abc', requestId: 4 }), { click: [10.01, 3], photo_id: 'abc', request_id: 4 });
});

test('request ids are version 4 UUIDs', () => {
  const id = R.uuidFromBytes(new Uint8Array(16).fill(0xff));
  assert.equal(id, 'ffffffff-ffff-4fff-bfff-ffffffffffff');
  assert.match(R.newRequestId(globalThis.crypto), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test('dropped files find their roles', () => {
  const f = (name) => ({ name });
  const roles = (files, hasPhoto, target) => R.dropRoles(files.map(f), hasPhoto, target).map((x) => x.role);
  assert.deepEqual(roles(['desk.jpg', 'app.png'], false), ['photo', 'screenshot']);
  assert.deepEqual(roles(['app.png'], true), ['screenshot']);
  assert.deepEqual(roles(['clip.MOV', 'desk.heic'], false), ['screenshot', 'photo'], 'a clip is never the photo');
  assert.deepEqual(roles(['desk.fit.json'], true), ['fit']);
  assert.deepEqual(roles(['a.png', 'b.png'], false, 'screenshot'), ['screenshot', 'photo'], 'a drop target takes the first image');
});

test('export formats offered follow the capabilities and the screen source', () => {
  const caps = { images: ['png', 'jpeg'], video: ['h264', 'hevc', 'prores'] };
  assert.deepEqual(R.exportFormats(caps, false).map((x) => x.format), ['png', 'jpeg']);
  assert.deepEqual(R.exportFormats(caps, true).map((x) => `${x.kind}:${x.format}`), ['video:h264', 'video:hevc', 'video:prores', 'image:png', 'image:jpeg']);
  assert.deepEqual(R.exportFormats({ images: ['png', 'tiff'], video: [] }, true).map((x) => x.format), ['png'], 'unknown formats are left out');
  assert.deepEqual(R.exportFormats(null, false).map((x) => x.format), ['png', 'jpeg']);
});

test('presets set the radius and, when they name one, the smoothing', () => {
  const base = look({ smoothing: 0.2, perCorner: [0.1, 0.1, 0.1, 0.1] });
  const phone = R.applyPreset(base, { id: 'p', frac: 0.154, smoothing: 0.6 });
  assert.deepEqual([phone.radiusFrac, phone.smoothing, phone.perCorner, phone.radius], [0.154, 0.6, null, true]);
  const square = R.applyPreset(base, { id: 'd', frac: 0 });
  assert.deepEqual([square.radiusFrac, square.smoothing, square.radius], [0, 0.2, false]);
  const groups = R.groupPresets([{ id: 'a', type: 'phone' }, { id: 'b', type: 'tablet' }, { id: 'c', type: 'phone' }, null]);
  assert.deepEqual(groups.map((g) => [g.label, g.presets.map((p) => p.id)]), [['Phones', ['a', 'c']], ['Tablets', ['b']]]);
});

test('file URLs carry any path intact', () => {
  for (const p of ['/home/a b/x&y#1?.png', '/tmp/Ü ñ/100%.jpg', '/p/a+b=c.png']) {
    const u = new URL(R.fileURL(p, 3), 'ql://app/');
    assert.equal(u.pathname, '/file');
    assert.equal(u.searchParams.get('path'), p);
  }
  assert.equal(new URL(R.rawURL('/a b.png'), 'ql://app/').searchParams.get('path'), '/a b.png');
});

test('progress of a job record', () => {
  assert.deepEqual(R.progressOf({ done: 30, total: 120 }), { done: 30, total: 120, fraction: 0.25, text: '30 of 120 frames' });
  assert.deepEqual(R.progressOf({ state: 'choosing' }), { done: 0, total: 0, fraction: 0, text: '' });
  assert.equal(R.progressOf({ done: 200, total: 100 }).fraction, 1);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describeError, isBusy } from '../../Resources/web/js/errors.js';

const route = (status, error, extra = {}) => ({ status, data: { error, ...extra } });

test('technical refusals are told in terms the user can act on', () => {
  const cases = [
    [route(400, 'corners must be four [x, y] pairs'), /Find Screen/],
    [route(400, 'degenerate quad (near-zero area) — check corner order TL,TR,BR,BL'), /folded or too small/],
    [route(400, 'the quad lies outside the photograph'), /outside the photo/],
    [route(400, 'could not read image'), /can’t be read as an image/],
    [route(400, 'detection failed: no edges'), /^The screen could not be found \(no edges\)/],
    [route(400, 'automatic fitting returned nothing readable'), /Start Manually/],
    [route(400, 'that file no longer exists', { path: '/home/me/Desktop/desk.jpg' }), /^“desk\.jpg” no longer exists/],
    [route(404, 'no such route'), /can’t do that/],
    [route(501, 'no native file dialog here'), /dropping them/],
  ];
  for (const [err, want] of cases) assert.match(describeError(err), want, err.data.error);
});

test('the backend’s own sentences pass through, made into sentences', () => {
  assert.equal(describeError(route(409, 'Wait for this export to finish.')), 'Wait for this export to finish.');
  assert.equal(describeError(route(400, 'choose a photo and a screenshot first')), 'Choose a photo and a screenshot first.');
  assert.equal(describeError(route(409, 'a render is running — wait for it, then remove the source')), 'A render is running — wait for it, then remove the source.');
});

test('unexpected failures and a missing engine say what to do next', () => {
  assert.match(describeError(route(500, 'FilesystemError: Permission denied')), /inside Quillory \(FilesystemError: Permission denied\).*Contact Support/);
  assert.match(describeError({ kind: 'bridge', status: 0, data: { error: 'not allowed' } }), /Quit Quillory and open it again/);
  assert.match(describeError({ status: 502, data: {} }), /status 502/);
  assert.equal(isBusy(route(409, 'x')), true);
  assert.equal(isBusy(route(400, 'x')), false);
});

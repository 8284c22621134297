import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describeError, describeNotFound, isBusy } from '../../Resources/web/js/errors.js';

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

test('a search that found nothing gives its reason and the ways on', () => {
  const abstained = 'Detection abstained: nothing corroborates the quad (the detectors don\'t agree). The quad below is kept for inspection but is not offered as a starting position — place the four edges by hand.';
  const cases = [
    [{ found: false, message: abstained, inspect: [[0, 0], [1, 0], [1, 1], [0, 1]] }, /^Quillory isn’t sure it found the screen: nothing corroborates the quad \(the detectors don't agree\)\. Its best guess is dashed on the photo\. Place the corners with Start Manually/],
    [{ found: false, message: abstained, inspect: null }, /agree\)\. Place the corners/],
    [{ found: false, message: 'Nothing screen-shaped was found around that point — try clicking nearer the middle of the screen.' }, /^Nothing screen-shaped was found around that point/],
    [{ found: false, message: '' }, /^No screen found\. Point at the screen/],
    [{ found: false }, /^No screen found\./],
  ];
  for (const [result, want] of cases) assert.match(describeNotFound(result), want, JSON.stringify(result));
});

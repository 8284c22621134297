import { test } from 'node:test';
import assert from 'node:assert/strict';
import { commandState, parseRecentId, keyCommand, COMMAND_IDS } from '../../Resources/web/js/commands.js';

// Every command id of the native menu bar; each must be in every state the page pushes.
const MENU_IDS = `openPhoto openScreen figma loadFit save reveal undo redo rotateCW rotateCCW zoomIn zoomOut
  actualSize fitView sidebar edgeFloat edgeDock edgeIn edgeOut contrast live preview find point other manual
  cancelSearch nextEdge corner0 corner1 corner2 corner3 moveLeft1 moveRight1 moveUp1 moveDown1 moveLeft10
  moveRight10 moveUp10 moveDown10 radius realism emissive dof radiusSettings realismSettings emissiveSettings
  dofSettings measure shortcuts help support`.split(/\s+/);

const ready = {
  hasPhoto: true, hasScreen: true, hasQuad: true, canUndo: true, selection: { kind: 'corner', index: 2 },
  look: { radius: true, realism: true, emissive: false, dof: false }, lastOutput: true,
};

test('the state has version 1, every menu command with a title and two flags, and a source', () => {
  for (const facts of [{}, ready, { ...ready, exporting: true, screenIsVideo: true, edge: 'dock' }]) {
    const s = commandState(facts);
    assert.equal(s.version, 1);
    assert.equal(typeof s.source, 'string');
    for (const id of MENU_IDS) {
      const it = s.items[id];
      assert.ok(it, `missing ${id}`);
      assert.equal(typeof it.title, 'string');
      assert.equal(typeof it.enabled, 'boolean');
      assert.equal(typeof it.checked, 'boolean');
    }
  }
  assert.deepEqual([...COMMAND_IDS].sort(), [...MENU_IDS].sort());
});

test('what each situation allows', () => {
  const cases = [
    [{}, { openPhoto: true, find: false, save: false, undo: false, moveLeft1: false, shortcuts: true, figma: false, reveal: false }],
    [{ hasPhoto: true }, { find: true, point: true, manual: true, loadFit: true, save: false, corner0: false, zoomIn: true }],
    [ready, { save: true, corner0: true, moveLeft10: true, undo: true, redo: false, reveal: true, live: false, cancelSearch: false }],
    [{ ...ready, selection: null }, { moveUp1: false, nextEdge: true }],
    [{ ...ready, exporting: true }, { openPhoto: false, openScreen: false, find: false, save: false, loadFit: false, undo: true }],
    [{ ...ready, rendering: true, screenIsVideo: true }, { save: false, preview: false, live: true }],
    [{ ...ready, saving: true, screenIsVideo: true }, { save: false, preview: false, openPhoto: true }],
    [{ ...ready, searching: true }, { find: false, other: false, cancelSearch: true }],
    [{ ...ready, figmaAvailable: false }, { figma: false }],
    [{ ...ready, edge: 'off' }, { edgeIn: false, contrast: false }],
    [{ ...ready, edge: 'float' }, { edgeIn: true, contrast: true }],
  ];
  for (const [facts, want] of cases) {
    const items = commandState(facts).items;
    for (const [id, enabled] of Object.entries(want)) assert.equal(items[id].enabled, enabled, `${id} with ${JSON.stringify(facts)}`);
  }
});

test('check marks and titles follow the page', () => {
  const items = commandState({ ...ready, edge: 'float', contrast: true, mode: 'point', sidebar: false, live: true, look: { dof: true } }).items;
  assert.equal(items.edgeFloat.checked, true);
  assert.equal(items.edgeDock.checked, false);
  assert.equal(items.contrast.checked, true);
  assert.equal(items.point.checked, true);
  assert.equal(items.corner2.checked, true);
  assert.equal(items.corner1.checked, false);
  assert.equal(items.dof.checked, true);
  assert.equal(items.radius.checked, false);
  assert.equal(items.sidebar.title, 'Show Settings Sidebar');
  assert.equal(items.live.title, 'Pause Live Video');
  assert.equal(commandState(ready).items.sidebar.title, 'Hide Settings Sidebar');
  assert.equal(items.moveLeft10.title, 'Left 10 Pixels');
  assert.equal(items.moveUp1.title, 'Up 1 Pixel');
});

test('recent files become recent.<role>.<n> commands and the recents lists', () => {
  const recents = {
    photo: [{ name: 'desk.jpg', path: '/p/desk.jpg', bytes: 5 }, { path: '/p/b.png' }],
    screenshot: [{ name: 'app.png', path: '/s/app.png' }],
  };
  const s = commandState({ recents });
  assert.deepEqual(s.recents, { photo: [{ name: 'desk.jpg', path: '/p/desk.jpg' }, { path: '/p/b.png' }], screenshot: [{ name: 'app.png', path: '/s/app.png' }] });
  assert.equal(s.items['recent.photo.0'].title, 'desk.jpg');
  assert.equal(s.items['recent.photo.1'].title, 'b.png');
  assert.equal(s.items['recent.screenshot.0'].enabled, true);
  assert.equal(s.items['recent.screenshot.1'], undefined);
  assert.equal(commandState({ recents, exporting: true }).items['recent.photo.0'].enabled, false);
  assert.deepEqual(parseRecentId('recent.screenshot.12'), { role: 'screenshot', index: 12 });
  for (const bad of ['recent.video.0', 'recent.photo.', 'recent.photo.1x', 'openPhoto']) assert.equal(parseRecentId(bad), null);
});

test('keys the page handles itself', () => {
  const cases = [
    [{ key: 'ArrowLeft' }, 'moveLeft1'],
    [{ key: 'ArrowDown', shiftKey: true }, 'moveDown10'],
    [{ key: '3' }, 'corner2'],
    [{ key: 'e' }, 'nextEdge'],
    [{ key: '+' }, 'zoomIn'],
    [{ key: '0' }, 'fitView'],
    [{ key: 'o', ctrlKey: true }, null],        // the menu bar's accelerator
    [{ key: 'z', metaKey: true }, null],
    [{ key: 'x' }, null],
  ];
  for (const [ev, want] of cases) assert.equal(keyCommand(ev), want, JSON.stringify(ev));
  assert.equal(keyCommand({ key: '2' }, 'candidates'), null, 'digits choose a fit while fits are offered');
});

test('while saved work holds the workbench only the commands that change nothing stay', () => {
  const held = commandState({ ...ready, held: true, recents: { photo: [{ path: '/p/a.png' }], screenshot: [] } });
  const enabled = Object.entries(held.items).filter(([, it]) => it.enabled).map(([id]) => id).sort();
  assert.deepEqual(enabled, ['help', 'reveal', 'shortcuts', 'support']);
  assert.equal(commandState({ ...ready, recents: { photo: [{ path: '/p/a.png' }] } }).items['recent.photo.0'].enabled, true);
});

// The page's parts load together: every named import resolves, no module touches another's
// bindings before they exist, and every command the menus and buttons name has a handler.
// The DOM here is a stand-in that answers every lookup; the real page runs in the windowed tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { COMMAND_IDS } from '../../Resources/web/js/commands.js';

function anything() {
  return new Proxy(function () {}, {
    get: (_, k) => (k === Symbol.iterator ? function* () {} : k === Symbol.toPrimitive ? () => '' : k === 'then' ? undefined : anything()),
    apply: () => anything(),
    construct: () => anything(),
    set: () => true,
  });
}

test('the page’s modules load as one and every command has a handler', async () => {
  Object.assign(globalThis, {
    document: anything(), window: globalThis, addEventListener: () => {}, requestAnimationFrame: () => 0,
    ResizeObserver: class { observe() {} }, MutationObserver: class { observe() {} },
  });
  await import('../../Resources/web/js/app.js');
  const { commandTable } = await import('../../Resources/web/js/band.js');
  const table = commandTable();
  for (const id of COMMAND_IDS) assert.equal(typeof table[id], 'function', id);
  assert.equal(typeof globalThis.QLCommands.snapshot().items.save, 'object');
});

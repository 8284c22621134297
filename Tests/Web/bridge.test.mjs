import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeClient, ApiError } from '../../Resources/web/js/bridge.js';

test('a request is posted as path, method and JSON text, and its reply body is parsed', async () => {
  const sent = [];
  const api = makeClient(async (m) => { sent.push(m); return { status: 200, body: '{"ok":true,"n":1.5}' }; });
  assert.deepEqual(await api('/api/ping'), { ok: true, n: 1.5 });
  await api('/api/detect', { method: 'POST', body: { click: [1, 2] } });
  assert.deepEqual(sent, [{ path: '/api/ping', method: 'GET' }, { path: '/api/detect', method: 'POST', body: '{"click":[1,2]}' }]);
});

test('refusals become errors carrying the status and the reply', async () => {
  const replies = [
    { status: 409, body: '{"error":"Wait for this export to finish."}' },
    { status: 403, body: '{"error":"open that file with Open… or drop it on the window first","path":"/x"}' },
  ];
  for (const reply of replies) {
    const api = makeClient(async () => reply);
    await assert.rejects(api('/api/use', { method: 'POST', body: {} }), (e) => {
      assert.ok(e instanceof ApiError);
      assert.equal(e.status, reply.status);
      assert.deepEqual(e.data, JSON.parse(reply.body));
      assert.equal(e.kind, 'route');
      return true;
    });
  }
});

test('a refused or missing bridge, and unreadable replies, are told apart from route errors', async () => {
  await assert.rejects(makeClient(async () => { throw new Error('not allowed'); })('/api/state'),
    (e) => e.kind === 'bridge' && e.data.error === 'not allowed');
  await assert.rejects(makeClient(async () => undefined)('/api/state'), (e) => e.kind === 'bridge');
  await assert.rejects(makeClient(async () => ({ status: 500, body: 'oops' }))('/api/state'),
    (e) => e.status === 500 && e.data.error === 'unreadable reply');
  assert.deepEqual(await makeClient(async () => ({ status: 200, body: '' }))('/api/x'), {});
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LatestScheduler, pollUntil } from '../../Resources/web/js/scheduler.js';

// Timers that run only when told to.
function manualTimers() {
  let next = 1;
  const due = new Map();
  return {
    setTimeout: (fn) => { const id = next++; due.set(id, fn); return id; },
    clearTimeout: (id) => due.delete(id),
    fire() { const fns = [...due.values()]; due.clear(); fns.forEach((f) => f()); },
  };
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

const tick = () => new Promise((r) => setImmediate(r));

test('a burst of changes sends one request with the latest settings', async () => {
  const timers = manualTimers();
  const sent = [];
  const results = [];
  const s = new LatestScheduler(async (a) => { sent.push(a); return a * 10; }, { timers, onResult: (r) => results.push(r) });
  for (let i = 1; i <= 20; i++) s.request(i);
  timers.fire();
  await tick();
  assert.deepEqual(sent, [20]);
  assert.deepEqual(results, [200]);
  assert.equal(s.idle, true);
});

test('changes during a running request are sent once it finishes, never two at a time', async () => {
  const timers = manualTimers();
  const calls = [];
  let running = 0, most = 0;
  const s = new LatestScheduler(async (a) => {
    running++; most = Math.max(most, running);
    const d = deferred(); calls.push({ a, d });
    try { return await d.promise; } finally { running--; }
  }, { timers });
  s.request('a'); timers.fire();
  s.request('b'); timers.fire();
  s.request('c'); timers.fire();
  await tick();
  assert.deepEqual(calls.map((c) => c.a), ['a']);
  calls[0].d.resolve(1);
  await tick(); await tick();
  assert.deepEqual(calls.map((c) => c.a), ['a', 'c'], 'the middle change is skipped');
  calls[1].d.resolve(2);
  await tick();
  assert.equal(most, 1);
});

test('an answer to an older request is dropped once something newer was asked or it was cancelled', async () => {
  const timers = manualTimers();
  const results = [], errors = [];
  const gates = [];
  const s = new LatestScheduler((a) => { const d = deferred(); gates.push(d); return d.promise; }, { timers, onResult: (r) => results.push(r), onError: (e) => errors.push(e) });
  s.request(1); timers.fire();
  s.request(2);                 // newer work asked before the first answer
  gates[0].resolve('old');
  await tick();
  assert.deepEqual(results, []);
  timers.fire(); await tick();
  s.cancel();
  gates[1].reject(new Error('late'));
  await tick();
  assert.deepEqual(errors, []);
});

test('polling stops when the job leaves its running state and reports every record', async () => {
  const records = [{ state: 'running', done: 1 }, { state: 'running', done: 5 }, { state: 'done', done: 9 }];
  const seen = [];
  const waits = [];
  const last = await pollUntil(async () => records.shift(), (r) => r.state === 'running', {
    onRecord: (r) => seen.push(r.done), sleep: async (ms) => { waits.push(ms); }, first: 100, max: 120,
  });
  assert.equal(last.state, 'done');
  assert.deepEqual(seen, [1, 5, 9]);
  assert.deepEqual(waits, [100, 120]);
});

test('drain drops what is pending and waits for the request in flight', async () => {
  const timers = manualTimers();
  const gate = deferred();
  const sent = [];
  const results = [];
  const s = new LatestScheduler(async (a) => { sent.push(a); await gate.promise; return a; }, { timers, onResult: (r) => results.push(r) });
  s.request(1);
  timers.fire();
  s.request(2);
  let drained = false;
  const d = s.drain().then(() => { drained = true; });
  await tick();
  assert.equal(drained, false, 'the first request still runs');
  gate.resolve();
  await d;
  assert.equal(drained, true);
  timers.fire();
  await tick();
  assert.deepEqual(sent, [1], 'the pending request was dropped');
  assert.deepEqual(results, [], 'and the running one’s result too');
  assert.equal(s.idle, true);
  await s.drain();   // nothing in flight: at once
});

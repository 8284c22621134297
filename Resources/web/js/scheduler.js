// Runs the latest of a stream of requests without flooding the backend: changes are gathered for
// `delay` ms, at most one request is in flight, and whatever arrived meanwhile is sent once the
// running request has finished. A result that an older request produces after a newer one was
// asked for is dropped (`stale`), so the view never steps back.

export class LatestScheduler {
  constructor(run, { delay = 150, timers = globalThis, onResult = () => {}, onError = () => {} } = {}) {
    this.run = run;
    this.delay = delay;
    this.timers = timers;
    this.onResult = onResult;
    this.onError = onError;
    this.pending = undefined;   // the newest arguments not yet sent
    this.timer = null;
    this.inFlight = false;
    this.seq = 0;               // raised by every request for new work
    this.running = null;        // settles when the request in flight has finished
    this.sentCount = 0;
  }

  request(args) {
    this.seq++;
    this.pending = args;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = this.timers.setTimeout(() => { this.timer = null; this.pump(); }, this.delay);
  }

  // Forgets what was asked and not yet sent; a running request's result is dropped.
  cancel() {
    this.seq++;
    this.pending = undefined;
    if (this.timer !== null) { this.timers.clearTimeout(this.timer); this.timer = null; }
  }

  get idle() { return !this.inFlight && this.pending === undefined && this.timer === null; }

  // Drops whatever is still to be sent and resolves once no request is in flight, for work the
  // backend refuses while a request of ours still runs.
  async drain() {
    this.cancel();
    while (this.inFlight) await (this.running ?? Promise.resolve());
  }

  async pump() {
    if (this.inFlight || this.pending === undefined) return;
    const args = this.pending;
    const seq = this.seq;
    this.pending = undefined;
    this.inFlight = true;
    this.sentCount++;
    let done;
    this.running = new Promise((r) => { done = r; });
    try {
      const result = await this.run(args);
      if (seq === this.seq) this.onResult(result, args);
    } catch (e) {
      if (seq === this.seq) this.onError(e, args);
    } finally {
      this.inFlight = false;
      done();
      if (this.pending !== undefined && this.timer === null) this.pump();
    }
  }
}

// Polls a job record until it leaves its running states; `interval` grows from fast to calm.
export async function pollUntil(fetchRecord, isRunning, { onRecord = () => {}, sleep, first = 150, max = 800, cancelled = () => false } = {}) {
  const wait = sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  let interval = first;
  for (;;) {
    const record = await fetchRecord();
    onRecord(record);
    if (!isRunning(record) || cancelled()) return record;
    await wait(interval);
    interval = Math.min(max, Math.round(interval * 1.5));
  }
}

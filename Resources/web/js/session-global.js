// The page's saved-work interface, window.QLWorkbenchSession, as the native side sees it. A plain
// script, run while the page is parsed: the native side may ask for the interface as soon as the
// load has finished, before the page's modules have run. The workbench (app.js) attaches the real
// session once; until then `ready` is pending and nothing is held.
'use strict';
(() => {
  let session = null;
  let settle;
  const ready = new Promise((resolve) => { settle = resolve; });
  const attached = () => {
    if (!session) throw new Error('The workbench is still starting.');
    return session;
  };
  window.QLWorkbenchSession = Object.freeze({
    ready,
    acquire: async (options) => { await ready; return attached().acquire(options); },
    restore: async (model, options) => { await ready; return attached().restore(model, options); },
    isCurrent: (id, revision) => session !== null && session.isCurrent(id, revision) === true,
    release: (id) => attached().release(id),
    get locked() { return session !== null && session.locked; },
  });
  // Once: later calls change nothing. `ready` settles when the session's own readiness does.
  window.QLWorkbenchSessionAttach = (given) => {
    if (session || !given) return;
    session = given;
    Promise.resolve(given.ready).then(() => settle(), () => settle());
  };
})();

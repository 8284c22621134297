// The page's only road to the native side: the script message handler "ql", which answers each
// request with {status, body} where body is JSON text. Also the two one-way handlers "qlmenus"
// (command state) and "qlchrome" (title-band rectangles).

export class ApiError extends Error {
  constructor(status, data, path, kind = 'route') {
    super(typeof data?.error === 'string' ? data.error : `status ${status}`);
    this.name = 'ApiError';
    this.status = status;
    this.data = data;
    this.path = path;
    this.kind = kind;
  }
}

// Handlers found once are kept: a property added to WebKit's messageHandlers object by the web
// process does not survive that object's wrapper being collected and made anew.
const found = new Map();
function handler(name, win = globalThis) {
  if (win === globalThis && found.has(name)) return found.get(name);
  const h = win?.webkit?.messageHandlers?.[name] ?? null;
  if (h && win === globalThis) found.set(name, h);
  return h;
}

export function hasBridge(win = globalThis) {
  return !!handler('ql', win);
}

export function parseReply(reply, path) {
  if (!reply || typeof reply !== 'object' || !Number.isInteger(reply.status)) {
    throw new ApiError(0, { error: 'bad reply' }, path, 'bridge');
  }
  let data = {};
  if (typeof reply.body === 'string' && reply.body.length) {
    try { data = JSON.parse(reply.body); } catch { data = { error: 'unreadable reply' }; }
  } else if (reply.body && typeof reply.body === 'object') {
    data = reply.body;
  }
  if (reply.status < 200 || reply.status >= 300) throw new ApiError(reply.status, data, path);
  return data;
}

// Makes the request function over a poster (message → promise of the reply). Kept apart from the
// window so it can be exercised without WebKit.
export function makeClient(post) {
  return async function api(path, { method = 'GET', body } = {}) {
    const message = { path, method };
    if (body !== undefined) message.body = typeof body === 'string' ? body : JSON.stringify(body);
    let reply;
    try {
      reply = await post(message);
    } catch (e) {
      // "not allowed" and "bad message" refusals, or a handler that is missing.
      throw new ApiError(0, { error: String(e?.message ?? e) }, path, 'bridge');
    }
    return parseReply(reply, path);
  };
}

handler('ql');

export const api = makeClient((message) => {
  const h = handler('ql');
  if (!h) return Promise.reject(new Error('no bridge'));
  return h.postMessage(message);
});

export const get = (path) => api(path);
export const post = (path, body = {}) => api(path, { method: 'POST', body });

export function pushMenus(state) {
  try { handler('qlmenus')?.postMessage(state); } catch { /* the shell ignores what it can't take */ }
}

export function pushChrome(rects) {
  try { handler('qlchrome')?.postMessage({ rects }); } catch { /* as above */ }
}

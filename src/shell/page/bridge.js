// Page side of the shell bridge: bound calls to the back end, back-end
// events, file drop and window operations. Works in the web-view window
// (script message handler) and in the headless shell (HTTP on 127.0.0.1).

const listeners = new Map(); // event name -> Set of { cb, remaining }
let transport = null;
let operationsPromise = null;
let dropHandler = null;

// The bound operations once the list has loaded: bound.Name(...args) -> Promise.
export const bound = {};

function parseEnvelope(text) {
  let env;
  try {
    env = typeof text === 'string' ? JSON.parse(text) : text;
  } catch (e) {
    throw new Error('bad reply from the shell');
  }
  if (env && typeof env === 'object' && typeof env.error === 'string') throw new Error(env.error);
  return env ? env.result : undefined;
}

function webviewTransport(handler) {
  return {
    kind: 'window',
    async send(path, body) {
      let reply;
      try {
        reply = await handler.postMessage(JSON.stringify({ path, ...body }));
      } catch (e) {
        throw new Error(e && e.message ? e.message : String(e));
      }
      return parseEnvelope(reply);
    },
    listen() {
      // The window calls globalThis.__pelorvaneDispatch(name, dataJson).
    },
  };
}

// Whether the back end answers: false once the event stream or a call
// finds the headless shell gone (the client ended), true again when the
// stream is back.
let connected = true;
const connectionListeners = new Set();
function setConnected(up) {
  if (connected === up) return;
  connected = up;
  for (const cb of [...connectionListeners]) {
    try {
      cb(up);
    } catch (e) {
      console.error('connection listener failed', e);
    }
  }
}

const LOST_TEXT = '客户端连接已断开';
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 30000;

function httpTransport() {
  return {
    kind: 'headless',
    async send(path, body) {
      // While the client is gone, calls fail at once instead of knocking.
      if (!connected) throw new Error(LOST_TEXT);
      let res;
      try {
        res = await fetch('/__pv/' + path, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
          credentials: 'same-origin',
        });
      } catch (e) {
        setConnected(false);
        throw new Error(LOST_TEXT);
      }
      const text = await res.text();
      if (!res.ok) {
        let msg = `shell answered ${res.status}`;
        try {
          const env = JSON.parse(text);
          if (typeof env.error === 'string') msg = env.error;
        } catch (e) {}
        throw new Error(msg);
      }
      return parseEnvelope(text);
    },
    listen() {
      // The stream is opened again with growing pauses while the client is
      // gone, not at the browser's own pace.
      let delay = RECONNECT_FIRST_MS;
      const open = () => {
        const source = new EventSource('/__pv/events', { withCredentials: true });
        source.onmessage = (m) => {
          let ev;
          try {
            ev = JSON.parse(m.data);
          } catch (e) {
            return;
          }
          dispatch(ev.name, ev.data);
        };
        source.addEventListener('ready', () => {
          delay = RECONNECT_FIRST_MS;
          setConnected(true);
          notifyReady();
        });
        source.addEventListener('dialog', (m) => chooserEvent(m.data, true));
        source.addEventListener('dialog-closed', (m) => chooserEvent(m.data, false));
        source.onerror = () => {
          source.close();
          setConnected(false);
          setTimeout(open, delay);
          delay = Math.min(delay * 2, RECONNECT_MAX_MS);
        };
      };
      open();
      globalThis.addEventListener('message', (m) => {
        if (m.origin === globalThis.location.origin && m.data && Number.isInteger(m.data.pelorvaneChooserClosed)) {
          chooserEvent(JSON.stringify({ id: m.data.pelorvaneChooserClosed }), false);
        }
      });
    },
  };
}

// cb(up) whenever the back end goes away or comes back; returns the unsubscribe function.
export function OnConnectionChange(cb) {
  connectionListeners.add(cb);
  return () => connectionListeners.delete(cb);
}
export function Connected() {
  return connected;
}

// The headless shell's dialogs: its own chooser page over this page, one
// dialog at a time, oldest first.
const waitingDialogs = [];
let chooserFrame = null;

function chooserEvent(text, opened) {
  let id;
  try {
    id = JSON.parse(text).id;
  } catch (e) {
    return;
  }
  if (!Number.isInteger(id)) return;
  const at = waitingDialogs.indexOf(id);
  if (opened && at < 0) waitingDialogs.push(id);
  if (!opened && at >= 0) waitingDialogs.splice(at, 1);
  showChooser();
}

function showChooser() {
  const doc = globalThis.document;
  if (!doc || !doc.body) return;
  const next = waitingDialogs[0];
  if (chooserFrame && Number(chooserFrame.dataset.dialogId) === next) return;
  if (chooserFrame) {
    chooserFrame.remove();
    chooserFrame = null;
  }
  if (next === undefined) return;
  const f = doc.createElement('iframe');
  f.src = '/__pv/chooser.html?id=' + next;
  f.dataset.dialogId = String(next);
  f.setAttribute('data-pelorvane-chooser', '');
  f.title = '对话框';
  f.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:2147483647;background:transparent';
  doc.body.append(f);
  chooserFrame = f;
  f.focus();
}

function detect() {
  const handler = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.pelorvane;
  if (handler) return webviewTransport(handler);
  if (globalThis.location && /^https?:$/.test(globalThis.location.protocol)) return httpTransport();
  return null;
}

function dispatch(name, data) {
  const set = listeners.get(name);
  if (!set) return;
  for (const entry of [...set]) {
    if (entry.remaining > 0 && --entry.remaining === 0) set.delete(entry);
    try {
      entry.cb(data);
    } catch (e) {
      console.error(`event listener for ${name} failed`, e);
    }
  }
}

function runtime(op, args = []) {
  if (!transport) return Promise.reject(new Error('shell bridge not available'));
  return transport.send('runtime', { op, args });
}

// True when a shell answers this page.
export function available() {
  return transport !== null;
}

// 'window', 'headless' or '' without a shell.
export function shellKind() {
  return transport ? transport.kind : '';
}

// Calls a bound operation; rejects with the operation's error text.
export function call(name, ...args) {
  if (!transport) return Promise.reject(new Error('shell bridge not available'));
  return transport.send('call', { name, args });
}

// The names of every bound operation (loaded once).
export function operations() {
  if (!operationsPromise) {
    operationsPromise = runtime('operations').then(
      (names) => {
        for (const n of names) bound[n] = (...args) => call(n, ...args);
        return names;
      },
      (e) => {
        operationsPromise = null;
        throw e;
      },
    );
  }
  return operationsPromise;
}

// Subscribes to a back-end event; cb gets the event's data. Returns the unsubscribe function.
export function EventsOnMultiple(name, cb, times) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  const entry = { cb, remaining: times > 0 ? times : -1 };
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}
export function EventsOn(name, cb) {
  return EventsOnMultiple(name, cb, -1);
}
export function EventsOnce(name, cb) {
  return EventsOnMultiple(name, cb, 1);
}
export function EventsOff(name, ...more) {
  for (const n of [name, ...more]) listeners.delete(n);
}

// Files dropped on the window: cb(x, y, paths). With useDropTarget only drops
// on an element marked data-drop-target (or inside one) count.
export function OnFileDrop(cb, useDropTarget = true) {
  dropHandler = { cb, useDropTarget };
}
export function OnFileDropOff() {
  dropHandler = null;
}

export function ClipboardSetText(text) {
  return runtime('clipboardSetText', [String(text)]);
}
export function BrowserOpenURL(url) {
  return runtime('browserOpenURL', [String(url)]);
}
export function WindowMinimise() {
  return runtime('windowMinimise');
}
export function WindowUnminimise() {
  return runtime('windowUnminimise');
}
export function WindowShow() {
  return runtime('windowShow');
}
export function Quit() {
  return runtime('quit');
}
// { platform, arch, buildType }
export function Environment() {
  return runtime('environment');
}

let readyResolve;
const readyPromise = new Promise((r) => (readyResolve = r));
function notifyReady() {
  readyResolve();
}
// Resolves once the event stream is connected (at once in the window).
export function whenConnected() {
  return readyPromise;
}

function insideDropTarget(el) {
  for (let n = el; n; n = n.parentElement) {
    if (n.hasAttribute && n.hasAttribute('data-drop-target')) return true;
  }
  return false;
}

function installDocumentHooks() {
  const doc = globalThis.document;
  if (!doc) return;
  // Dropped files reach the page through the shell, never as a navigation.
  doc.addEventListener('dragover', (e) => e.preventDefault());
  doc.addEventListener('drop', (e) => e.preventDefault());
  // Frameless window: elements marked data-window-drag move the window,
  // except controls inside them.
  doc.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !transport || transport.kind !== 'window') return;
    const t = e.target;
    if (!t || !t.closest || !t.closest('[data-window-drag]')) return;
    if (t.closest('button, a, input, select, textarea, [data-no-drag]')) return;
    e.preventDefault();
    runtime('startDrag', [e.screenX, e.screenY, e.button + 1]).catch(() => {});
  });
}

function init() {
  transport = detect();
  globalThis.__pelorvaneDispatch = (name, dataJson) => {
    let data;
    try {
      data = dataJson === undefined ? null : JSON.parse(dataJson);
    } catch (e) {
      return;
    }
    dispatch(name, data);
  };
  globalThis.__pelorvaneFileDrop = (x, y, paths) => {
    if (!dropHandler) return;
    const doc = globalThis.document;
    const el = doc && doc.elementFromPoint ? doc.elementFromPoint(x, y) : null;
    if (dropHandler.useDropTarget && !insideDropTarget(el)) return;
    dropHandler.cb(x, y, paths);
  };
  installDocumentHooks();
  const api = {
    available, shellKind, call, operations, bound, EventsOn, EventsOnce, EventsOnMultiple, EventsOff,
    OnFileDrop, OnFileDropOff, ClipboardSetText, BrowserOpenURL, WindowMinimise, WindowUnminimise,
    WindowShow, Quit, Environment, whenConnected, OnConnectionChange, Connected,
  };
  globalThis.__pelorvaneBridge = api;
  if (!transport) return;
  transport.listen();
  if (transport.kind === 'window') notifyReady();
  const announce = () => {
    // The headless shell counts the page as loaded once its event stream is up.
    const ready = transport.kind === 'window' ? Promise.resolve() : readyPromise;
    ready.then(() => runtime('ready')).catch(() => {});
  };
  const doc = globalThis.document;
  if (doc && doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', announce, { once: true });
  else announce();
}

init();

export default globalThis.__pelorvaneBridge;

// The page's one door to the back end: bound calls, events, file drop and
// window operations, all through the desktop shell's bridge module. The shell
// serves that module at "/__pv/bridge.js"; until it has loaded (or in tests,
// until a fake is installed) every call rejects and runtime() is null.

let override = null;
let names = null; // Set of bound operation names once loaded
let namesPromise = null;

export const SHELL_BRIDGE_URL = '/__pv/bridge.js';

// Loads the shell's bridge module; resolves false when there is none.
export function loadShellBridge() {
  return import(/* @vite-ignore */ SHELL_BRIDGE_URL).then(
    () => true,
    () => false,
  );
}

// The shell's runtime, or null while it is not present.
export function runtime() {
  if (override) return override;
  const b = globalThis.__pelorvaneBridge;
  return b && typeof b.available === 'function' && b.available() ? b : null;
}

// Tests install a fake runtime with the same surface as the shell's bridge.
export function setRuntimeForTests(fake) {
  override = fake;
  names = null;
  namesPromise = null;
}

// Growing retry delay while the runtime or a binding is absent.
export function retryDelay(n) {
  return Math.min(200 + 200 * n, 2000);
}

// Loads the bound operation names once; null while the runtime is absent.
export function loadOperations() {
  const rt = runtime();
  if (!rt) return Promise.resolve(null);
  if (names) return Promise.resolve(names);
  if (!namesPromise) {
    namesPromise = Promise.resolve(rt.operations()).then(
      (list) => {
        names = new Set(Array.isArray(list) ? list : []);
        return names;
      },
      () => {
        namesPromise = null;
        return null;
      },
    );
  }
  return namesPromise;
}

// Whether the bound operation exists (false while not known yet).
export function hasMethod(name) {
  return names !== null && names.has(name);
}

function errorText(e) {
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Calls a bound operation; rejects with an Error carrying the back end's text.
export async function call(name, ...args) {
  const rt = runtime();
  if (!rt) throw new Error('shell bridge not available');
  try {
    return await rt.call(name, ...args);
  } catch (e) {
    throw new Error(errorText(e));
  }
}

// For operations that answer an error text: a non-empty text rejects.
export async function callChecked(name, ...args) {
  const r = await call(name, ...args);
  if (typeof r === 'string' && r.trim() !== '') throw new Error(r);
  return r;
}

// Resolves once the operation exists, retrying with growing delays while the
// runtime or the operation is absent; stop() (optional) ends the wait with null.
export function whenMethod(name, timers = globalThis, stopped = () => false) {
  return new Promise((resolve) => {
    let n = 0;
    const attempt = async () => {
      if (stopped()) return resolve(null);
      const ops = await loadOperations();
      if (ops && ops.has(name)) return resolve(true);
      timers.setTimeout(attempt, retryDelay(n++));
    };
    attempt();
  });
}

// Subscribes to a back-end event; returns the unsubscribe function.
export function on(event, cb) {
  const rt = runtime();
  if (!rt) return () => {};
  const off = rt.EventsOn(event, cb);
  return typeof off === 'function' ? off : () => {};
}

// cb(up) when the back end goes away (the client ended) or comes back;
// returns the unsubscribe function. A shell without the notice never calls it.
export function onConnection(cb) {
  const rt = runtime();
  if (!rt || typeof rt.OnConnectionChange !== 'function') return () => {};
  const off = rt.OnConnectionChange(cb);
  return typeof off === 'function' ? off : () => {};
}

export function onFileDrop(cb) {
  const rt = runtime();
  if (rt) rt.OnFileDrop((x, y, paths) => cb(paths), true);
}
export function offFileDrop() {
  const rt = runtime();
  if (rt) rt.OnFileDropOff();
}

function windowOp(op, ...args) {
  const rt = runtime();
  if (!rt || typeof rt[op] !== 'function') return Promise.reject(new Error('shell bridge not available'));
  return Promise.resolve(rt[op](...args));
}
export const clipboardSetText = (text) => windowOp('ClipboardSetText', text);

// Writes the clipboard through the shell, else the browser; true on success
// (an explicit refusal is a failure).
export async function writeClipboard(text) {
  try {
    if (runtime()) return (await clipboardSetText(text)) !== false;
    if (globalThis.navigator && navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (e) {
    return false;
  }
  return false;
}
export const openURL = (url) => windowOp('BrowserOpenURL', url);
// The headless shell opens no browser: it prints an address on its terminal.
export function isHeadlessShell() {
  const rt = runtime();
  return !!rt && typeof rt.shellKind === 'function' && rt.shellKind() === 'headless';
}
export const minimise = () => windowOp('WindowMinimise');
export const quit = () => windowOp('Quit');
// { platform, arch, ... } of the shell's environment query.
export const environment = () => windowOp('Environment');

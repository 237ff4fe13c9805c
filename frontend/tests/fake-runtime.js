// A scriptable stand-in for the shell's bridge: bound operations answer from
// handlers (a function, a value, or a thrown error), events can be emitted.
import { setRuntimeForTests } from '../src/bridge.js';

export function fakeRuntime(handlers = {}) {
  const listeners = new Map();
  const calls = [];
  const rt = {
    handlers,
    calls,
    dropHandler: null,
    available: () => true,
    operations: async () => Object.keys(rt.handlers),
    async call(name, ...args) {
      calls.push([name, ...args]);
      if (!(name in rt.handlers)) throw new Error('unknown operation: ' + name);
      const h = rt.handlers[name];
      return typeof h === 'function' ? h(...args) : h;
    },
    EventsOn(name, cb) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(cb);
      return () => listeners.get(name).delete(cb);
    },
    emit(name, data) {
      for (const cb of listeners.get(name) || []) cb(data);
    },
    listenerCount: (name) => (listeners.get(name) ? listeners.get(name).size : 0),
    OnFileDrop(cb) {
      rt.dropHandler = cb;
    },
    OnFileDropOff() {
      rt.dropHandler = null;
    },
    connectionListeners: new Set(),
    OnConnectionChange(cb) {
      rt.connectionListeners.add(cb);
      return () => rt.connectionListeners.delete(cb);
    },
    setConnected(up) {
      for (const cb of [...rt.connectionListeners]) cb(up);
    },
    Environment: async () => ({ platform: 'linux', arch: 'amd64' }),
    ClipboardSetText: async () => null,
    BrowserOpenURL: async () => null,
    WindowMinimise: async () => null,
    Quit: async () => null,
    callsOf: (name) => calls.filter((c) => c[0] === name),
  };
  setRuntimeForTests(rt);
  return rt;
}

// A promise with its resolve/reject outside, to hold an answer back.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

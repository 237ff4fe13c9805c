import { beforeEach, describe, expect, test, vi } from 'vitest';
import { nextTick } from 'vue';
import { applyCapabilities, capabilities, capabilityDefaults, loadCapabilities, resetCapabilitiesForTests } from '../src/stores/capabilities.js';
import { setAuthState, refreshAuth, authState, resetLoginForTests } from '../src/stores/login.js';
import { acceptProbeStatus, createProbeWatcher, probeSecondsLeft } from '../src/stores/probe.js';
import { createAppState } from '../src/stores/state.js';
import { createUnfinishedWatcher, normalizeUnfinished } from '../src/stores/unfinished.js';
import { applyTheme, readThemeSetting, saveTheme, THEME_KEY, watchSystemTheme } from '../src/theme.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

const entry = (o) => ({ contentKey: 'k', fileName: 'a.bin', direction: 'download', fileSize: 1000, bytesDone: 500, updatedAt: 10, ...o });

describe('unfinished transfers', () => {
  test('normalising keeps the newer of one content key, drops bad entries and caps the percent', () => {
    const out = normalizeUnfinished([
      entry({ contentKey: 'a', updatedAt: 5, bytesDone: 100 }),
      entry({ contentKey: 'a', updatedAt: 9, bytesDone: 200 }),
      entry({ contentKey: 'a', updatedAt: 7, bytesDone: 300 }),
      entry({ contentKey: 'over', bytesDone: 1001 }),
      entry({ contentKey: 'full', bytesDone: 1000 }),
      entry({ contentKey: '' }),
      entry({ contentKey: 'zero', fileSize: 0, bytesDone: 0 }),
      entry({ contentKey: 'frac', bytesDone: 1.5 }),
      entry({ contentKey: 'neg', updatedAt: -1 }),
      null,
    ]);
    expect(out.map((e) => [e.contentKey, e.bytesDone, e.progressPct])).toEqual([
      ['a', 200, 20],
      ['full', 1000, 99.9],
    ]);
  });

  test('the dialog opens at start only when no room is joined and no task is active', async () => {
    for (const [joined, task, shown] of [[false, null, true], [true, null, false], [false, { id: 't' }, false]]) {
      fakeRuntime({ GetUnfinishedTransfers: [entry()] });
      const state = createAppState();
      state.joined = joined;
      state.activeTask = task;
      await createUnfinishedWatcher(state).refresh({ showWhenIdle: true });
      expect(state.unfinishedTasks).toHaveLength(1);
      expect(state.showUnfinished).toBe(shown);
    }
  });

  test('an answer is dropped when the room or task changed meanwhile, and the run repeats', async () => {
    const answers = [deferred(), deferred()];
    let n = 0;
    const rt = fakeRuntime({ GetUnfinishedTransfers: () => answers[n++].promise });
    const state = createAppState();
    const w = createUnfinishedWatcher(state);
    const done = w.refresh();
    await flush();
    state.groupKey = 'room2';
    answers[0].resolve([entry({ contentKey: 'old' })]);
    await flush();
    expect(state.unfinishedTasks).toEqual([]);
    answers[1].resolve([entry({ contentKey: 'new' })]);
    await done;
    expect(rt.callsOf('GetUnfinishedTransfers')).toHaveLength(2);
    expect(state.unfinishedTasks.map((e) => e.contentKey)).toEqual(['new']);
  });

  test('refreshes never overlap: one asked meanwhile makes the running one run once more', async () => {
    const gate = deferred();
    let calls = 0;
    fakeRuntime({ GetUnfinishedTransfers: () => (++calls === 1 ? gate.promise : [entry()]) });
    const state = createAppState();
    const w = createUnfinishedWatcher(state);
    const first = w.refresh();
    w.refresh();
    w.refresh();
    gate.resolve([]);
    await first;
    expect(calls).toBe(2);
    expect(state.unfinishedTasks).toHaveLength(1);
  });

  test('a failure or a non-list answer changes nothing; forgetting closes the emptied dialog', async () => {
    const rt = fakeRuntime({ GetUnfinishedTransfers: { not: 'a list' } });
    const state = createAppState();
    state.unfinishedTasks = [entry()];
    state.showUnfinished = true;
    const w = createUnfinishedWatcher(state);
    await w.refresh();
    rt.handlers.GetUnfinishedTransfers = () => {
      throw new Error('down');
    };
    await w.refresh();
    expect(state.unfinishedTasks).toHaveLength(1);
    w.forget('k');
    expect(state.unfinishedTasks).toEqual([]);
    expect(state.showUnfinished).toBe(false);
  });

  test('an answer still out when a key is forgotten is dropped', async () => {
    const gate = deferred();
    let calls = 0;
    fakeRuntime({ GetUnfinishedTransfers: () => (++calls === 1 ? gate.promise : []) });
    const state = createAppState();
    state.unfinishedTasks = [entry(), entry({ contentKey: 'b' })];
    const w = createUnfinishedWatcher(state);
    const run = w.refresh();
    await flush();
    w.forget('k');
    gate.resolve([entry(), entry({ contentKey: 'b' })]);
    await run;
    expect(calls).toBe(2);
    expect(state.unfinishedTasks).toEqual([]);
  });

  test('a running download refreshes every second', async () => {
    vi.useFakeTimers();
    try {
      const rt = fakeRuntime({ GetUnfinishedTransfers: [] });
      const state = createAppState();
      const w = createUnfinishedWatcher(state);
      w.start();
      state.activeTask = { id: 't', direction: 'download', status: 'transferring' };
      await nextTick();
      await vi.advanceTimersByTimeAsync(3000);
      const count = rt.callsOf('GetUnfinishedTransfers').length;
      expect(count).toBeGreaterThanOrEqual(3);
      state.activeTask = { id: 't', direction: 'download', status: 'completed' };
      await nextTick();
      await vi.advanceTimersByTimeAsync(5000);
      const afterWindow = rt.callsOf('GetUnfinishedTransfers').length;
      await vi.advanceTimersByTimeAsync(3000);
      expect(rt.callsOf('GetUnfinishedTransfers').length).toBe(afterWindow);
      w.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('login view', () => {
  beforeEach(() => resetLoginForTests());

  test('concurrent loads share one call; an answer overtaken by an event is dropped', async () => {
    const gate = deferred();
    const rt = fakeRuntime({ GetMembershipInfo: () => gate.promise });
    const a = refreshAuth();
    const b = refreshAuth();
    setAuthState({ loggedIn: true, status: 'verified', nickname: '小王', masked: 'pk_***9' });
    gate.resolve({ loggedIn: false, status: 'signed_out' });
    await Promise.all([a, b]);
    expect(rt.callsOf('GetMembershipInfo')).toHaveLength(1);
    expect(authState).toMatchObject({ loggedIn: true, status: 'verified', nickname: '小王', loaded: true });
  });

  test.each([
    [{ loggedIn: true, status: 'verified' }, true, 'verified'],
    [{ loggedIn: true, status: 'checking' }, false, 'checking'],
    [{ loggedIn: true, status: 'weird' }, false, 'signed_out'],
  ])('%o reads loggedIn %s, status %s', async (info, loggedIn, status) => {
    fakeRuntime({ GetMembershipInfo: info });
    await refreshAuth();
    expect(authState.loggedIn).toBe(loggedIn);
    expect(authState.status).toBe(status);
  });

  test('a failed load reads offline', async () => {
    fakeRuntime({});
    await refreshAuth();
    expect(authState).toMatchObject({ status: 'offline', loggedIn: false, loaded: true });
  });
});

describe('desktop capabilities', () => {
  beforeEach(() => resetCapabilitiesForTests());

  test('a Mac platform turns every flag off; others on', () => {
    expect(capabilityDefaults('darwin')).toMatchObject({ folderSync: false, automaticUpdate: false, browserLogin: false });
    expect(capabilityDefaults('linux')).toMatchObject({ folderSync: true, backgroundService: true });
  });

  test('fields of the wrong type keep the platform default', () => {
    const view = {};
    expect(applyCapabilities(view, { platform: 'darwin', folderSync: 'yes', externalPlugins: true })).toBe(true);
    expect(view).toMatchObject({ platform: 'darwin', folderSync: false, externalPlugins: true });
    expect(applyCapabilities(view, { folderSync: true })).toBe(false);
  });

  test('without a platform in the answer the shell environment is used, and the view is final', async () => {
    const rt = fakeRuntime({ GetDesktopCapabilities: { platform: '' } });
    rt.Environment = async () => ({ platform: 'darwin', arch: 'arm64' });
    await loadCapabilities();
    expect(capabilities).toMatchObject({ platform: 'darwin', architecture: 'arm64', folderSync: false });
    await loadCapabilities();
    expect(rt.callsOf('GetDesktopCapabilities')).toHaveLength(1);
  });

  test('with no platform anywhere the values stay and a later load asks again', async () => {
    const rt = fakeRuntime({ GetDesktopCapabilities: () => { throw new Error('x'); } });
    rt.Environment = async () => ({});
    await loadCapabilities();
    expect(capabilities.folderSync).toBe(true);
    rt.handlers.GetDesktopCapabilities = { platform: 'linux', folderSync: false };
    await loadCapabilities();
    expect(capabilities.folderSync).toBe(false);
  });
});

describe('start-up probe', () => {
  const s = (status, startedAtUnixMs, deadlineUnixMs = startedAtUnixMs + 90000) => ({ status, startedAtUnixMs, deadlineUnixMs });

  test.each([
    ['first valid status', null, s('probing', 100), true],
    ['unknown status', null, s('not_started', 100), false],
    ['deadline not finite', null, { status: 'probing', startedAtUnixMs: 1, deadlineUnixMs: NaN }, false],
    ['older probe', s('probing', 200), s('completed', 100), false],
    ['probing after final, same probe', s('completed', 100), s('probing', 100), false],
    ['final after probing', s('probing', 100), s('timeout', 100), true],
    ['newer probe after final', s('completed', 100), s('probing', 300), true],
  ])('%s', (_, cur, next, ok) => {
    expect(acceptProbeStatus(cur, next)).toBe(ok);
  });

  test('the countdown rounds up and stays within 0..90 seconds', () => {
    expect(probeSecondsLeft(10_001, 0)).toBe(11);
    expect(probeSecondsLeft(500_000, 0)).toBe(90);
    expect(probeSecondsLeft(0, 5000)).toBe(0);
  });

  test('the watcher retries a failing call after 500 ms and shows the line while probing', async () => {
    vi.useFakeTimers();
    try {
      let now = 1_000_000;
      let fail = true;
      const rt = fakeRuntime({
        GetStartupNetworkProbeStatus: () => {
          if (fail) throw new Error('not yet');
          return s('probing', now, now + 30_000);
        },
      });
      const w = createProbeWatcher(globalThis, () => now);
      w.start();
      await vi.advanceTimersByTimeAsync(10);
      expect(w.line()).toBe('');
      fail = false;
      await vi.advanceTimersByTimeAsync(500);
      expect(w.line()).toBe('网络探测中 · 最多剩余 30 秒');
      now += 10_500;
      await vi.advanceTimersByTimeAsync(1000);
      expect(w.line()).toBe('网络探测中 · 最多剩余 20 秒');
      rt.emit('startup_network_probe', s('completed', w.view.status.startedAtUnixMs));
      expect(w.line()).toBe('');
      w.stop();
      expect(rt.listenerCount('startup_network_probe')).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('theme', () => {
  const storage = (v) => ({ getItem: () => v, setItem: vi.fn() });

  test.each([['dark', 'dark'], ['system', 'system'], ['light', 'light'], ['blue', 'light'], [null, 'light']])(
    'stored %s reads %s',
    (v, want) => expect(readThemeSetting(storage(v))).toBe(want),
  );

  test('an unreadable or unwritable store gives the light theme without failing', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    expect(readThemeSetting(broken)).toBe('light');
    expect(() => saveTheme('dark', broken)).not.toThrow();
  });

  test('"system" follows a later change of the system scheme; "dark" does not', () => {
    let dark = false;
    const listeners = [];
    const mq = { get matches() { return dark; }, addEventListener: (_, f) => listeners.push(f), removeEventListener: () => {} };
    const win = { matchMedia: () => mq };
    const orig = globalThis.matchMedia;
    globalThis.matchMedia = win.matchMedia;
    try {
      const stop = watchSystemTheme(win);
      localStorage.setItem(THEME_KEY, 'system');
      applyTheme();
      expect(document.documentElement.dataset.theme).toBe('light');
      dark = true;
      listeners.forEach((f) => f());
      expect(document.documentElement.dataset.theme).toBe('dark');
      saveTheme('dark');
      dark = false;
      listeners.forEach((f) => f());
      expect(document.documentElement.dataset.theme).toBe('dark');
      stop();
    } finally {
      globalThis.matchMedia = orig;
      localStorage.clear();
    }
  });
});

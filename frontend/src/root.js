// What the root component does at start and stop: the shared state and its
// actions, event binding with retries, the first loads and the timers.
import { ref } from 'vue';
import * as bridge from './bridge.js';
import { loadCapabilities } from './stores/capabilities.js';
import { eventHandlers, subscribeAll } from './stores/events.js';
import { createProbeWatcher } from './stores/probe.js';
import { createRoomActions } from './stores/room.js';
import { createConnectionRecord } from './stores/connection.js';
import { createAppState, mergeRelayContribution } from './stores/state.js';
import { createTaskStore } from './stores/tasks.js';
import { createTaskDisplay } from './stores/taskview.js';
import { createUnfinishedWatcher } from './stores/unfinished.js';
import { confirm, showToast } from './toast.js';

function trackTimers(timers) {
  const timeouts = new Set();
  const intervals = new Set();
  return {
    setTimeout(fn, ms) {
      const id = timers.setTimeout(() => {
        timeouts.delete(id);
        fn();
      }, ms);
      timeouts.add(id);
      return id;
    },
    clearTimeout(id) {
      timeouts.delete(id);
      timers.clearTimeout(id);
    },
    setInterval(fn, ms) {
      const id = timers.setInterval(fn, ms);
      intervals.add(id);
      return id;
    },
    clearInterval(id) {
      intervals.delete(id);
      timers.clearInterval(id);
    },
    clearAll() {
      for (const id of timeouts) timers.clearTimeout(id);
      for (const id of intervals) timers.clearInterval(id);
      timeouts.clear();
      intervals.clear();
    },
  };
}

const pathSeq = (t) => (t && t.transportPath ? t.transportPath.sequence : undefined);
const ratesSeq = (t) => (t && t.onlineTransportRates ? t.onlineTransportRates.sequence : undefined);

const reloadPage = () => globalThis.location && globalThis.location.reload();

export function createRoot({ timers = globalThis, clock = () => Date.now(), reload = reloadPage } = {}) {
  const tt = trackTimers(timers);
  const state = createAppState();
  const unfinished = createUnfinishedWatcher(state, tt);
  const tasks = createTaskStore(state, { showToast, clock });
  const room = createRoomActions(state, { showToast });
  const connection = createConnectionRecord(state, { tasks, timers: tt, clock });
  const probe = createProbeWatcher(tt, clock);
  const now = ref(clock());
  const display = createTaskDisplay({
    state,
    now: () => now.value,
    lastDataAt: tasks.lastDataAt,
    record: () => connection.view.current,
    probe: () => probe.view,
  });
  const changes = { deviceProfile: 0 };
  const cleanups = [];
  let stopped = false;

  const context = {
    state,
    ...room,
    terminateTask: tasks.terminateTask,
    terminatingTaskId: tasks.terminatingTaskId,
    dismissTransferTask: tasks.dismissTransferTask,
    dismissingTaskKeys: tasks.dismissingTaskKeys,
    ...display,
    openConnectionDiagnostics: connection.open,
    connection,
    forgetUnfinished: unfinished.forget,
    refreshUnfinished: unfinished.refresh,
    probe,
    now,
    showToast,
    confirm,
  };

  // Runs attempt() until it returns true, with growing delays between tries.
  function retry(attempt) {
    let n = 0;
    const go = async () => {
      if (stopped) return;
      if (await attempt()) return;
      if (!stopped) tt.setTimeout(go, bridge.retryDelay(n++));
    };
    go();
  }

  async function fetchDeviceProfile() {
    const before = changes.deviceProfile;
    try {
      const p = await bridge.call('GetDeviceProfile');
      if (changes.deviceProfile === before) state.deviceProfile = p;
    } catch (e) {
      // the profile arrives with its event later
    }
  }

  async function fetchSnapshot() {
    const sig = () => {
      const t = state.activeTask;
      return JSON.stringify([t ? t.id : null, pathSeq(t), ratesSeq(t), state.locallyRemovedTaskIds || []]);
    };
    const before = sig();
    try {
      const t = await bridge.call('GetTransferSnapshot');
      if (sig() === before && t && typeof t === 'object') tasks.merge(t);
    } catch (e) {
      // nothing to show
    }
  }

  function bindEvents() {
    retry(() => {
      if (!bridge.runtime()) return false;
      if (globalThis.__pelorvaneEventsBound) return true;
      globalThis.__pelorvaneEventsBound = true;
      loadCapabilities();
      const off = subscribeAll(eventHandlers({ state, tasks, connection, showToast, changes }), (paths) =>
        room.addDroppedFiles(paths),
      );
      // A page whose client ended says so and stops asking it; when the
      // client answers again the page starts afresh, as events were missed.
      const offConnection = bridge.onConnection((up) => {
        if (!up) {
          state.backendLost = true;
          return;
        }
        if (!state.backendLost) return;
        state.backendLost = false;
        reload();
      });
      cleanups.push(() => {
        off();
        offConnection();
        globalThis.__pelorvaneEventsBound = false;
      });
      fetchDeviceProfile();
      fetchSnapshot();
      return true;
    });
  }

  // Calls name once it exists (retrying while it is absent).
  function whenPresent(name, then) {
    retry(async () => {
      const ops = await bridge.loadOperations();
      if (!ops || !ops.has(name)) return false;
      then();
      return true;
    });
  }

  function start() {
    loadCapabilities();
    bindEvents();
    whenPresent('GetAppVersion', () =>
      bridge.call('GetAppVersion').then(
        (v) => typeof v === 'string' && (state.version = v),
        () => {},
      ),
    );
    whenPresent('GetRelayContributionSettings', () =>
      bridge.call('GetRelayContributionSettings').then(
        (s) => mergeRelayContribution(state, s),
        (e) => console.warn('load relay contribution settings failed:', e.message),
      ),
    );
    whenPresent('GetUnfinishedTransfers', () => unfinished.refresh({ showWhenIdle: true }));
  }

  function mounted() {
    probe.start();
    unfinished.start();
    tt.setTimeout(async () => {
      try {
        const list = await bridge.call('GetNotices');
        if (Array.isArray(list) && list.length > 0) state.notices = list;
      } catch (e) {
        console.warn('notices not loaded:', e.message);
      }
    }, 3000);
    tt.setInterval(() => (now.value = clock()), 500);
    tt.setInterval(() => {
      if (state.offers.some((o) => o && o.status === 'preparing')) {
        state.preparingDots = state.preparingDots >= 3 ? 1 : state.preparingDots + 1;
      }
    }, 500);
  }

  function unmount() {
    stopped = true;
    probe.stop();
    unfinished.stop();
    connection.stop();
    tt.clearAll();
    while (cleanups.length) cleanups.pop()();
  }

  return { state, context, tasks, connection, unfinished, probe, start, mounted, unmount };
}

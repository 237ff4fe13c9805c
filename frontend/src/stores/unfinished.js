// Unfinished transfers: normalising the back end's list and the watcher that
// keeps state.unfinishedTasks current without overlapping or stale answers.
import { watch } from 'vue';
import * as bridge from '../bridge.js';

const whole = (v) => typeof v === 'number' && Number.isInteger(v);

export function normalizeUnfinished(list) {
  const byKey = new Map();
  for (const e of list) {
    if (!e || typeof e !== 'object') continue;
    const { contentKey, fileSize, bytesDone, updatedAt } = e;
    if (typeof contentKey !== 'string' || contentKey === '') continue;
    if (!whole(fileSize) || fileSize <= 0) continue;
    if (!whole(bytesDone) || bytesDone < 0 || bytesDone > fileSize) continue;
    if (!whole(updatedAt) || updatedAt < 0) continue;
    const kept = byKey.get(contentKey);
    if (kept && kept.updatedAt >= updatedAt) continue;
    byKey.set(contentKey, { ...e, progressPct: Math.min((bytesDone / fileSize) * 100, 99.9) });
  }
  return [...byKey.values()];
}

const isDownload = (t) => !!t && t.direction === 'download';
const ENDED = ['completed', 'failed', 'terminated', 'terminated_by_peer'];
export const taskEnded = (t) => !!t && ENDED.includes(t.status);

export function createUnfinishedWatcher(state, timers = globalThis) {
  let running = false;
  let again = false;
  let againShow = false;
  let epoch = 0; // raised when a forget makes running answers stale
  let windowUntil = 0;
  let tick = null;
  let stopWatch = null;

  const keyOf = () => {
    const t = state.activeTask;
    return JSON.stringify([state.groupKey, t ? t.id : '', t ? t.direction : '']);
  };

  async function run(showWhenIdle) {
    for (;;) {
      const key = keyOf();
      const ep = epoch;
      let list;
      try {
        list = await bridge.call('GetUnfinishedTransfers');
      } catch (e) {
        list = undefined;
      }
      const stale = key !== keyOf() || ep !== epoch;
      if (!stale && Array.isArray(list)) {
        state.unfinishedTasks = normalizeUnfinished(list);
        if (state.unfinishedTasks.length === 0) state.showUnfinished = false;
        else if (showWhenIdle && !state.joined && !state.activeTask) state.showUnfinished = true;
      }
      if (!stale && !again) return;
      if (again) {
        showWhenIdle = showWhenIdle || againShow;
        again = false;
        againShow = false;
      }
    }
  }

  // Asks for the list; a request while one runs makes it run once more.
  async function refresh({ showWhenIdle = false } = {}) {
    if (running) {
      again = true;
      againShow = againShow || showWhenIdle;
      return;
    }
    running = true;
    try {
      await run(showWhenIdle);
    } finally {
      running = false;
    }
  }

  function forget(contentKey) {
    epoch++;
    state.unfinishedTasks = state.unfinishedTasks.filter((e) => e.contentKey !== contentKey);
    if (state.unfinishedTasks.length === 0) state.showUnfinished = false;
  }

  function start() {
    let lastTask = state.activeTask;
    stopWatch = watch(
      () => {
        const t = state.activeTask;
        return JSON.stringify([state.groupKey, state.joined, t ? t.id : '', t ? t.direction : '', t ? t.status : '']);
      },
      () => {
        const oldTask = lastTask;
        const newTask = state.activeTask;
        lastTask = newTask;
        if (isDownload(oldTask)) windowUntil = Date.now() + 5000;
        if (state.joined || isDownload(oldTask) || isDownload(newTask)) refresh();
      },
    );
    tick = timers.setInterval(() => {
      const t = state.activeTask;
      if ((isDownload(t) && !taskEnded(t)) || Date.now() < windowUntil) refresh();
    }, 1000);
  }

  function stop() {
    if (stopWatch) stopWatch();
    if (tick !== null) timers.clearInterval(tick);
    stopWatch = null;
    tick = null;
  }

  return { refresh, forget, start, stop };
}

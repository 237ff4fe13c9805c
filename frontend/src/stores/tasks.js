// The shown transfer task and its history: how task, path, rate, removal and
// progress events are merged so that stale or out-of-order records are dropped.
import { reactive, ref } from 'vue';
import * as bridge from '../bridge.js';

const whole = (v) => typeof v === 'number' && Number.isInteger(v);
const ENDED = ['completed', 'failed', 'terminated', 'terminated_by_peer'];
export const isEnded = (t) => !!t && ENDED.includes(t.status);
export const isTerminated = (t) => !!t && (t.status === 'terminated' || t.status === 'terminated_by_peer');
export const generationOf = (t) => (t && t.transportPath && whole(t.transportPath.generation) ? t.transportPath.generation : 0);
export const recordKey = (t) => t.id + ':' + generationOf(t);
const pathSeq = (t) => (t && t.transportPath && whole(t.transportPath.sequence) ? t.transportPath.sequence : 0);
const ratesSeq = (t) =>
  t && t.onlineTransportRates && whole(t.onlineTransportRates.sequence) ? t.onlineTransportRates.sequence : 0;

// a carries a newer path than b: both generation and sequence grew.
export function newerPath(a, b) {
  const ga = a && a.transportPath ? a.transportPath.generation : undefined;
  const sa = a && a.transportPath ? a.transportPath.sequence : undefined;
  return whole(ga) && ga > generationOf(b) && whole(sa) && sa > pathSeq(b);
}

// The path as shown for a task: another task's path is dropped; an ended
// task shows its final phase.
export function pathFor(task, path) {
  if (!path || typeof path !== 'object' || path.taskId !== task.id) return null;
  if (!isEnded(task)) return path;
  const phase = task.status === 'completed' ? 'completed' : task.status === 'failed' ? 'failed' : 'closed';
  return { ...path, phase };
}

const SLOW_BYTES_PER_SECOND = 512000;

export function speedText(bytesPerSecond) {
  if (bytesPerSecond > 1024 * 1024) return (bytesPerSecond / (1024 * 1024)).toFixed(1) + ' MB/s';
  return (bytesPerSecond / 1024).toFixed(1) + ' KB/s';
}

export function createTaskStore(state, { showToast = () => {}, clock = () => Date.now() } = {}) {
  const terminatingTaskId = ref('');
  const dismissingTaskKeys = ref([]);
  // lastDataAt is read by the card (a task without new data is stalled).
  const est = reactive({ startValue: 0, startAt: 0, last: 0, lastComputeAt: 0, lastDataAt: 0, slow: 0 });

  const removedIds = () => state.locallyRemovedTaskIds || [];
  const removed = (id) => removedIds().includes(id);

  function restartEstimator() {
    est.startValue = est.last = state.progress;
    est.startAt = est.lastComputeAt = clock();
    est.lastDataAt = 0;
    est.slow = 0;
  }

  function keepHistory(t) {
    if (!t || !t.id || !isTerminated(t) || removed(t.id)) return;
    const key = recordKey(t);
    if (state.terminatedTasks.some((h) => recordKey(h) === key)) return;
    state.terminatedTasks.push({ ...t, dismissed: false });
  }

  function merge(t) {
    if (t && removed(t.id)) return;
    const shown = state.activeTask;
    keepHistory(shown);
    if (t) {
      const entries = state.terminatedTasks.filter((h) => h.id === t.id);
      if (entries.length && !newerPath(t, entries[entries.length - 1])) return;
    }
    const same = !!(shown && t && shown.id === t.id);
    const restart = same && isEnded(shown) && !isEnded(t) && newerPath(t, shown);
    if (same) {
      const gs = generationOf(shown);
      const gt = generationOf(t);
      if (gs > 0 && gt > 0 && gt < gs) return;
      if (isEnded(shown) && t.status !== shown.status && !restart) return;
    }
    const reset = !shown || !t || !same || !!t.networkProbeWaiting || restart;
    if (reset) {
      state.progress = t && typeof t.progress === 'number' ? t.progress : 0;
      state.speed = '0 KB/s';
      state.slowWarning = '';
    }
    if (!t) {
      state.activeTask = null;
      restartEstimator();
      return;
    }
    const next = { ...t };
    const shownPath = same && !restart ? shown.transportPath : null;
    const keptPath = shownPath && pathSeq(shown) > pathSeq(t) ? shownPath : t.transportPath;
    next.transportPath = pathFor(t, keptPath);
    const valid = (r) => r && r.taskId === t.id && r.direction === t.direction && whole(r.sequence) && r.sequence > 0;
    const shownRates = same && valid(shown.onlineTransportRates) ? shown.onlineTransportRates : null;
    const ownRates = valid(t.onlineTransportRates) ? t.onlineTransportRates : null;
    let rates = shownRates && (!ownRates || shownRates.sequence > ownRates.sequence) ? shownRates : ownRates;
    if (restart && rates && rates === shownRates) {
      rates = { taskId: rates.taskId, direction: rates.direction, sequence: rates.sequence, closed: true };
    }
    next.onlineTransportRates = rates;
    state.activeTask = next;
    keepHistory(next);
    const ratesClosed = !!(rates && rates.closed && rates.sequence !== (shownRates ? shownRates.sequence : undefined));
    if (ratesClosed) {
      state.speed = '--';
      state.slowWarning = '';
    }
    if (t.status === 'completed') state.progress = 100;
    else if (typeof t.progress === 'number' && t.progress > state.progress) {
      // Progress the record brings (bytes taken over from a checkpoint) did
      // not move through the speed window: its start moves along.
      const taken = t.progress - Math.max(state.progress, est.last);
      if (taken > 0) {
        est.startValue += taken;
        est.last = t.progress;
      }
      state.progress = t.progress;
    }
    if (reset || ratesClosed) restartEstimator();
  }

  function localRemoval(id) {
    if (!state.locallyRemovedTaskIds) state.locallyRemovedTaskIds = [];
    if (!state.locallyRemovedTaskIds.includes(id)) state.locallyRemovedTaskIds.push(id);
    if (state.activeTask && state.activeTask.id === id) merge(null);
    state.terminatedTasks = state.terminatedTasks.filter((h) => h.id !== id);
  }

  function onRemoved(ev) {
    if (!ev || ev.reason !== 'local_termination') return;
    if (typeof ev.taskId !== 'string' || ev.taskId === '' || !whole(ev.sequence) || ev.sequence <= 0) return;
    localRemoval(ev.taskId);
  }

  function onRetained(t) {
    if (t && t.status === 'terminated_by_peer') keepHistory(t);
  }

  function onPath(p) {
    const shown = state.activeTask;
    if (!shown || !p || p.taskId !== shown.id) return;
    if (!whole(p.sequence) || p.sequence <= 0 || p.sequence <= pathSeq(shown)) return;
    if (whole(p.generation) && p.generation > 0 && p.generation < generationOf(shown)) return;
    if (isEnded(shown) && !['completed', 'failed', 'closed'].includes(p.phase)) return;
    state.activeTask = { ...shown, transportPath: pathFor(shown, p) };
  }

  function onRates(r) {
    const shown = state.activeTask;
    if (!shown || isEnded(shown) || !r || r.taskId !== shown.id || r.direction !== shown.direction) return;
    if (!whole(r.sequence) || r.sequence <= 0 || r.sequence <= ratesSeq(shown)) return;
    state.activeTask = { ...shown, onlineTransportRates: r };
    if (r.closed) {
      state.speed = '--';
      state.slowWarning = '';
      restartEstimator();
    }
  }

  const peerSideWarning = (w) => w.includes('接收端') || w.includes('发送方');

  function slowCheck(bytesPerSecond) {
    if (bytesPerSecond < SLOW_BYTES_PER_SECOND) {
      est.slow++;
      if (est.slow >= 6 && !peerSideWarning(state.slowWarning)) {
        const transport = String((state.activeTask && state.activeTask.transport) || '').toLowerCase();
        const viaRelay = transport.includes('relay') || transport.includes('tunnel');
        state.slowWarning = viaRelay ? '⚠️ 双方网络较慢' : '⚠️ 网络较慢';
      }
    } else {
      est.slow = 0;
      if (!peerSideWarning(state.slowWarning)) state.slowWarning = '';
    }
  }

  // A progress percentage: from "transfer_progress" events, or from the
  // connection record (fromRecord, with the time of its last progress; 0
  // when none was seen).
  function onProgress(value, { fromRecord = false, at: given } = {}) {
    const shown = state.activeTask;
    if (!shown || isEnded(shown) || typeof value !== 'number' || !(value >= 0 && value <= 100)) return;
    const now = clock();
    const at = typeof given === 'number' && given > 0 ? given : undefined;
    if (value === est.last) return;
    if (value < est.last) {
      if (!fromRecord) return;
      state.progress = value;
      state.speed = '--';
      restartEstimator();
      return;
    }
    state.progress = value;
    est.last = value;
    if (fromRecord && at === undefined) {
      // No progress time: nothing moved yet in this record, its bytes were
      // taken over (a checkpoint). The window starts at them.
      est.startValue = value;
      est.startAt = est.lastComputeAt = now;
      return;
    }
    est.lastDataAt = fromRecord ? Math.min(at, now) : now;
    if (fromRecord && at <= est.startAt) {
      // Observed before the window began (it crossed the events): the window
      // restarts at it and the speed shown stays.
      est.startValue = value;
      est.startAt = at;
      return;
    }
    const windowMs = now - est.startAt;
    if (now - est.lastComputeAt < 120 || windowMs < 500) return;
    const size = typeof shown.fileSize === 'number' ? shown.fileSize : 0;
    const bytesPerSecond = (((value - est.startValue) / 100) * size) / (windowMs / 1000);
    state.speed = speedText(bytesPerSecond);
    est.lastComputeAt = now;
    slowCheck(bytesPerSecond);
    est.startValue = value;
    est.startAt = now;
  }

  function onSlow(kind, count) {
    const prefix = kind === 'receiver' ? '⚠️ 接收端慢(' : '⚠️ 发送方慢(';
    const word = kind === 'receiver' ? '接收端' : '发送方';
    if (typeof count !== 'number') return;
    if (count > 0) state.slowWarning = prefix + (state.speed || '--') + ')';
    else if (state.slowWarning.includes(word)) state.slowWarning = '';
  }

  async function terminateTask() {
    const shown = state.activeTask;
    if (!shown || isEnded(shown) || terminatingTaskId.value) return false;
    const id = shown.id;
    terminatingTaskId.value = id;
    try {
      await bridge.callChecked('TerminateTask');
      localRemoval(id);
      return true;
    } catch (e) {
      if (removed(id)) return true;
      showToast('终止失败: ' + e.message, 'error');
      return false;
    } finally {
      terminatingTaskId.value = '';
    }
  }

  async function dismissTransferTask(task) {
    if (!task || task.dismissed) return;
    const key = recordKey(task);
    if (dismissingTaskKeys.value.includes(key)) return;
    dismissingTaskKeys.value = [...dismissingTaskKeys.value, key];
    try {
      await bridge.callChecked('DismissTransferTask', task.id);
      for (const h of state.terminatedTasks) if (recordKey(h) === key) h.dismissed = true;
      const shown = state.activeTask;
      if (shown && isTerminated(shown) && recordKey(shown) === key) merge(null);
    } catch (e) {
      showToast('移除记录失败: ' + e.message, 'error');
    } finally {
      dismissingTaskKeys.value = dismissingTaskKeys.value.filter((k) => k !== key);
    }
  }

  return {
    merge, localRemoval, onRemoved, onRetained, onPath, onRates, onProgress, onSlow, restartEstimator,
    terminateTask, dismissTransferTask, terminatingTaskId, dismissingTaskKeys, isTaskOver: isEnded,
    lastDataAt: () => est.lastDataAt,
  };
}

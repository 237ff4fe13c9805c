import { describe, expect, test } from 'vitest';
import { createAppState } from '../src/stores/state.js';
import { createTaskStore } from '../src/stores/tasks.js';
import { fakeRuntime } from './fake-runtime.js';

const path = (generation, sequence, o = {}) => ({ taskId: 't1', generation, sequence, route: 'p2p', protocol: 'udp', phase: 'active', ...o });
const task = (o = {}) => ({
  id: 't1', status: 'transferring', direction: 'download', fileSize: 100 * 1024 * 1024, progress: 10,
  transportPath: path(1, 1), ...o,
});

function setup(now = { t: 0 }) {
  const toasts = [];
  const state = createAppState();
  const store = createTaskStore(state, { showToast: (...a) => toasts.push(a), clock: () => now.t });
  return { state, store, toasts, now };
}

describe('task merge', () => {
  test('an update with a lower path generation for the shown task is ignored', () => {
    const { state, store } = setup();
    store.merge(task({ transportPath: path(3, 5), progress: 20 }));
    store.merge(task({ transportPath: path(2, 9), status: 'failed' }));
    expect(state.activeTask.status).toBe('transferring');
    expect(state.activeTask.transportPath.generation).toBe(3);
  });

  test('a completed task stays completed for an update of the same generation; a newer path restarts it with its rates closed', () => {
    const { state, store } = setup();
    const rates = { taskId: 't1', direction: 'download', sequence: 4, closed: false, local: { bytesPerSecond: 9, lastDataAtUnixMs: 1 } };
    store.merge(task({ onlineTransportRates: rates }));
    store.merge(task({ status: 'completed', progress: 100 }));
    expect(state.progress).toBe(100);
    store.merge(task({ status: 'transferring', progress: 50 }));
    expect(state.activeTask.status).toBe('completed');
    store.merge(task({ status: 'transferring', progress: 5, transportPath: path(2, 2) }));
    expect(state.activeTask.status).toBe('transferring');
    expect(state.progress).toBe(5);
    expect(state.activeTask.onlineTransportRates).toEqual({ taskId: 't1', direction: 'download', sequence: 4, closed: true });
  });

  test('the path of an ended task shows its final phase; a path of another task is dropped', () => {
    const { state, store } = setup();
    store.merge(task({ status: 'failed', transportPath: path(1, 1, { phase: 'active' }) }));
    expect(state.activeTask.transportPath.phase).toBe('failed');
    store.merge(task({ id: 't2', transportPath: path(1, 1) }));
    expect(state.activeTask.transportPath).toBeNull();
  });

  test('progress never goes down for the same task; another task resets the display', () => {
    const { state, store } = setup();
    store.merge(task({ progress: 40 }));
    store.merge(task({ progress: 30 }));
    expect(state.progress).toBe(40);
    store.merge(task({ id: 't2', progress: 3, transportPath: null }));
    expect(state.progress).toBe(3);
    expect(state.speed).toBe('0 KB/s');
  });
});

describe('removal, retention and history', () => {
  test('after the user cancels, a late update of that task is ignored', async () => {
    fakeRuntime({ TerminateTask: null });
    const { state, store } = setup();
    store.merge(task());
    expect(await store.terminateTask()).toBe(true);
    expect(state.activeTask).toBeNull();
    store.merge(task({ progress: 60 }));
    expect(state.activeTask).toBeNull();
    expect(state.locallyRemovedTaskIds).toEqual(['t1']);
  });

  test.each([
    [{ reason: 'peer_cancelled', taskId: 't1', sequence: 3 }, false],
    [{ reason: 'local_termination', taskId: 't1', sequence: 0 }, false],
    [{ reason: 'local_termination', taskId: '', sequence: 2 }, false],
    [{ reason: 'local_termination', taskId: 't1', sequence: 2 }, true],
  ])('task_removed %o removes: %s', (ev, removes) => {
    const { state, store } = setup();
    store.merge(task());
    store.onRemoved(ev);
    expect(state.activeTask === null).toBe(removes);
  });

  test('a failed termination shows the error unless a removal arrived meanwhile', async () => {
    const rt = fakeRuntime({ TerminateTask: () => { throw new Error('忙'); } });
    const { state, store, toasts } = setup();
    store.merge(task());
    expect(await store.terminateTask()).toBe(false);
    expect(toasts).toEqual([['终止失败: 忙', 'error']]);
    rt.handlers.TerminateTask = () => {
      store.onRemoved({ reason: 'local_termination', taskId: 't1', sequence: 1 });
      throw new Error('gone');
    };
    expect(await store.terminateTask()).toBe(true);
    expect(toasts).toHaveLength(1);
  });

  test('a terminated task enters the history once; dismissing it twice quickly calls the back end once', async () => {
    let release;
    const rt = fakeRuntime({ DismissTransferTask: () => new Promise((r) => (release = r)) });
    const { state, store } = setup();
    store.merge(task({ status: 'terminated' }));
    store.merge(task({ status: 'terminated' }));
    expect(state.terminatedTasks).toHaveLength(1);
    const a = store.dismissTransferTask(state.terminatedTasks[0]);
    const b = store.dismissTransferTask(state.terminatedTasks[0]);
    release(null);
    await Promise.all([a, b]);
    expect(rt.callsOf('DismissTransferTask')).toEqual([['DismissTransferTask', 't1']]);
    expect(state.terminatedTasks[0].dismissed).toBe(true);
    expect(state.activeTask).toBeNull();
  });

  test('task_retained keeps a task terminated by the peer in the history', () => {
    const { state, store } = setup();
    store.onRetained(task({ status: 'failed' }));
    store.onRetained(task({ status: 'terminated_by_peer' }));
    expect(state.terminatedTasks.map((t) => t.status)).toEqual(['terminated_by_peer']);
  });
});

describe('path, rates and progress events', () => {
  test('a path event needs a growing sequence and no lower generation', () => {
    const { state, store } = setup();
    store.merge(task({ transportPath: path(2, 5) }));
    for (const p of [path(2, 5, { route: 'a' }), path(2, 4, { route: 'b' }), path(1, 9, { route: 'c' }), path(2, 6, { taskId: 'x' })]) {
      store.onPath(p);
    }
    expect(state.activeTask.transportPath.sequence).toBe(5);
    store.onPath(path(0, 6, { route: 'relay' }));
    expect(state.activeTask.transportPath.route).toBe('relay');
  });

  test('a rates event needs the task, its direction and a growing sequence; closed rates show "--"', () => {
    const { state, store } = setup();
    store.merge(task());
    const r = (sequence, o = {}) => ({ taskId: 't1', direction: 'download', sequence, closed: false, ...o });
    store.onRates(r(2));
    store.onRates(r(1, { dual: true }));
    store.onRates(r(3, { direction: 'upload' }));
    expect(state.activeTask.onlineTransportRates).toEqual(r(2));
    store.onRates(r(3, { closed: true }));
    expect(state.speed).toBe('--');
  });

  test('progress events never lower the shown progress; a lower record value does and sets the speed to "--"', () => {
    const { state, store, now } = setup();
    store.merge(task({ progress: 0 }));
    store.onProgress(50);
    store.onProgress(40);
    expect(state.progress).toBe(50);
    store.onProgress(30, { fromRecord: true, at: 0 });
    expect(state.progress).toBe(30);
    expect(state.speed).toBe('--');
    now.t = 1000;
    store.onProgress(31);
    expect(state.speed).toBe('1024.0 KB/s');
    now.t = 2000;
    store.onProgress(33);
    expect(state.speed).toBe('2.0 MB/s');
  });

  test('bytes taken over from a checkpoint are not bytes moved: neither from the record nor from the task', () => {
    const { state, store, now } = setup();
    store.merge(task({ id: 't2', status: 'pending', progress: 0, transportPath: null }));
    now.t = 100;
    store.onProgress(40, { fromRecord: true, at: 0 });  // the record of a resumed task, nothing moved yet
    expect([state.progress, state.speed]).toEqual([40, '0 KB/s']);
    now.t = 1100;
    store.onProgress(42);
    expect(state.speed).toBe('2.0 MB/s');

    now.t = 1200;
    store.merge(task({ status: 'pending', progress: 0 }));
    store.merge(task({ progress: 40 }));  // the task record brings the resumed offset
    expect(state.progress).toBe(40);
    now.t = 2200;
    store.onProgress(43);
    expect(state.speed).toBe('3.0 MB/s');
  });

  test('a record observed before the speed window restarts the window and keeps the speed shown', () => {
    const { state, store, now } = setup();
    store.merge(task({ progress: 0 }));
    now.t = 1000;
    store.onProgress(10);
    expect(state.speed).toBe('10.0 MB/s');
    store.onProgress(11, { fromRecord: true, at: 900 });
    expect([state.progress, state.speed]).toEqual([11, '10.0 MB/s']);
    now.t = 2000;
    store.onProgress(13.2);  // 2.2 % of 100 MiB over the 1.1 s since the record's time
    expect(state.speed).toBe('2.0 MB/s');
  });

  test('six slow readings on a relay transport warn that both networks are slow; a peer-side warning stays', () => {
    const { state, store, now } = setup();
    store.merge(task({ progress: 0, transport: 'Relay-TCP', fileSize: 1024 * 1024 }));
    for (let i = 1; i <= 6; i++) {
      now.t = i * 1000;
      store.onProgress(i);
    }
    expect(state.slowWarning).toBe('⚠️ 双方网络较慢');
    store.onSlow('receiver', 2);
    expect(state.slowWarning).toMatch(/^⚠️ 接收端慢\(/);
    now.t = 7000;
    store.onProgress(7);
    expect(state.slowWarning).toMatch(/^⚠️ 接收端慢\(/);
    store.onSlow('receiver', 0);
    expect(state.slowWarning).toBe('');
  });
});

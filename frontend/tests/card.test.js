import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApp, h, inject, nextTick, ref } from 'vue';
import ConnectionRecordDialog from '../src/components/dialogs/ConnectionRecordDialog.vue';
import OnlinePage from '../src/pages/OnlinePage.vue';
import { copyText, localTime, NEUTRAL_ACTIVITY, NEUTRAL_PHASE, vetRecord } from '../src/stores/connection.js';
import { createAppState } from '../src/stores/state.js';
import { createTaskDisplay, pathBadge, phaseBadge } from '../src/stores/taskview.js';
import { taskContext } from './card-context.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

const ME = 'client_me_000001';
const PEER = 'client_peer_00002';
const MiB = 1024 * 1024;
const path = (o = {}) => ({ taskId: 't1', generation: 1, sequence: 1, route: 'p2p', protocol: 'udp', phase: 'active', ...o });
const task = (o = {}) => ({
  id: 't1', offerId: 'o1', peerId: PEER, fileName: 'a.iso', fileSize: 100 * MiB, status: 'transferring',
  direction: 'download', progress: 10, transport: 'DirectP2P', transportPath: path(), ...o,
});
const record = (o = {}) => ({
  taskId: 't1', sequence: 5, observedAtUnixMs: 10_000, updatedAtUnixMs: 9_000, phaseStartedAtUnixMs: 4_000,
  lastProgressAtUnixMs: 9_500, retryAtUnixMs: 0, attempt: 1, fileBytes: 100 * MiB, processedBytes: 10 * MiB,
  phase: 'transferring', phaseText: '正在传输文件…', activityText: '后台正在响应', safeLines: [], ended: false, ...o,
});

// A display over a plain view: o sets state fields, now, lastDataAt, record and probe.
function displayOf({ now = 10_000, lastDataAt = 0, rec = null, probe = { status: null, now: 10_000 }, ...o } = {}) {
  const state = { ...createAppState(), ...o };
  return createTaskDisplay({ state, now: () => now, lastDataAt: () => lastDataAt, record: () => rec, probe: () => probe });
}

describe('status text', () => {
  const probing = { status: { status: 'probing', startedAtUnixMs: 0, deadlineUnixMs: 40_000 }, now: 10_000 };
  test.each([
    ['no task', null, {}, ''],
    ['the record for the task', task(), { rec: record({ phaseText: '正在尝试连接对方…' }) }, '正在尝试连接对方…'],
    ['the record while stalled', task(), { rec: record(), lastDataAt: 8_000, progress: 10 }, '等待进度更新'],
    ['a record of another task', task({ status: 'pending' }), { rec: record({ taskId: 'x' }) }, '⏳ 等待发送方响应...'],
    ['probe wait with a deadline', task({ status: 'pending', networkProbeWaiting: true, networkProbeDeadlineUnixMs: 12_001 }), {}, '⏳ 等待网络探测 · 最多剩余 3 秒'],
    ['probe wait far ahead', task({ networkProbeWaiting: true, networkProbeDeadlineUnixMs: 900_000 }), {}, '⏳ 等待网络探测 · 最多剩余 90 秒'],
    ['probe wait without a deadline', task({ status: 'pending', networkProbeWaiting: true }), { probe: probing }, '⏳ 等待网络探测 · 最多剩余 30 秒'],
    ['pending upload', task({ status: 'pending', direction: 'upload' }), {}, '⏳ 等待对方请求...'],
    ['no progress, path active', task(), { progress: 0 }, '已连接，等待文件数据…'],
    ['no progress, no path', task({ transportPath: null }), { progress: 0 }, '等待传输开始…'],
    ['stalled', task(), { progress: 5, speed: '3.0 MB/s', lastDataAt: 8_000 }, '等待进度更新'],
    ['below 1 KiB/s, download', task(), { progress: 5, speed: '0.9 KB/s' }, '⏸ 等待对方继续传输...'],
    ['below 1 KiB/s, upload', task({ direction: 'upload' }), { progress: 5, speed: '0 KB/s' }, '⏸ 等待对方继续接收...'],
    ['receiving', task(), { progress: 5, speed: '1.0 KB/s' }, '⬇️ 接收中'],
    ['sending', task({ direction: 'upload' }), { progress: 5, speed: '2.5 MB/s' }, '⬆️ 发送中'],
    ['peer ended a download', task({ status: 'terminated_by_peer' }), { rec: record() }, '❌ 发送方主动终止，请重新发起'],
    ['peer ended an upload', task({ status: 'terminated_by_peer', direction: 'upload' }), {}, '❌ 接收方主动终止'],
    ['completed', task({ status: 'completed' }), { rec: record() }, '已完成'],
    ['failed', task({ status: 'failed' }), {}, '失败'],
    ['an unknown status', task({ status: 'paused' }), {}, 'paused'],
  ])('%s', (_, t, view, text) => expect(displayOf(view).taskPhaseText(t)).toBe(text));
});

describe('badges, progress, speed and bytes', () => {
  test.each([
    [{ transportPath: null }, '线路确认中…', true],
    [{ transportPath: path({ route: 'unknown' }) }, '线路确认中…', true],
    [{ transportPath: path({ phase: 'disconnected' }) }, '线路已断开', true],
    [{ transportPath: path({ phase: 'closed' }) }, '线路已断开', true],
    [{ transportPath: path({ phase: 'failed' }) }, '线路连接失败', true],
    [{ transportPath: null, status: 'completed' }, '线路未确认', true],
    [{}, 'P2P · UDP', false],
    [{ transportPath: path({ protocol: '' }) }, 'P2P', false],
    [{ transportPath: path({ route: 'relay', protocol: 'https' }) }, 'HTTPS Relay', false],
    [{ transportPath: path({ route: 'relay', protocol: 'quic', phase: 'completed' }) }, 'QUIC Relay', false],
    [{ transportPath: path({ route: 'relay', protocol: 'wss' }) }, 'wss Relay', false],
    [{ transportPath: path({ route: 'relay', protocol: undefined }) }, 'Relay', false],
    [{ transportPath: path({ route: 'mesh' }) }, '线路确认中…', false],
  ])('path badge of %o', (o, label, connecting) => expect(pathBadge(task(o))).toEqual({ label, connecting }));

  test.each([
    [{ status: 'completed' }, '⚠️ 网络较慢', 'done'],
    [{ status: 'terminated' }, '', 'done'],
    [{ status: 'pending' }, '', 'connecting'],
    [{}, '⚠️ 网络较慢', 'slow'],
    [{}, '', 'active'],
  ])('phase badge of %o with %j', (o, warning, badge) => expect(phaseBadge(task(o), warning)).toBe(badge));

  test('progress and speed texts: "--" when over, 100 when completed, capped at 99.9, "最近平均 " while stalled', () => {
    const d = displayOf({ progress: 99.96, speed: '3.0 MB/s' });
    expect(['failed', 'terminated', 'terminated_by_peer'].map((s) => [d.taskProgressDisplay(task({ status: s })), d.taskSpeedDisplay(task({ status: s }))]))
      .toEqual([['--', '--'], ['--', '--'], ['--', '--']]);
    expect(d.taskProgressDisplay(task({ status: 'completed' }))).toBe('100.0%');
    expect(d.taskProgressDisplay(task())).toBe('99.9%');
    expect(displayOf({ progress: 37.84 }).taskProgressDisplay(task())).toBe('37.8%');
    expect(displayOf({ progress: 5, speed: '3.0 MB/s', lastDataAt: 8_000 }).taskSpeedDisplay(task())).toBe('最近平均 3.0 MB/s');
    expect(displayOf({ progress: 5, speed: '--', lastDataAt: 8_000 }).taskSpeedDisplay(task())).toBe('--');
    expect(displayOf({ progress: 100, speed: '3.0 MB/s', lastDataAt: 8_000 }).taskSpeedDisplay(task())).toBe('3.0 MB/s');
  });

  const fresh = { bytesPerSecond: 2 * MiB + 1, lastDataAtUnixMs: 9_500 };
  const old = { bytesPerSecond: 300 * 1024, lastDataAtUnixMs: 5_000 };
  const rates = (o) => ({ taskId: 't1', direction: 'download', sequence: 3, dual: false, ...o });
  test.each([
    ['one fresh reading', rates({ local: fresh }), {}, ['2.0 MB/s']],
    ['a stale reading', rates({ local: old }), {}, ['最近平均 300.0 KB/s']],
    ['a reading without a time', rates({ local: { bytesPerSecond: 5000, lastDataAtUnixMs: 0 } }), {}, ['--']],
    ['dual, fresh, the record transferring', rates({ dual: true, local: fresh }), { rec: record() }, ['下载 2.0 MB/s']],
    ['dual, fresh, no record', rates({ dual: true, local: fresh, direction: 'upload' }), {}, ['上次上传 2.0 MB/s']],
    ['dual, only a previous reading', rates({ dual: true, previous: fresh }), { rec: record() }, ['上次下载 2.0 MB/s']],
    ['closed', rates({ closed: true, local: fresh }), {}, null],
    ['closed dual with a previous reading', rates({ closed: true, dual: true, previous: old }), { path: path({ phase: 'closed' }) }, ['上次下载 300.0 KB/s']],
    ['closed dual on an active udp path', rates({ closed: true, dual: true, previous: old }), {}, null],
    ['closed dual on an active https path', rates({ closed: true, dual: true, previous: old }), { path: path({ protocol: 'https' }) }, ['上次下载 300.0 KB/s']],
  ])('speed rows: %s', (_, r, { rec = null, path: p = path() }, rows) => {
    const t = task({ onlineTransportRates: r, transportPath: p });
    expect(displayOf({ rec }).taskSpeedRows(t)).toEqual(rows);
  });

  test('no speed rows unless transferring with rates', () => {
    expect(displayOf().taskSpeedRows(task())).toBeNull();
    expect(displayOf().taskSpeedRows(task({ status: 'pending', onlineTransportRates: rates({ local: fresh }) }))).toBeNull();
  });

  test.each([
    ['completed', task({ status: 'completed', fileSize: 3 * 1024 ** 3 }), {}, '3.00 GB / 3.00 GB'],
    ['the record\'s bytes', task(), { rec: record({ processedBytes: 1536 }), progress: 10 }, '1.5 KB / 100.0 MB'],
    ['the record at 0 with no progress', task(), { rec: record({ processedBytes: 0 }), progress: 0 }, '0 B / 100.0 MB'],
    ['the record at 0 with progress', task(), { rec: record({ processedBytes: 0 }), progress: 25 }, '25.0 MB / 100.0 MB'],
    ['progress only', task({ fileSize: 1000 }), { progress: 50 }, '500 B / 1000 B'],
  ])('bytes text: %s', (_, t, view, text) => expect(displayOf(view).taskBytesText(t)).toBe(text));
});

describe('estimator through events and the record', () => {
  function running(o = {}) {
    const state = createAppState();
    const now = ref(0);
    const c = taskContext(state, { now });
    c.tasks.merge(task({ progress: 0, fileSize: MiB, ...o }));
    return { state, now, ...c };
  }

  test.each([
    ['Relay-TCP', 6, '⚠️ 双方网络较慢'],
    ['TUNNEL', 6, '⚠️ 双方网络较慢'],
    ['DirectP2P', 6, '⚠️ 网络较慢'],
    ['DirectP2P', 5, ''],
  ])('%s: %i slow computations give %j', (transport, n, warning) => {
    const { state, now, tasks } = running({ transport });
    for (let i = 1; i <= n; i++) {
      now.value = i * 1000;
      tasks.onProgress(i);
    }
    expect(state.slowWarning).toBe(warning);
  });

  test('a fast computation resets the counter and clears the own warning, never a peer-side one', () => {
    const { state, now, tasks } = running();
    for (let i = 1; i <= 6; i++) {
      now.value = i * 1000;
      tasks.onProgress(i);
    }
    now.value = 7000;
    tasks.onProgress(90);
    expect(state.slowWarning).toBe('');
    tasks.onSlow('sender', 1);
    expect(state.slowWarning).toBe('⚠️ 发送方慢(' + state.speed + ')');
    now.value = 8000;
    tasks.onProgress(95);
    expect(state.slowWarning).toMatch(/^⚠️ 发送方慢/);
    tasks.onSlow('receiver', 0);
    expect(state.slowWarning).toMatch(/^⚠️ 发送方慢/);
  });

  test('events never lower the progress; a lower record does, with speed "--"; equal values change nothing', () => {
    const { state, now, tasks, connection } = running({ fileSize: 100 * MiB });
    now.value = 1000;
    tasks.onProgress(40);
    tasks.onProgress(30);
    expect(state.progress).toBe(40);
    expect(connection.apply(record({ processedBytes: 20 * MiB, lastProgressAtUnixMs: 900 }))).toBe(true);
    expect([state.progress, state.speed]).toEqual([20, '--']);
    expect(connection.apply(record({ sequence: 6, processedBytes: 20 * MiB }))).toBe(true);
    expect(state.progress).toBe(20);
  });

  test('the record feeds progress only for the shown, running task with its file size', () => {
    const { state, tasks, connection } = running({ fileSize: 100 * MiB });
    connection.apply(record({ fileBytes: 99 * MiB, processedBytes: 50 * MiB }));
    expect(state.progress).toBe(0);
    connection.apply(record({ sequence: 6, processedBytes: 50 * MiB }));
    expect(state.progress).toBe(0); // the same bytes as the record before
    connection.apply(record({ sequence: 7, processedBytes: 60 * MiB }));
    expect(state.progress).toBe(60);
    tasks.merge(task({ status: 'failed', fileSize: 100 * MiB, progress: 60 }));
    connection.apply(record({ sequence: 8, processedBytes: 70 * MiB, ended: true }));
    expect(state.progress).toBe(60);
  });

  test('a restart after completion shows the task running again with its old rates closed', () => {
    const { state, tasks, context } = running({ onlineTransportRates: { taskId: 't1', direction: 'download', sequence: 2, local: { bytesPerSecond: 9, lastDataAtUnixMs: 1 } } });
    tasks.merge(task({ status: 'completed', progress: 100 }));
    expect(context.taskPhaseText(state.activeTask)).toBe('已完成');
    tasks.merge(task({ status: 'transferring', progress: 50 }));
    expect(context.taskPhaseText(state.activeTask)).toBe('已完成');
    tasks.merge(task({ status: 'transferring', progress: 0, transportPath: path({ generation: 2, sequence: 2 }) }));
    expect(context.taskPhaseText(state.activeTask)).toBe('已连接，等待文件数据…');
    expect(state.activeTask.onlineTransportRates).toEqual({ taskId: 't1', direction: 'download', sequence: 2, closed: true });
    expect([state.progress, state.speed]).toEqual([0, '0 KB/s']);
  });
});

describe('vetting a connection record', () => {
  const line = (text, at = '2026-02-28 23:59:59') => '[' + at + '] ' + text;
  test.each([
    ['sequence 0', { sequence: 0 }],
    ['a sequence that is not whole', { sequence: 1.5 }],
    ['no task ID', { taskId: '' }],
  ])('%s is discarded', (_, o) => expect(vetRecord(record(o))).toBeNull());

  test.each([
    ['暂时未能连接，5 秒后重试', '暂时未能连接，5 秒后重试'],
    ['暂时未能连接，05 秒后重试', NEUTRAL_PHASE],
    ['传输暂时中断，12 秒后重试', '传输暂时中断，12 秒后重试'],
    ['正在传输文件…', '正在传输文件…'],
    ['正在传输文件...', NEUTRAL_PHASE],
    ['<b>x</b>', NEUTRAL_PHASE],
    ['暂时未能连接，' + '9'.repeat(90) + ' 秒后重试', NEUTRAL_PHASE], // over 100 characters
    [7, NEUTRAL_PHASE],
  ])('phase text %j', (p, shown) => expect(vetRecord(record({ phaseText: p })).phaseText).toBe(shown));

  test.each([
    ['后台正在响应', '正在传输文件…', '后台正在响应'],
    ['这项任务已结束', '传输完成', '这项任务已结束'],
    ['请关闭占用文件的程序，或检查接收目录的权限和空间', '文件已收齐，保存受阻', '请关闭占用文件的程序，或检查接收目录的权限和空间'],
    ['请关闭占用文件的程序，或检查接收目录的权限和空间', '正在保存文件…', NEUTRAL_ACTIVITY],
    ['C:\\secret', '正在传输文件…', NEUTRAL_ACTIVITY],
  ])('activity text %j under %j', (a, p, shown) => expect(vetRecord(record({ activityText: a, phaseText: p })).activityText).toBe(shown));

  // A line of exactly n characters: an attempt number padded to length.
  const attemptLine = (n) => {
    const bare = line('开始第  次尝试');
    return line('开始第 ' + '1'.repeat(n - bare.length) + ' 次尝试');
  };
  test.each([
    [line('正在检查连接条件'), true],
    [line('开始第 3 次尝试'), true],
    [line('开始第 03 次尝试'), false],
    [line('开始第 0 次尝试'), false],
    [line('传输暂时中断，5 秒后重试'), true],
    [line('暂时未能连接，0 秒后重试'), false],
    [line('文件已收齐，保存受阻'), true],
    [line('正在检查连接条件', '2026-02-30 10:00:00'), false],
    [line('正在检查连接条件', '2028-02-29 10:00:00'), true],
    [line('正在检查连接条件', '2100-02-29 10:00:00'), false],
    [line('正在检查连接条件', '2026-13-01 10:00:00'), false],
    [line('正在检查连接条件', '2026-04-31 10:00:00'), false],
    [line('正在检查连接条件', '2026-01-01 24:00:00'), false],
    [line('正在检查连接条件', '2026-1-01 10:00:00'), false],
    [line('正在连接 10.0.0.1'), false],
    [attemptLine(160), true],
    [attemptLine(161), false],
    [42, false],
  ])('safe line %j kept: %s', (l, kept) => expect(vetRecord(record({ safeLines: [l] })).safeLines.length).toBe(kept ? 1 : 0));

  test('of 70 lines at most the last 64 stay; bad numbers become 0; only true is ended', () => {
    const lines = Array.from({ length: 70 }, (_, i) => line('开始第 ' + (i + 1) + ' 次尝试'));
    lines[69] = line('正在检查连接条件', '2026-02-30 00:00:00');
    const v = vetRecord(record({
      safeLines: lines, attempt: -1, fileBytes: 1.5, observedAtUnixMs: 253402300800000, updatedAtUnixMs: -5, ended: 'true',
    }));
    expect(v.safeLines.length).toBe(63);
    expect(v.safeLines[0]).toBe(lines[6]);
    expect([v.attempt, v.fileBytes, v.observedAtUnixMs, v.updatedAtUnixMs, v.ended]).toEqual([0, 0, 0, 0, false]);
    expect(vetRecord(record({ observedAtUnixMs: 253402300799999 })).observedAtUnixMs).toBe(253402300799999);
  });

  test('the copy text; a time of 0 or past the year 9999 reads "暂无记录"', () => {
    const v = vetRecord(record({ lastProgressAtUnixMs: 0, updatedAtUnixMs: new Date(2026, 4, 9, 8, 7, 6).getTime(), observedAtUnixMs: 0, fileBytes: 1234567, processedBytes: 1000, attempt: 2, safeLines: [line('传输完成')] }));
    expect(copyText(v)).toBe([
      '连接记录', '当前状态：正在传输文件…', '后台状态：后台正在响应', '原文件大小：1,234,567 字节', '传输进度：1,000 字节',
      '尝试次数：2', '最近连接变化：2026-05-09 08:07:06', '最近状态响应：暂无记录', '最近一次进度更新：暂无记录', line('传输完成'),
    ].join('\n'));
    expect(localTime(253402300799999 + 86400000)).toBe('暂无记录');
  });
});

describe('connection record controller', () => {
  let rt;
  let state;
  let c;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(10_000);
    state = createAppState();
    Object.assign(state, { groupKey: 'room1', joined: true });
    c = taskContext(state, { clock: () => Date.now(), timers: globalThis });
    c.tasks.merge(task());
  });
  afterEach(() => {
    c.connection.stop();
    vi.useRealTimers();
  });
  const rec = () => c.connection;

  test.each([
    ['another task', [record({ taskId: 't2' })], false],
    ['a lower sequence', [record({ sequence: 5 }), record({ sequence: 4 })], false],
    ['the same sequence observed earlier', [record(), record({ observedAtUnixMs: 9_000 })], false],
    ['the same sequence observed later', [record(), record({ observedAtUnixMs: 11_000 })], true],
  ])('apply: %s accepted %s', (_, list, accepted) => {
    let last;
    for (const r of list) last = rec().apply(r);
    expect(last).toBe(accepted);
  });

  test('the record stays through updates of the same task and goes with another task or room', () => {
    rec().apply(record());
    c.tasks.merge(task({ progress: 20 }));
    expect(rec().view.current.sequence).toBe(5);
    c.tasks.merge(task({ id: 't2', transportPath: null }));
    expect(rec().view.current).toBeNull();
    c.tasks.merge(task({ id: 't2', transportPath: null, progress: 30 }));
    rec().apply(record({ taskId: 't2' }));
    state.groupKey = 'room2';
    expect(rec().view.current).toBeNull();
  });

  test('an ended record is not replaced by a running one once the task has ended', () => {
    rec().apply(record({ ended: true }));
    c.tasks.merge(task({ status: 'completed' }));
    rec().apply(record({ ended: true, sequence: 6 }));
    expect(rec().apply(record({ sequence: 7 }))).toBe(false);
  });

  test('opening only for the shown task; asks at once and every second while open, never after closing', async () => {
    rt = fakeRuntime({ GetTaskConnectionDiagnostics: (id) => record({ taskId: id, sequence: 5 + rt.calls.length }) });
    rec().open('other');
    expect(rec().view.visible).toBe(false);
    rec().open('t1');
    await vi.advanceTimersByTimeAsync(0);
    expect(rec().view.snapshot.sequence).toBe(6);
    await vi.advanceTimersByTimeAsync(3000);
    expect(rt.calls.length).toBe(4);
    rec().close();
    await vi.advanceTimersByTimeAsync(5000);
    expect(rt.calls.length).toBe(4);
  });

  test('a stale answer is dropped by its request number; a failure shows the error only when nothing came meanwhile', async () => {
    const answers = [];
    rt = fakeRuntime({ GetTaskConnectionDiagnostics: () => { const d = deferred(); answers.push(d); return d.promise; } });
    rec().open('t1');
    rec().close();
    rec().open('t1');
    answers[0].resolve(record({ sequence: 50 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(rec().view.snapshot).toBeNull();
    answers[1].reject(new Error('busy'));
    await vi.advanceTimersByTimeAsync(0);
    expect(rec().view.error).toBe('连接记录暂不可用，请稍后重试');
    expect(rec().activityText()).toBe('连接状态暂时无法更新');
    await vi.advanceTimersByTimeAsync(1000);
    rec().apply(record({ sequence: 9 }));
    expect(rec().view.error).toBe('');
    answers[2].reject(new Error('busy'));
    await vi.advanceTimersByTimeAsync(0);
    expect(rec().view.error).toBe('');
    expect(rec().phaseText()).toBe('正在传输文件…');
  });

  test('texts of the open dialog: stalled record, ages, elapsed; after leaving the room the switched texts and no more asking', async () => {
    rt = fakeRuntime({ GetTaskConnectionDiagnostics: () => record({ lastProgressAtUnixMs: 7_000 }) });
    rec().open('t1');
    await vi.advanceTimersByTimeAsync(0);
    expect([rec().phaseText(), rec().activityText()]).toEqual(['等待进度更新', '后台正在响应']);
    expect([rec().changeAge(), rec().progressAge(), rec().responseAge(), rec().elapsed()]).toEqual([1, 3, 0, 6]);
    state.groupKey = '';
    state.activeTask = null;
    const asked = rt.calls.length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(rt.calls.length).toBe(asked);
    expect(rec().view.visible).toBe(true);
    expect([rec().phaseText(), rec().activityText()]).toEqual(['该任务已结束或已切换', '这项任务已结束']);
    expect(rec().view.current).toBeNull();
  });

  test('a terminated task shows who ended it; copying writes the shown phase text, a refusal says so', async () => {
    rt = fakeRuntime({ GetTaskConnectionDiagnostics: () => record({ lastProgressAtUnixMs: 0 }), ClipboardSetText: null });
    const copied = [];
    rt.ClipboardSetText = async (t) => (copied.push(t), null);
    rec().open('t1');
    await vi.advanceTimersByTimeAsync(0);
    c.tasks.merge(task({ status: 'terminated' }));
    expect(rec().phaseText()).toBe('接收方终止');
    expect(await rec().copy()).toBe(true);
    expect(copied[0].split('\n').slice(1, 2)).toEqual(['当前状态：接收方终止']);
    expect(copied[0]).toContain('\n最近一次进度更新：暂无记录');
    expect(rec().view.copyStatus).toBe('已复制连接记录');
    rt.ClipboardSetText = async () => false;
    expect(await rec().copy()).toBe(false);
    expect(rec().view.copyStatus).toBe('复制暂不可用，请稍后重试');
  });
});

describe('transfer card and dialog', () => {
  let mounted = [];
  afterEach(() => {
    for (const a of mounted) a.unmount();
    mounted = [];
    document.body.innerHTML = '';
  });

  async function mount(o = {}, component = OnlinePage) {
    const state = createAppState();
    Object.assign(state, { joined: true, groupKey: 'room1', currentClientId: ME, members: [PEER], ...o });
    const toasts = [];
    const c = taskContext(state, { showToast: (...a) => toasts.push(a) });
    const downloads = [];
    const context = { ...c.context, state, joiningGroup: ref(false), startDownload: async (id) => (downloads.push(id), true), confirm: async () => false };
    const el = document.createElement('div');
    document.body.appendChild(el);
    const app = createApp({ render: () => h(component) });
    app.provide('app', context);
    app.mount(el);
    mounted.push(app);
    await flush();
    return { el, state, toasts, downloads, ...c };
  }
  const q = (el, id) => el.querySelector(`[data-testid=${id}]`);
  const theOffer = { id: 'o1', fileName: 'a.iso', fileSize: 1000, fileMD5: 'AB', ownerId: PEER, status: 'available' };
  const unfinished = (o) => ({ contentKey: 'k', fileName: 'a.iso', fileMD5: 'ab', direction: 'download', fileSize: 1000, groupKey: 'room1', updatedAt: 3, ...o });

  test.each([
    [{ bytesDone: 378, progressPct: 37.8 }, '继续下载 37%'],
    [{ bytesDone: 0, progressPct: 0 }, '重试下载'],
    [null, '重试下载'],
  ])('a failed download with its offer present resumes: %o gives %j', async (entry, label) => {
    const { el, tasks, downloads } = await mount({ offers: [theOffer], unfinishedTasks: entry ? [unfinished(entry)] : [] });
    tasks.merge(task({ status: 'failed', fileSize: 1000, fileMD5: 'ab' }));
    await nextTick();
    expect(q(el, 'resume').textContent).toBe(label);
    expect(q(el, 'task-hint')).toBeNull();
    q(el, 'resume').click();
    await flush();
    expect(downloads).toEqual(['o1']);
  });

  test('without its offer a failed download asks the sender; a failed upload asks the receiver', async () => {
    const { el, tasks } = await mount();
    tasks.merge(task({ status: 'failed' }));
    await nextTick();
    expect(q(el, 'resume')).toBeNull();
    expect(q(el, 'task-hint').textContent).toBe('请发送方保持在线并重新共享此文件。');
    tasks.merge(task({ id: 't2', status: 'failed', direction: 'upload', transportPath: null }));
    await nextTick();
    expect(q(el, 'task-hint').textContent).toBe('请接收方在共享文件中重新下载。');
  });

  test('a running task: name as text, status button opening the record, path badge, cancel', async () => {
    const gate = deferred();
    fakeRuntime({ TerminateTask: () => gate.promise, GetTaskConnectionDiagnostics: () => new Promise(() => {}) });
    const { el, tasks, connection } = await mount();
    expect(q(el, 'no-task').textContent).toBe('暂无传输任务');
    tasks.merge(task({ fileName: '<img src=x onerror=alert(1)>.iso', progress: 0 }));
    await nextTick();
    expect(el.querySelector('img')).toBeNull();
    expect(q(el, 'task-name').textContent).toBe('<img src=x onerror=alert(1)>.iso');
    expect(q(el, 'task-status').title).toBe('查看连接记录');
    expect(q(el, 'task-path').textContent).toBe('P2P · UDP');
    expect(q(el, 'cancel').title).toBe('取消传输');
    q(el, 'task-status').click();
    expect(connection.view.visible).toBe(true);
    connection.close();
    q(el, 'cancel').click();
    await nextTick();
    expect(q(el, 'cancel').textContent).toBe('正在终止…');
    expect(q(el, 'cancel').disabled).toBe(true);
    gate.resolve(null);
    await flush();
    expect(q(el, 'no-task')).not.toBeNull();
  });

  test('a completed download opens its folder; a failure while it is shown says so', async () => {
    fakeRuntime({ OpenDownloadedFileFolder: '文件不存在' });
    const { el, tasks, toasts } = await mount({ offers: [theOffer] });
    tasks.merge(task({ status: 'completed', fileSize: 1000, fileMD5: 'ab' }));
    await nextTick();
    expect(q(el, 'task-status').textContent).toBe('已完成');
    expect(q(el, 'cancel')).toBeNull();
    expect(q(el, 'open-folder').title).toBe('打开文件所在文件夹');
    expect(q(el, 'download-again').getAttribute('aria-label')).toBe('重新下载');
    q(el, 'open-folder').click();
    await flush();
    expect(toasts).toEqual([['暂时无法打开文件夹，请确认文件仍在原位置', 'error']]);
  });

  test('terminated tasks: the side text, dismissing with its name, the history with superseded entries', async () => {
    fakeRuntime({ DismissTransferTask: null });
    const { el, state, tasks } = await mount();
    tasks.merge(task({ status: 'terminated', fileName: 'x.bin' }));
    tasks.merge(task({ id: 't2', status: 'terminated_by_peer', direction: 'upload', fileName: 'y.bin', transportPath: null }));
    await nextTick();
    expect(q(el, 'task-side').textContent).toBe('接收方终止');
    expect(q(el, 'dismiss').getAttribute('aria-label')).toBe('移除 y.bin 的终止记录');
    expect(q(el, 'dismiss').title).toBe('移除记录');
    el.querySelector('.history-head').click();
    await nextTick();
    expect(el.querySelector('.history-head').textContent).toBe('历史记录（1）');
    expect(q(el, 'history-entry').textContent).toContain('x.bin');
    q(el, 'dismiss').click();
    await flush();
    expect(state.activeTask).toBeNull();
    expect(q(el, 'no-task')).not.toBeNull();
    // A newer record of the same task supersedes the older one.
    state.terminatedTasks.push({ ...task({ status: 'terminated', fileName: 'x.bin', transportPath: path({ generation: 2, sequence: 2 }) }), dismissed: false });
    await nextTick();
    const buttons = [...el.querySelectorAll('[data-testid=history-entry] .x')];
    expect(buttons.map((b) => [b.title, b.disabled])).toEqual([
      ['此任务已有新的传输记录，请在当前记录中操作', true], ['移除记录', false],
    ]);
  });

  test('a slow warning shows without its sign', async () => {
    const { el, state, tasks } = await mount();
    tasks.merge(task());
    state.slowWarning = '⚠️ 双方网络较慢';
    await nextTick();
    expect(q(el, 'task-warning').textContent).toBe('双方网络较慢');
  });

  test('the dialog: focus on its close button, Escape closes and gives the focus back', async () => {
    fakeRuntime({ GetTaskConnectionDiagnostics: record({ safeLines: ['[2026-05-09 08:07:06] 传输完成'] }) });
    const { el, tasks, connection } = await mount({}, {
      setup() {
        const app = inject('app');
        return () => [h(OnlinePage), app.connection.view.visible ? h(ConnectionRecordDialog) : null];
      },
    });
    tasks.merge(task());
    await nextTick();
    const status = q(el, 'task-status');
    status.focus();
    status.click();
    await flush();
    await nextTick();
    const dialog = document.querySelector('[role=dialog]');
    expect(dialog.getAttribute('aria-label')).toBe('连接记录');
    expect(document.activeElement.getAttribute('aria-label')).toBe('关闭连接记录');
    expect(dialog.querySelector('[aria-label=连接记录内容]').textContent).toContain('传输完成');
    expect(dialog.textContent).toContain('传输进度：10,485,760 字节 / 104,857,600 字节');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await nextTick();
    expect(connection.view.visible).toBe(false);
    expect(document.querySelector('[role=dialog]')).toBeNull();
    expect(document.activeElement).toBe(status);
  });
});

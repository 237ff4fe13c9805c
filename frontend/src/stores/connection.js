// The connection record of the shown task: every diagnostics record is
// checked against the fixed phase and line texts before it is shown; the
// newest accepted one feeds the card and, while the dialog is open, the
// dialog, which asks the back end once a second.
import { reactive, watch } from 'vue';
import * as bridge from '../bridge.js';
import { isEnded } from './tasks.js';
import { terminationSideText } from './taskview.js';

const whole = (v) => typeof v === 'number' && Number.isInteger(v);
const chars = (s) => [...s].length;
const LAST_MS = 253402300799999; // the last millisecond of the year 9999

export const PHASE_TEXTS = [
  '等待传输开始…', '正在检查连接条件…', '正在查找可用线路…', '正在尝试连接对方…', '正在尝试其他可用线路…',
  '正在尝试备用线路…', '已连接，等待文件数据…', '正在传输文件…', '传输完成', '发送方终止', '接收方终止',
  '暂时无法传输，请稍后重试', '该任务已结束或已切换', '等待进度更新', '正在校验文件…', '正在保存文件…',
  '文件已收齐，保存受阻', '等待对方确认接收…', '正在准备备用线路…', '发送方已离开房间，等待对方回来…',
];
const LINE_TEXTS = [
  '等待传输开始', '正在检查连接条件', '正在查找可用线路', '正在尝试连接对方', '正在尝试其他可用线路', '正在尝试备用线路',
  '正在准备备用线路', '备用线路暂不可用，正在尝试其他线路', '当前线路未连通，正在查找其他可用线路', '已连接，等待文件数据',
  '已经开始传输文件', '正在校验文件', '正在保存文件', '等待对方确认接收', '传输暂时中断，正在重新连接', '传输完成',
  '发送方终止', '接收方终止', '暂时无法传输，请稍后重试', '该任务已结束或已切换', '文件已收齐，保存受阻',
  '发送方已离开房间，等待对方回来',
];
const RETRY_PHASE = /^(暂时未能连接|传输暂时中断)，(0|[1-9]\d*) 秒后重试$/;
const RETRY_LINE = /^(暂时未能连接|传输暂时中断)，[1-9]\d* 秒后重试$/;
const ATTEMPT_LINE = /^开始第 [1-9]\d* 次尝试$/;
const LINE = /^\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\] (.*)$/;
const SAVE_BLOCKED_ACTIVITY = '请关闭占用文件的程序，或检查接收目录的权限和空间';

export const NEUTRAL_PHASE = '正在获取连接状态…';
export const NEUTRAL_ACTIVITY = '状态正在更新';

function realTime(y, mo, d, h, mi, s) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mo - 1];
  return d <= days;
}

export function safeLine(line) {
  if (typeof line !== 'string' || chars(line) > 160) return false;
  const m = LINE.exec(line);
  if (!m) return false;
  const [y, mo, d, h, mi, s] = m.slice(1, 7).map(Number);
  if (!realTime(y, mo, d, h, mi, s)) return false;
  const text = m[7];
  return LINE_TEXTS.includes(text) || ATTEMPT_LINE.test(text) || RETRY_LINE.test(text);
}

const timeField = (v) => (whole(v) && v >= 0 && v <= LAST_MS ? v : 0);
const countField = (v) => (whole(v) && v >= 0 ? v : 0);

// A checked copy of a diagnostics record, or null when it has no task ID
// or no sequence above 0.
export function vetRecord(r) {
  if (!r || typeof r !== 'object') return null;
  if (typeof r.taskId !== 'string' || r.taskId === '' || !whole(r.sequence) || r.sequence <= 0) return null;
  const p = r.phaseText;
  const phaseText =
    typeof p === 'string' && chars(p) <= 100 && (PHASE_TEXTS.includes(p) || RETRY_PHASE.test(p)) ? p : NEUTRAL_PHASE;
  const a = r.activityText;
  const activityText =
    a === '后台正在响应' || a === '这项任务已结束' || (phaseText === '文件已收齐，保存受阻' && a === SAVE_BLOCKED_ACTIVITY)
      ? a
      : NEUTRAL_ACTIVITY;
  const lines = Array.isArray(r.safeLines) ? r.safeLines.slice(-64) : [];
  return {
    taskId: r.taskId,
    sequence: r.sequence,
    observedAtUnixMs: timeField(r.observedAtUnixMs),
    phaseStartedAtUnixMs: timeField(r.phaseStartedAtUnixMs),
    updatedAtUnixMs: timeField(r.updatedAtUnixMs),
    lastProgressAtUnixMs: timeField(r.lastProgressAtUnixMs),
    retryAtUnixMs: timeField(r.retryAtUnixMs),
    attempt: countField(r.attempt),
    fileBytes: countField(r.fileBytes),
    processedBytes: countField(r.processedBytes),
    ended: r.ended === true,
    phaseText,
    activityText,
    safeLines: lines.filter(safeLine),
  };
}

const grouping = new Intl.NumberFormat('zh-CN');
export const groupDigits = (n) => grouping.format(n);

// Local year-month-day hour:minute:second; "暂无记录" for 0, a bad value or a year after 9999.
export function localTime(ms) {
  if (!whole(ms) || ms <= 0) return '暂无记录';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime()) || d.getFullYear() > 9999) return '暂无记录';
  const pad = (n, w = 2) => String(n).padStart(w, '0');
  return (
    pad(d.getFullYear(), 4) + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
    pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds())
  );
}

// The clipboard text of a vetted snapshot.
export function copyText(v) {
  return [
    '连接记录',
    '当前状态：' + v.phaseText,
    '后台状态：' + v.activityText,
    '原文件大小：' + groupDigits(v.fileBytes) + ' 字节',
    '传输进度：' + groupDigits(v.processedBytes) + ' 字节',
    '尝试次数：' + v.attempt,
    '最近连接变化：' + localTime(v.updatedAtUnixMs),
    '最近状态响应：' + localTime(v.observedAtUnixMs),
    '最近一次进度更新：' + localTime(v.lastProgressAtUnixMs),
    ...v.safeLines,
  ].join('\n');
}

// The controller. tasks.onProgress receives processed bytes as percent.
export function createConnectionRecord(state, { tasks, timers = globalThis, clock = () => Date.now() } = {}) {
  const view = reactive({
    current: null,
    snapshot: null,
    visible: false,
    taskId: '',
    roomKey: '',
    loading: false,
    error: '',
    copyStatus: '',
    clock: clock(),
  });
  let requests = 0;
  let applied = 0;
  let ticker = null;

  const shownId = () => (state.activeTask ? state.activeTask.id : '');
  const switched = () => state.groupKey !== view.roomKey || shownId() !== view.taskId;
  const over = () => switched() || !!(view.snapshot && view.snapshot.ended) || isEnded(state.activeTask);

  function stopTicker() {
    if (ticker !== null) timers.clearInterval(ticker);
    ticker = null;
  }

  function apply(record) {
    const task = state.activeTask;
    const v = vetRecord(record);
    if (!v || !task || v.taskId !== task.id) return false;
    const cur = view.current;
    const same = !!cur && cur.taskId === v.taskId;
    if (same && (v.sequence < cur.sequence || (v.sequence === cur.sequence && v.observedAtUnixMs < cur.observedAtUnixMs))) {
      return false;
    }
    if (cur && cur.ended && !v.ended && isEnded(task)) return false;
    const before = same ? cur.processedBytes : 0;
    view.current = v;
    applied++;
    view.error = '';
    if (view.visible && !switched() && view.taskId === v.taskId) view.snapshot = v;
    if (v.processedBytes !== before && v.fileBytes > 0 && v.fileBytes === task.fileSize && !isEnded(task)) {
      tasks.onProgress((v.processedBytes / v.fileBytes) * 100, { fromRecord: true, at: v.lastProgressAtUnixMs });
    }
    return true;
  }

  async function ask() {
    if (!view.visible || switched() || view.loading || (over() && view.snapshot)) return;
    const n = ++requests;
    const since = applied;
    const id = view.taskId;
    view.loading = true;
    const still = () => view.visible && !switched() && n === requests;
    try {
      const answer = await bridge.call('GetTaskConnectionDiagnostics', id);
      if (still() && answer && typeof answer === 'object' && answer.taskId === id) {
        apply(answer);
        view.error = '';
      }
    } catch (e) {
      if (still() && applied === since) view.error = '连接记录暂不可用，请稍后重试';
    } finally {
      if (n === requests) view.loading = false;
    }
  }

  function close() {
    view.visible = false;
    requests++;
    view.loading = false;
    stopTicker();
  }

  function open(taskId) {
    if (!state.activeTask || taskId !== state.activeTask.id) return;
    close();
    view.roomKey = state.groupKey;
    view.taskId = taskId;
    view.snapshot = view.current && view.current.taskId === taskId ? view.current : null;
    view.error = '';
    view.copyStatus = '';
    view.clock = clock();
    view.visible = true;
    ask();
    ticker = timers.setInterval(() => {
      view.clock = clock();
      ask();
    }, 1000);
  }

  // A change of room or shown task: the record is another task's now.
  const stopWatch = watch(
    [() => state.groupKey, shownId],
    () => {
      view.current = null;
      requests++;
      view.loading = false;
      if (view.visible && switched()) stopTicker();
    },
    { flush: 'sync' },
  );

  function phaseText() {
    if (switched()) return '该任务已结束或已切换';
    const task = state.activeTask;
    const side = terminationSideText(task);
    if (side) return side;
    const s = view.snapshot;
    if (!s) return NEUTRAL_PHASE;
    if (s.phaseText === '正在传输文件…' && s.lastProgressAtUnixMs > 0 && view.clock - s.lastProgressAtUnixMs > 1500 && !over()) {
      return '等待进度更新';
    }
    return s.phaseText;
  }

  function activityText() {
    if (over()) return '这项任务已结束';
    if (view.error) return '连接状态暂时无法更新';
    return view.snapshot ? view.snapshot.activityText : NEUTRAL_ACTIVITY;
  }

  const age = (t) => (t ? Math.max(0, Math.floor((view.clock - t) / 1000)) : null);

  function elapsed() {
    const s = view.snapshot;
    if (!s || !s.phaseStartedAtUnixMs) return null;
    const end = over() ? s.updatedAtUnixMs || s.observedAtUnixMs : view.clock;
    return Math.max(0, Math.floor((end - s.phaseStartedAtUnixMs) / 1000));
  }

  async function copy() {
    const s = view.snapshot;
    const v = s && vetRecord({ ...s, phaseText: phaseText() });
    if (!v) return false;
    const ok = await bridge.writeClipboard(copyText(v));
    view.copyStatus = ok ? '已复制连接记录' : '复制暂不可用，请稍后重试';
    return ok;
  }

  function stop() {
    close();
    stopWatch();
  }

  return {
    view,
    apply,
    open,
    close,
    copy,
    stop,
    phaseText,
    activityText,
    elapsed,
    changeAge: () => age(view.snapshot && view.snapshot.updatedAtUnixMs),
    progressAge: () => age(view.snapshot && view.snapshot.lastProgressAtUnixMs),
    responseAge: () => age(view.snapshot && view.snapshot.observedAtUnixMs),
  };
}

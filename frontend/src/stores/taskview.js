// What the transfer card shows of a task: status words and texts, badges,
// progress, speed and byte texts, the offer behind a task and the history
// entries. Pure functions of the task and a view of the page's state.
import { sizeText } from '../format.js';
import { probeSecondsLeft } from './probe.js';
import { generationOf, isEnded, isTerminated, recordKey } from './tasks.js';

const whole = (v) => typeof v === 'number' && Number.isInteger(v);

const STATUS_WORDS = {
  pending: '等待中',
  transferring: '传输中',
  completed: '已完成',
  failed: '失败',
  terminated: '已终止',
  terminated_by_peer: '对方终止',
};
export const statusWord = (status) => STATUS_WORDS[status] ?? String(status ?? '');

// Failed or terminated: progress and speed show "--".
export const isOver = (t) => !!t && (t.status === 'failed' || isTerminated(t));

// Which side ended a terminated task.
export function terminationSideText(t) {
  if (!t) return '';
  if (t.status === 'terminated') return t.direction === 'upload' ? '发送方终止' : '接收方终止';
  if (t.status === 'terminated_by_peer') return t.direction === 'download' ? '发送方终止' : '接收方终止';
  return '';
}

// Bytes per second of a speed text ("1.5 MB/s", "12.0 KB/s"); NaN for "--".
export function speedBytes(text) {
  const m = /^(\d+(?:\.\d+)?) (MB|KB)\/s$/.exec(String(text ?? ''));
  if (!m) return NaN;
  return Number(m[1]) * (m[2] === 'MB' ? 1024 * 1024 : 1024);
}

export function rateText(bytesPerSecond) {
  if (bytesPerSecond > 1024 * 1024) return (bytesPerSecond / (1024 * 1024)).toFixed(1) + ' MB/s';
  return (bytesPerSecond / 1024).toFixed(1) + ' KB/s';
}

const CAPITALS = ['udp', 'tcp', 'quic', 'tls'];

// The path badge: { label, connecting }.
export function pathBadge(t) {
  const p = t && t.transportPath;
  const phase = p ? p.phase : '';
  if (!p || p.route === 'unknown' || (phase !== 'active' && phase !== 'completed')) {
    let label = '线路确认中…';
    if (phase === 'completed' || (t && t.status === 'completed')) label = '线路未确认';
    else if (phase === 'disconnected' || phase === 'closed') label = '线路已断开';
    else if (phase === 'failed') label = '线路连接失败';
    return { label, connecting: true };
  }
  const raw = typeof p.protocol === 'string' ? p.protocol : '';
  const protocol = CAPITALS.includes(raw.toLowerCase()) ? raw.toUpperCase() : raw;
  if (p.route === 'p2p') return { label: protocol ? 'P2P · ' + protocol : 'P2P', connecting: false };
  if (p.route === 'relay') {
    if (raw.toLowerCase() === 'https') return { label: 'HTTPS Relay', connecting: false };
    return { label: protocol ? protocol + ' Relay' : 'Relay', connecting: false };
  }
  return { label: '线路确认中…', connecting: false };
}

// The phase badge: "done", "connecting", "slow" or "active".
export function phaseBadge(t, slowWarning) {
  if (isEnded(t)) return 'done';
  if (t && t.status === 'pending') return 'connecting';
  if (t && t.status === 'transferring' && slowWarning) return 'slow';
  return 'active';
}

// The card's view of the page: { state, now, lastDataAt, record, probe }
// where record is the connection record's newest vetted snapshot (or null)
// and probe the start-up probe view ({ status, now }).
export function createTaskDisplay(view) {
  const recordFor = (t) => {
    const r = view.record();
    return t && r && r.taskId === t.id ? r : null;
  };

  function stalled(t) {
    const last = view.lastDataAt();
    return !!t && t.status === 'transferring' && view.state.progress < 100 && last > 0 && view.now() - last > 1500;
  }

  function probeSeconds(t) {
    const p = view.probe();
    if (whole(t.networkProbeDeadlineUnixMs) && t.networkProbeDeadlineUnixMs > 0) {
      return probeSecondsLeft(t.networkProbeDeadlineUnixMs, p.now);
    }
    return p.status && p.status.status === 'probing' ? probeSecondsLeft(p.status.deadlineUnixMs, p.now) : 0;
  }

  function taskPhaseText(t) {
    if (!t) return '';
    const r = recordFor(t);
    if (!isEnded(t) && r) return r.phaseText === '正在传输文件…' && stalled(t) ? '等待进度更新' : r.phaseText;
    if (t.networkProbeWaiting && (t.status === 'pending' || t.status === 'transferring')) {
      return '⏳ 等待网络探测 · 最多剩余 ' + probeSeconds(t) + ' 秒';
    }
    const down = t.direction === 'download';
    if (t.status === 'pending') return down ? '⏳ 等待发送方响应...' : '⏳ 等待对方请求...';
    if (t.status === 'transferring') {
      if (!view.state.progress) {
        return t.transportPath && t.transportPath.phase === 'active' ? '已连接，等待文件数据…' : '等待传输开始…';
      }
      if (stalled(t)) return '等待进度更新';
      if (speedBytes(view.state.speed) < 1024) return down ? '⏸ 等待对方继续传输...' : '⏸ 等待对方继续接收...';
      return down ? '⬇️ 接收中' : '⬆️ 发送中';
    }
    if (t.status === 'terminated_by_peer') return down ? '❌ 发送方主动终止，请重新发起' : '❌ 接收方主动终止';
    return statusWord(t.status);
  }

  function taskProgressDisplay(t) {
    if (isOver(t)) return '--';
    if (t && t.status === 'completed') return '100.0%';
    return Math.min(Number(view.state.progress) || 0, 99.9).toFixed(1) + '%';
  }

  function taskSpeedDisplay(t) {
    if (isOver(t)) return '--';
    const s = view.state.speed;
    return stalled(t) && s !== '--' ? '最近平均 ' + s : s;
  }

  // The rate rows of a transferring task with online rates, or null.
  function taskSpeedRows(t) {
    const r = t && t.status === 'transferring' ? t.onlineTransportRates : null;
    if (!r || typeof r !== 'object') return null;
    const p = t.transportPath;
    const activeOther = !!p && p.phase === 'active' && String(p.protocol ?? '').toLowerCase() !== 'https';
    if (r.closed && !(r.dual && r.previous && !activeOther)) return null;
    const reading = r.local || r.previous;
    if (!reading) return null;
    const ok = whole(reading.bytesPerSecond) && reading.bytesPerSecond > 0 && whole(reading.lastDataAtUnixMs) && reading.lastDataAtUnixMs > 0;
    const text = ok ? rateText(reading.bytesPerSecond) : '--';
    const stale = ok && view.now() - reading.lastDataAtUnixMs > 1500;
    if (r.dual) {
      const rec = recordFor(t);
      const before = text !== '--' && (!r.local || stale || !rec || rec.phaseText !== '正在传输文件…');
      return [(before ? '上次' : '') + (r.direction === 'upload' ? '上传' : '下载') + ' ' + text];
    }
    return [stale ? '最近平均 ' + text : text];
  }

  function taskBytesText(t) {
    if (!t) return '';
    const size = whole(t.fileSize) && t.fileSize > 0 ? t.fileSize : 0;
    let done;
    const r = recordFor(t);
    const progress = Number(view.state.progress) || 0;
    if (t.status === 'completed') done = size;
    else if (r && (r.processedBytes > 0 || progress === 0)) done = r.processedBytes;
    else done = Math.min((progress / 100) * size, size);
    return sizeText(done) + ' / ' + sizeText(size);
  }

  return {
    stalled,
    taskPhaseText,
    taskProgressDisplay,
    taskSpeedDisplay,
    taskSpeedRows,
    taskBytesText,
    taskPhase: (t) => phaseBadge(t, view.state.slowWarning),
    isTaskOver: isOver,
  };
}

const digestsMatch = (a, b) => !a || !b || String(a).toLowerCase() === String(b).toLowerCase();

// The offer behind a task: its ID, name, size and digest, owned by this
// device for an upload, by another (the task's peer when known) for a download.
export function taskOffer(t, state) {
  if (!t) return null;
  return (
    state.offers.find(
      (o) =>
        o && o.id === t.offerId && o.fileName === t.fileName && o.fileSize === t.fileSize &&
        digestsMatch(o.fileMD5, t.fileMD5) &&
        (t.direction === 'upload'
          ? o.ownerId === state.currentClientId
          : o.ownerId !== state.currentClientId && (!t.peerId || o.ownerId === t.peerId)),
    ) || null
  );
}

// The task the card shows: the active one, unless it is a dismissed terminated one.
export function shownTask(state) {
  const t = state.activeTask;
  if (!t) return null;
  if (isTerminated(t)) {
    const key = recordKey(t);
    if (!state.terminatedTasks.some((h) => !h.dismissed && recordKey(h) === key)) return null;
  }
  return t;
}

// An entry (or the shown task) is superseded when the shown task has its ID
// under another record key, or an undismissed entry with its ID has a larger generation.
export function superseded(entry, state) {
  const shown = state.activeTask;
  if (shown && shown.id === entry.id && recordKey(shown) !== recordKey(entry)) return true;
  const g = generationOf(entry);
  return state.terminatedTasks.some((h) => !h.dismissed && h.id === entry.id && generationOf(h) > g);
}

// The undismissed history entries other than the shown record.
export function historyEntries(state) {
  const shown = shownTask(state);
  const key = shown ? recordKey(shown) : null;
  return state.terminatedTasks.filter((h) => !h.dismissed && recordKey(h) !== key);
}

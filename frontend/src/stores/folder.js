// The folder pages' rules: the status label, texts of errors, the default
// join folder, queue and history rows, and the formats they show.

const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v) => (typeof v === 'string' ? v : '');

export const STALE_AFTER_MS = 10000;
export const OVERVIEW_EVERY_MS = 3000;
export const QUEUE_EVERY_MS = 1000;
export const CONFLICTS_EVERY_MS = 1500;
export const QUEUE_ROW_CAP = 500;

// Texts about an expired login: the login flow shows its own.
export function isLoginExpiredText(t) {
  const s = text(t);
  return s.includes('session expired') || s.includes('server returned 401');
}
export const shownError = (t) => (isLoginExpiredText(t) ? '' : text(t));
export const errorMessage = (e) => (e && typeof e.message === 'string' ? e.message : String(e ?? ''));

// The folder of this page: joined first, then available, then the room list.
export function currentFolder(handshake, rooms) {
  const hs = isObject(handshake) ? handshake : {};
  const joined = Array.isArray(hs.joined_rooms) ? hs.joined_rooms.filter((r) => isObject(r) && text(r.room_id)) : [];
  if (joined.length) {
    const r = joined[0];
    return { roomId: r.room_id, name: text(r.display_name), joined: true, localPath: text(r.local_path) };
  }
  const avail = Array.isArray(hs.available_rooms) ? hs.available_rooms.filter((r) => isObject(r) && text(r.room_id)) : [];
  if (avail.length) return { roomId: avail[0].room_id, name: text(avail[0].display_name), joined: false, localPath: '' };
  const first = Array.isArray(rooms) ? rooms.find((x) => isObject(x) && isObject(x.room) && text(x.room.room_id)) : null;
  if (first) return { roomId: first.room.room_id, name: text(first.room.display_name), joined: false, localPath: '' };
  return null;
}

export const folderTitle = (f) => (f ? f.name.trim() || f.roomId : '');

// The overview as the page reads it; null for an answer of another shape.
export function overviewFrom(answer, roomId) {
  if (!isObject(answer) || answer.room_id !== roomId) return null;
  return {
    ...answer,
    state: text(answer.state),
    peers: Array.isArray(answer.peers) ? answer.peers.filter(isObject) : [],
  };
}

export const isRunning = (o) => !!o && o.state !== '' && o.state !== 'paused' && o.state !== 'stopped';
export const connectedPeers = (o) => (o ? o.peers.filter((p) => p.connected === true) : []);

const BUSY_STATES = ['scanning', 'scan-waiting', 'sync-waiting', 'sync-preparing', 'syncing', 'cleaning'];

// { text, colour, conflicts } of a joined folder; the first matching row wins.
export function statusLabel(o, stale) {
  if (stale || !o) return { text: '同步状态待更新', colour: 'grey' };
  if (o.state === 'paused') return { text: '已暂停同步', colour: 'yellow' };
  if (!isRunning(o)) return { text: '同步未启动', colour: 'yellow' };
  if (o.state === 'error' && o.folder_missing === true) {
    return { text: '同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接', colour: 'yellow' };
  }
  if (num(o.scan_failures) > 0) return { text: '扫描未完成，请查看队列重试', colour: 'yellow' };
  if (o.state === 'error') return { text: '同步遇到问题，请暂停后恢复重试', colour: 'yellow' };
  if (num(o.conflicts) > 0) return { text: num(o.conflicts) + ' 项冲突待处理', colour: 'red', conflicts: true };
  if (num(o.failed_files) > 0) return { text: '有文件未能同步，请查看队列', colour: 'yellow' };
  if (o.waiting_channel === true) return { text: '正在建立传输通道…', colour: 'yellow' };
  if (num(o.busy_files) > 0) return { text: '文件正在使用，等待同步', colour: 'yellow' };
  if (BUSY_STATES.includes(o.state) || o.scan_pending === true || num(o.pending_files) > 0 || num(o.active_files) > 0) {
    return { text: '正在处理更改', colour: 'primary' };
  }
  const peers = connectedPeers(o);
  if (peers.length && peers.every((p) => p.index_matched === true)) {
    return { text: '已与当前连接设备核对一致', colour: 'green', hover: '最近一次核对结果，不包含离线设备' };
  }
  if (peers.length) return { text: '本机暂无待处理文件', colour: 'grey' };
  return { text: '等待同步连接', colour: 'grey' };
}

// Icon name by platform text.
export function platformIcon(platform) {
  const p = text(platform).toLowerCase();
  if (p.includes('mac') || p.includes('darwin')) return 'laptop';
  if (p.includes('win')) return 'monitor';
  if (p.includes('ios') || p.includes('android')) return 'phone';
  return 'laptop';
}

export function deviceName(displayName, hostName) {
  return text(displayName).trim() || text(hostName).trim() || '(未命名)';
}

// The shown name of a device record; this computer's uses its profile.
export function deviceRowName(d, isLocal, profile) {
  if (isLocal && isObject(profile) && (text(profile.display_name).trim() || text(profile.hostname).trim())) {
    return deviceName(profile.display_name, profile.hostname);
  }
  return deviceName(d.display_name, d.hostname);
}

// The device rows of an answer of FolderListDevices; null for another shape.
export function devicesFrom(answer) {
  if (!isObject(answer) || !Array.isArray(answer.items)) return null;
  return answer.items.filter((d) => isObject(d) && typeof d.device_id === 'string');
}

// Status text of a device row on the Sync page.
export function deviceStatusText({ joined, isLocal, overview, stale, deviceId }) {
  if (!joined) return isLocal ? '待加入' : '账户设备';
  if (isLocal) return overview && overview.state === 'paused' ? '已暂停' : '已加入';
  if (stale) return '同步连接待确认';
  return connectedPeers(overview).some((p) => p.device_id === deviceId) ? '同步已连接' : '等待同步连接';
}

// Resume errors in their order.
const KEPT_TEXTS = [
  '请选择本机文件夹的完整路径',
  '无法创建或访问此文件夹，请检查路径和访问权限',
  '请选择可访问的文件夹',
  '无法读取此文件夹，请检查访问权限',
  '此同步文件夹已绑定其他本地目录，请先退出同步再加入新目录',
  '本机同步设置暂不可用',
  '本机暂停状态暂不可用',
];
const EXACT_TEXTS = {
  'auth: session expired (server returned 401)': '登录已过期，请重新登录后重试',
  'auth: session changed': '登录状态已变化，请刷新状态后重试',
  'folder subsystem not initialized': '同步尚未准备好，请重新打开应用后重试',
  'SQLite not opened; check storage path': '本机同步数据暂不可用，请重新打开应用后重试',
  'device_id 未就绪 (handshake 返空)': '设备信息尚未就绪，请稍后重试',
};
const SERVER_ERROR = /^folder server error: http=(\d{3}) code=([a-z0-9_]*) msg=/;

// A folder server error's status and code, or null.
function serverError(s) {
  const m = SERVER_ERROR.exec(s);
  return m ? { status: Number(m[1]), code: m[2] } : null;
}

// The service is not there: a status of 500 to 599, or a 404 without a code
// of the service's own (a server that lacks the API), never a network or
// folder fault.
const SERVICE_DOWN = '同步服务暂不可用，请稍后重试';
const serviceDown = (e) => !!e && ((e.status >= 500 && e.status <= 599) || (e.status === 404 && e.code === 'http_404'));

// The text after "设备列表获取失败:" for a failed device list: a folder server
// error never shows as its raw line.
export function deviceListErrorText(raw) {
  const s = text(raw).trim();
  if (has(EXACT_TEXTS, s)) return EXACT_TEXTS[s];
  const e = serverError(s);
  if (!e) return s;
  if (e.status === 401) return '登录已过期，请重新登录后重试';
  if (serviceDown(e)) return SERVICE_DOWN;
  if (e.status === 404 && (e.code === 'device_not_found' || e.code === 'device_not_in_room')) return '设备同步信息已变化，请刷新状态后重试';
  return '同步配置暂不可用，请刷新状态后重试';
}

// The wizard's text for a failed creation: a server that lacks the API is
// no fault of the network or the folder.
export function createErrorText(raw) {
  const e = serverError(text(raw));
  return e && e.status === 404 && e.code === 'http_404' ? SERVICE_DOWN : '创建未完成，请检查网络和所选文件夹后重试';
}

export function resumeErrorText(raw) {
  let s = text(raw);
  if (s.startsWith('start engine: ') || s.startsWith('new engine: ')) return '本机同步启动失败，请重新打开应用后重试';
  let stripped = false;
  for (const p of ['device handshake 失败: ', 'join room: ']) {
    if (s.startsWith(p)) {
      s = s.slice(p.length);
      stripped = true;
      break;
    }
  }
  if (KEPT_TEXTS.includes(s)) return s;
  if (has(EXACT_TEXTS, s)) return EXACT_TEXTS[s];
  const e = serverError(s);
  if (e) {
    const { status, code } = e;
    if (status === 401) return '登录已过期，请重新登录后重试';
    if (serviceDown(e)) return SERVICE_DOWN;
    if (status === 410 && code === 'room_archived') return '此同步文件夹已归档，请先从已归档中恢复';
    if (status === 404 && code === 'room_not_found') return '此同步文件夹暂不可用，请刷新状态后重试';
    if (status === 404 && (code === 'device_not_found' || code === 'device_not_in_room')) return '设备同步信息已变化，请刷新状态后重试';
    if (status === 403 && code === 'room_not_owned_by_user') return '此账户无法恢复该同步文件夹，请确认登录账户';
    return '同步配置暂不可用，请刷新状态后重试';
  }
  return stripped ? '同步配置验证未完成，请检查网络后重试' : '恢复同步未完成，请检查网络和本地文件夹后重试';
}

// A folder name safe on every desktop file system.
const DEVICE_NAME = /^(con|prn|aux|nul|conin\$|conout\$|com[1-9¹²³]|lpt[1-9¹²³])(\..*)?$/iu;
export function cleanFolderName(name) {
  let s = Array.from(text(name), (c) => (c.charCodeAt(0) < 32 || '<>:"/\\|?*'.includes(c) ? '_' : c)).join('');
  s = s.trim().replace(/[. ]+$/u, '');
  if (s === '' || DEVICE_NAME.test(s)) return '同步文件夹';
  return s;
}

// The storage folder + "Pelorvane Sync" + the cleaned name; empty without a storage folder.
export function defaultJoinPath(storagePath, roomName) {
  const base = text(storagePath);
  if (base === '') return '';
  const sep = base.includes('\\') ? '\\' : '/';
  const trimmed = base.length > 1 && base.endsWith(sep) ? base.slice(0, -1) : base;
  return trimmed + (trimmed.endsWith(sep) ? '' : sep) + 'Pelorvane Sync' + sep + cleanFolderName(roomName);
}

// The last element of a path, for the wizard's name field.
export function lastPathElement(p) {
  const parts = text(p).split(/[\\/]+/).filter((x) => x !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

// A device name the service would refuse, before it is sent; '' when fine.
export function deviceNameProblem(name) {
  const s = text(name);
  if (/\p{Cc}/u.test(s)) return '设备名称不能包含换行或控制字符';
  if (Array.from(s.trim()).length > 128) return '设备名称不能超过 128 个字符';
  return '';
}

// ---- formats

const pad = (n) => String(n).padStart(2, '0');

// Local year-month-day hours:minutes:seconds; '' for no time.
export function localTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return (
    d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
    pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds())
  );
}
export const nsToMs = (ns) => (typeof ns === 'number' && Number.isFinite(ns) ? Math.floor(ns / 1e6) : NaN);

// The milliseconds of a service time text; NaN for none (also the zero time).
export function serviceTime(t) {
  if (typeof t !== 'string' || t === '' || t.startsWith('0001-01-01')) return NaN;
  return Date.parse(t);
}

// { value, unit }: KB below 1 MiB, MB below 1 GiB, else GB, one decimal.
export function byteParts(bytes) {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n === 0) return { value: '0', unit: 'KB' };
  if (n < 1024 ** 2) return { value: (n / 1024).toFixed(1), unit: 'KB' };
  if (n < 1024 ** 3) return { value: (n / 1024 ** 2).toFixed(1), unit: 'MB' };
  return { value: (n / 1024 ** 3).toFixed(1), unit: 'GB' };
}
export function bytesText(bytes) {
  const p = byteParts(bytes);
  return p.value + ' ' + p.unit;
}

export function durationText(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '—';
  if (ms < 1000) return Math.round(ms) + ' 毫秒';
  if (ms < 60000) return (Math.floor(ms / 100) / 10).toFixed(1) + ' 秒';
  const s = Math.floor(ms / 1000);
  if (s < 3600) return Math.floor(s / 60) + ' 分 ' + (s % 60) + ' 秒';
  return Math.floor(s / 3600) + ' 小时 ' + Math.floor((s % 3600) / 60) + ' 分';
}

// Whole days, rounded up, left of the 30 days after archiving; null when unreadable.
export function archivedDaysLeft(archivedAt, now) {
  const at = serviceTime(archivedAt);
  if (Number.isNaN(at)) return null;
  const DAY = 86400000;
  return Math.max(0, Math.ceil((at + 30 * DAY - now) / DAY));
}

// ---- the queue dialog

const STATE_ORDER = ['in_progress', 'queued', 'failed', 'done'];
const rank = (s) => (STATE_ORDER.includes(s) ? STATE_ORDER.indexOf(s) : STATE_ORDER.length);

function queueCompare(a, b) {
  const d = rank(a.state) - rank(b.state);
  if (d) return d;
  if (a.state === 'queued') return num(a.priority) - num(b.priority) || num(a.detected_at) - num(b.detected_at);
  if (a.state === 'done') return num(b.completed_at) - num(a.completed_at);
  return num(a.detected_at) - num(b.detected_at);
}

export const GIB = 1024 ** 3;

// The rows of current tasks (no done ones) in their order, at most the cap, and how many were left out.
export function queueRows(items, cap = QUEUE_ROW_CAP) {
  const all = (Array.isArray(items) ? items : []).filter((r) => isObject(r) && r.state !== 'done');
  all.sort(queueCompare);
  return { rows: all.slice(0, cap), hidden: Math.max(0, all.length - cap) };
}

export function progressPercent(r) {
  const size = num(r.file_size);
  if (size <= 0) return null;
  return Math.min(100, Math.floor((Math.max(0, num(r.progress_bytes)) / size) * 100));
}

export function queueLabel(r) {
  if (r.state === 'queued' && r.error_text === 'file_busy') return '文件正在使用，等待同步';
  if (r.state === 'failed' && r.error_text === 'scan_failed') return '扫描失败';
  if (r.state === 'queued' && r.error_text === 'retry_pending') return '等待重试';
  if (r.state === 'in_progress') {
    const p = progressPercent(r);
    return p === null ? '传输中' : '传输中 ' + p + '%';
  }
  const labels = { queued: '待传', done: '完成', failed: '失败' };
  return has(labels, r.state) ? labels[r.state] : '状态待更新';
}

export function queuePath(r) {
  const p = text(r.rel_path);
  if (p !== '') return p;
  return r.error_text === 'scan_failed' ? '同步文件夹' : '(未知路径)';
}

export const bigQueuedNote = (r) => r.state === 'queued' && r.error_text !== 'file_busy' && num(r.file_size) > GIB;

// History rows newest first; a failed record is hidden behind its live row.
export function historyRows(records, currentRows) {
  const live = new Set((currentRows || []).map((r) => r.direction + ':' + r.id));
  return (Array.isArray(records) ? records : [])
    .filter((h) => isObject(h) && !(h.result === 'failed' && live.has(h.direction + ':' + h.queue_id)))
    .sort((a, b) => num(b.completed_at_ms) - num(a.completed_at_ms) || num(b.id) - num(a.id));
}

export function historyResult(h) {
  if (h.result === 'sent') return '已发送';
  if (h.result === 'received') return '已接收';
  if (h.result === 'failed') return '失败';
  if (h.result === 'partial') return h.direction === 'up' ? '部分发送' : '已中断';
  return '—';
}

export function queueHeader(status) {
  const s = isObject(status) ? status : {};
  const failed = (x) => (isObject(x) ? num(x.failed) : 0);
  return {
    pending: num(s.upload_pending) + num(s.download_pending),
    failed: failed(s.upload) + failed(s.download),
    waiting: s.waiting_channel === true,
  };
}

// ---- conflicts

export const CONFLICT_ACTIONS = { keep_local: '保留本地', accept_peer: '采用对端', keep_both: '双份并存' };
export const actionName = (a) => (has(CONFLICT_ACTIONS, a) ? CONFLICT_ACTIONS[a] : text(a));

// Whether the number of conflicts or any entry's status changed.
export function conflictsChanged(before, after) {
  if (before.length !== after.length) return true;
  const was = new Map(before.map((c) => [c.RelPath, c.Status]));
  return after.some((c) => !was.has(c.RelPath) || was.get(c.RelPath) !== c.Status);
}

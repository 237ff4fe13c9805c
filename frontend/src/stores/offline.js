// Offline deliveries and shared rooms: labels, the byte format, the service's
// clock, the rules of every button, the upload starter and the identity
// shared by the Offline page and the Online page while the interface lives.
import { onBeforeUnmount, onMounted, reactive } from 'vue';
import * as bridge from '../bridge.js';
import { authState } from './login.js';

export const DELIVERY_LABELS = {
  checking_capacity: '等待安排上传',
  checking_upload: '正在核对上传',
  waiting_upload: '等待上传',
  uploading: '上传中',
  verifying: '校验中',
  upload_failed: '上传失败',
  ready: '可领取',
  queued: '排队中',
  downloading: '下载中',
  download_failed: '下载失败',
  completed: '已完成',
  expired: '已过期',
  failed: '失败',
};
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
export const deliveryLabel = (s) => (has(DELIVERY_LABELS, s) ? DELIVERY_LABELS[s] : '状态待确认');

const FILE_LABELS = {
  waiting_upload: '待上传', uploading: '待上传', verifying: '校验中', ready: '可下载', expired: '已过期', failed: '失败',
};
export const sharedFileLabel = (s) => (has(FILE_LABELS, s) ? FILE_LABELS[s] : '待确认');
const ROOM_LABELS = { expired: '房间已到期', checking_upload: '正在核对上传' };
export const roomLabel = (s) => (has(ROOM_LABELS, s) ? ROOM_LABELS[s] : '');

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];
// Bytes below 1024, else the largest unit that keeps the value at or above 1, one decimal at most.
export function bytesText(n) {
  if (typeof n !== 'number' || !Number.isInteger(n) || n < 0) return '—';
  if (n < 1024) return n + ' B';
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return Number(v.toFixed(1)) + ' ' + UNITS[u];
}

// A time of the service in milliseconds, or NaN.
export const timeOf = (t) => (typeof t === 'string' && t !== '' ? Date.parse(t) : NaN);

// Month, day, hour and minute in "zh-CN"; "" for a time that does not parse.
export function shortTime(t) {
  const ms = timeOf(t);
  if (!Number.isFinite(ms)) return '';
  return new Date(ms).toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
export function dateText(t) {
  const ms = timeOf(t);
  return Number.isFinite(ms) ? new Date(ms).toLocaleDateString('zh-CN') : '';
}

// The clocks the pages read; tests replace them.
export const clocks = {
  perf: () => globalThis.performance.now(),
  wall: () => Date.now(),
};

// The estimate of the service's time now: its "serverTime" plus the time
// elapsed since perfAt on the performance clock, else the local clock.
export function serverNow(serverTime, perfAt, perfNow) {
  const base = timeOf(serverTime);
  if (!Number.isFinite(base) || typeof perfAt !== 'number') return clocks.wall();
  return base + (perfNow - perfAt);
}

const reached = (t, now) => {
  const ms = timeOf(t);
  return Number.isFinite(ms) && now >= ms;
};

const UPLOAD_STATES = ['waiting_upload', 'uploading', 'upload_failed'];

// The status shown for a delivery at the service's time now.
export function derivedStatus(d, now) {
  if (d.status === 'ready' && reached(d.expiresAt, now)) return 'expired';
  if (UPLOAD_STATES.includes(d.status) && reached(d.uploadDeadline, now)) return 'checking_upload';
  return d.status;
}

// The reloads of the Offline page go on while a delivery is in one of these.
export const ACTIVE_DELIVERY = [
  'checking_capacity', 'checking_upload', 'waiting_upload', 'uploading', 'upload_failed', 'verifying', 'queued', 'downloading',
];

// The label of a row: "上传未开始" for a waiting delivery whose start failed.
export function rowStatusText(d, now, failed) {
  const s = derivedStatus(d, now);
  if (s === 'waiting_upload' && failed.has(d.id)) return '上传未开始';
  return deliveryLabel(s);
}

const DEADLINE_STATES = ['checking_capacity', 'waiting_upload', 'uploading', 'upload_failed', 'checking_upload'];

// Size (or progress) and the deadline of a row.
export function rowDetail(d) {
  const busy = d.status === 'uploading' || d.status === 'downloading';
  let text = busy ? bytesText(d.bytesDone) + ' / ' + bytesText(d.sizeBytes) : bytesText(d.sizeBytes);
  const upload = DEADLINE_STATES.includes(d.status) && shortTime(d.uploadDeadline);
  if (upload) text += ' · 上传截止 ' + upload;
  else if (shortTime(d.expiresAt)) text += ' · 领取截止 ' + shortTime(d.expiresAt);
  return text;
}

// The claim button of a received row, or null.
export function claimButton(d, now, claimed) {
  if (d.direction !== 'received') return null;
  if (d.status === 'ready' && !claimed.has(d.id) && !reached(d.expiresAt, now)) return '领取文件';
  if (d.status === 'download_failed') return '重试领取';
  if ((d.status === 'queued' || d.status === 'downloading') && !claimed.has(d.id)) return '继续领取';
  return null;
}

// The upload button of a sent row, or null.
export function uploadButton(d, now, failed) {
  if (d.direction !== 'sent') return null;
  const s = derivedStatus(d, now);
  if (s !== 'waiting_upload' && s !== 'upload_failed') return null;
  return s === 'upload_failed' || failed.has(d.id) ? '重试上传' : '上传文件';
}

// ---- the upload starter

export const UPLOAD_FAILED = '暂时无法上传，请检查源文件后重试。';
const started = new Set();
export const failedUploads = reactive(new Set());

// The automatic start: once per delivery while the interface lives.
export async function startUpload(id) {
  if (started.has(id)) return;
  started.add(id);
  try {
    const r = await bridge.call('StartOfflineRoomUpload', id);
    if (r && r.status === 'upload_failed') failedUploads.add(id);
    else failedUploads.delete(id);
  } catch (e) {
    failedUploads.add(id);
  }
}

// The user's resume; rejects with the page's text on failure.
export async function resumeUpload(id) {
  let r;
  try {
    r = await bridge.call('ResumeOfflineRoomUpload', id);
  } catch (e) {
    failedUploads.add(id);
    throw new Error(UPLOAD_FAILED);
  }
  if (r && r.status === 'upload_failed') {
    failedUploads.add(id);
    throw new Error(UPLOAD_FAILED);
  }
  failedUploads.delete(id);
  return r;
}

// ---- the identity picker

// "auto" (the account when signed in) or "guest"; the back end keeps the
// choice, the pages remember the last one they set.
export const identity = reactive({ mode: 'auto', busy: false });
export const IDENTITY_FAILED = '暂时无法切换投递身份，请重试。';

export async function setIdentity(mode) {
  if (identity.busy || (mode !== 'auto' && mode !== 'guest')) return false;
  identity.busy = true;
  try {
    await bridge.call('SetOfflineRoomIdentity', mode);
    identity.mode = mode;
    return true;
  } finally {
    identity.busy = false;
  }
}

// The identity part of a download's storage key.
export function identityKey() {
  if (authState.loggedIn && identity.mode === 'auto' && authState.masked) return 'account:' + authState.masked;
  return 'guest';
}

// ---- shared-room downloads

export const downloadKey = (who, roomId, versionId) => JSON.stringify(['offline-room-download', who, roomId, versionId]);

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch (e) {
    return null;
  }
}
export function storedRequestId(key) {
  const s = storage();
  const v = s ? s.getItem(key) : null;
  return typeof v === 'string' && v !== '' ? v : '';
}
export function keepRequestId(key, id) {
  const s = storage();
  if (s) s.setItem(key, id);
}
export function dropRequestId(key) {
  const s = storage();
  if (s) s.removeItem(key);
}

const HOUR = 3600 * 1000;

// Whether a shared file can be downloaded, and the button's label.
export function sharedDownload(room, file, now, hasStoredId) {
  if (!file || file.status !== 'ready') return null;
  const live = room.status !== 'expired';
  const exp = timeOf(room.expiresAt);
  const label = live ? '下载' : '继续下载';
  if (live && (!Number.isFinite(exp) || now < exp)) return label;
  if (Number.isFinite(exp) && now < exp + HOUR && hasStoredId) return label;
  return null;
}

// Whether the room takes uploads now.
export function uploadWindowOpen(room, now) {
  if (room.status === 'expired') return false;
  const dl = timeOf(room.uploadDeadline);
  return Number.isFinite(dl) && now < dl;
}

// ---- transfer requests

const RANK = { approved: 0, pending: 1, rejected: 2 };

// The request of this room for these choices whose expiry is still ahead,
// "approved" before "pending" before "rejected".
export function matchingRequest(requests, { roomKey, offerId, recipientId, retentionHours }, now) {
  let best = null;
  for (const r of requests) {
    if (r.roomKey !== roomKey || r.offerId !== offerId || r.recipientId !== recipientId) continue;
    if (r.retentionHours !== retentionHours || !has(RANK, r.status) || reached(r.expiresAt, now)) continue;
    if (!best || RANK[r.status] < RANK[best.status]) best = r;
  }
  return best;
}

// Incoming requests: pending, not expired, for an offer of this device.
export function incomingRequests(requests, state, now) {
  const own = new Set(state.offers.filter((o) => o && o.ownerId === state.currentClientId).map((o) => o.id));
  return requests.filter(
    (r) => r.roomKey === state.groupKey && r.status === 'pending' && !reached(r.expiresAt, now) && own.has(r.offerId),
  );
}

// Whether the page is shown (a document without the notion counts as shown).
export const pageVisible = () => !globalThis.document || globalThis.document.visibilityState !== 'hidden';

// The text of a failure for a message line.
export const errorText = (e, fallback) => (e && typeof e.message === 'string' && e.message.trim() ? e.message : fallback);

// For tests: forget what the interface remembered.
export function resetOfflineForTests() {
  started.clear();
  failedUploads.clear();
  identity.mode = 'auto';
  identity.busy = false;
}

// A section's clock ticking every second into perfNow and its reload every
// 10 s; onClose runs when the section goes.
export function usePolling(perfNow, reload, onClose) {
  let tick = null;
  let poll = null;
  onMounted(() => {
    tick = setInterval(() => (perfNow.value = clocks.perf()), 1000);
    poll = setInterval(reload, 10000);
  });
  onBeforeUnmount(() => {
    onClose();
    clearInterval(tick);
    clearInterval(poll);
  });
}

// Texts and rules of the Online page that need no component: device
// labels, offer sizes and kinds, the download button and the match of an
// offer with an unfinished download.
const last6 = (id) => String(id ?? '').slice(-6);

// "此设备" for this device, else "设备 …" and the last 6 characters of the ID.
export function deviceLabel(clientId, currentClientId) {
  if (clientId && clientId === currentClientId) return '此设备';
  return '设备 …' + last6(clientId);
}

// "…" and the last 6 characters of an ID (the whole ID when shorter).
export const shortId = (id) => '…' + last6(id);

// 0 or missing "0 B"; whole bytes; KB one decimal; MB and GB two decimals.
export function offerSizeText(bytes) {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n === 0) return '0 B';
  if (n < 1024) return Math.floor(n) + ' B';
  if (n < 1024 ** 2) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 ** 3) return (n / 1024 ** 2).toFixed(2) + ' MB';
  return (n / 1024 ** 3).toFixed(2) + ' GB';
}

const ARCHIVES = ['zip', 'tar', 'gz', '7z', 'rar'];

// The text after the last "." (none when the name starts with its only dot), lower-cased.
export function fileKind(name) {
  const s = String(name ?? '');
  const dot = s.lastIndexOf('.');
  return dot > 0 ? s.slice(dot + 1).toLowerCase() : '';
}
export const fileIcon = (name) => (ARCHIVES.includes(fileKind(name)) ? 'zip' : 'file');

// A name cut for display (whole characters, "…" in the middle); the whole
// name goes to the tooltip.
export function displayName(name, max = 80) {
  const chars = [...String(name ?? '')];
  if (chars.length <= max) return chars.join('');
  const head = Math.ceil((max - 1) * 0.6);
  const tail = max - 1 - head;
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - tail).join('');
}

// The last component of a folder path, split at "\" and "/".
export function folderName(path) {
  const parts = String(path ?? '').split(/[\\/]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

const digestsAgree = (a, b) => !a || !b || a.toLowerCase() === b.toLowerCase();

// The unfinished download that an offer of another member continues, or null.
export function matchUnfinished(offer, { unfinishedTasks, groupKey, currentClientId }) {
  if (!offer || offer.ownerId === currentClientId) return null;
  const md5 = typeof offer.fileMD5 === 'string' ? offer.fileMD5 : '';
  let candidates = (unfinishedTasks || []).filter(
    (e) =>
      e.direction === 'download' && e.groupKey === groupKey && e.fileName === offer.fileName &&
      e.fileSize === offer.fileSize && digestsAgree(typeof e.fileMD5 === 'string' ? e.fileMD5 : '', md5),
  );
  if (md5) {
    const same = candidates.filter((e) => typeof e.fileMD5 === 'string' && e.fileMD5 !== '' && digestsAgree(e.fileMD5, md5));
    if (same.length) candidates = same;
  }
  let best = null;
  for (const e of candidates) if (!best || e.updatedAt > best.updatedAt) best = e;
  return best;
}

const busy = (t) => !!t && (t.status === 'pending' || t.status === 'transferring');

// The download button of another member's offer: null when hidden (the
// offer of the task in the transfer card), else its label and, when
// disabled, the reason.
export function downloadButton(offer, state, startingOfferId) {
  const task = state.activeTask;
  if (task && task.offerId === offer.id) return null;
  const preparing = offer.status === 'preparing';
  const match = matchUnfinished(offer, state);
  let label = '下载';
  if (preparing) label = '准备中';
  else if (match && match.bytesDone > 0) label = '继续下载 ' + Math.floor(match.progressPct) + '%';
  const reason = downloadBlock(offer, state, startingOfferId);
  return { label, disabled: reason !== '', reason };
}

// Why a download of the offer cannot start now ("" when it can).
export function downloadBlock(offer, state, startingOfferId) {
  if (startingOfferId) return '正在发起下载，请稍候';
  if (busy(state.activeTask)) return '请等待当前传输完成后再下载';
  if (offer.status === 'preparing') return '文件正在准备，请稍候';
  if (ownerDeparted(offer, state)) return OWNER_DEPARTED;
  return '';
}

export const OWNER_DEPARTED = '对方已离开房间，回来后才能下载';

// Whether the offer's owner was seen leaving the room and is not back.
export function ownerDeparted(offer, state) {
  return Array.isArray(state.departedMembers) && state.departedMembers.includes(offer.ownerId);
}

// The "移除" button of an own offer.
export function removeButton(offer, state) {
  const task = state.activeTask;
  const locked = !!task && task.offerId === offer.id;
  return { disabled: locked, reason: locked ? '此文件仍关联当前传输记录，暂不可移除共享' : '移除共享文件' };
}

// The update indicator's reading of GetUpgradeState: phases, versions,
// byte counts and percent. The back end's own texts and progress are not
// shown; an answer that is not understood is refused (null).

const PHASES = ['idle', 'checking', 'downloading', 'verifying', 'preparing', 'staged', 'failed'];
const VERSION = /^v?\d{1,6}\.\d{1,6}\.\d{1,6}(?:[-+][\da-zA-Z.-]{1,48})?$/;

export const UPGRADE_TEXTS = {
  idle: ['暂无更新任务', '暂无更新任务'],
  checking: ['正在检查更新', '正在检查可用更新，软件可正常使用'],
  downloading: ['正在下载更新', '更新正在后台下载，软件可继续使用'],
  verifying: ['正在校验更新', '下载已完成，正在检查更新文件'],
  preparing: ['正在准备更新', '正在准备下次启动使用的新版本'],
  failed: ['更新暂不可用', '暂时无法更新，仍可使用当前版本'],
  ready: ['更新已准备好', '更新已准备好，下次启动生效'],
};

function count(v) {
  return Number.isSafeInteger(v) && v >= 0 ? v : 0;
}

// 1024-based units with a blank: whole bytes, KB/MB with one decimal, GB with two.
export function upgradeSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

export function normalizeUpgradeState(raw) {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  let phase = typeof raw.phase === 'string' && raw.phase ? raw.phase : raw.state;
  if (phase === 'applying') phase = 'preparing';
  if (phase === 'rollback') phase = 'failed';
  if (!PHASES.includes(phase)) return null;
  const ready = phase === 'staged' && raw.readyToRestart === true;
  if (phase === 'staged' && !ready) phase = 'preparing';
  const total = count(raw.totalBytes);
  let downloaded = count(raw.downloadedBytes);
  if (total > 0) downloaded = Math.min(downloaded, total);
  const known = total > 0 && raw.progressKnown !== false;
  let percent = null;
  if (ready) percent = 100;
  else if (phase === 'downloading' && known) percent = Math.min(99.9, Math.floor((downloaded / total) * 1000) / 10);
  else if ((phase === 'verifying' || phase === 'preparing') && known) percent = 99.9;
  else if (phase === 'checking') percent = 0;
  const version = (v) => (typeof v === 'string' && VERSION.test(v) ? v : '');
  const [title, detail] = UPGRADE_TEXTS[ready ? 'ready' : phase];
  let bytesText = '';
  if (downloaded > 0 || total > 0) {
    bytesText = known ? `${upgradeSize(downloaded)} / ${upgradeSize(total)}` : `已下载 ${upgradeSize(downloaded)}`;
  }
  return {
    phase,
    ready,
    title,
    detail,
    percent,
    percentText: percent === null ? '' : `${percent}%`,
    indeterminate: percent === null && phase !== 'failed',
    visible: phase !== 'idle',
    bytesText,
    currentVersion: version(raw.currentVersion),
    targetVersion: version(raw.targetVersion),
  };
}

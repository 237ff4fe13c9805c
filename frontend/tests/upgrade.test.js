import { describe, expect, test } from 'vitest';
import { normalizeUpgradeState, upgradeSize } from '../src/stores/upgrade.js';

const MiB = 1024 * 1024;

describe('normalizeUpgradeState', () => {
  test.each([
    ['not an object', 'x', null],
    ['unknown phase', { phase: 'exploding' }, null],
    ['idle hides', { phase: 'idle' }, { visible: false, title: '暂无更新任务', percentText: '' }],
    ['state when no phase', { state: 'checking' }, { phase: 'checking', percentText: '0%', title: '正在检查更新' }],
    ['applying is preparing', { state: 'applying' }, { phase: 'preparing', title: '正在准备更新', indeterminate: true }],
    ['rollback is failed', { phase: 'rollback' }, { phase: 'failed', indeterminate: false, title: '更新暂不可用' }],
    ['known download', { phase: 'downloading', downloadedBytes: 50 * MiB, totalBytes: 200 * MiB, progressKnown: true },
      { percentText: '25%', bytesText: '50.0 MB / 200.0 MB', indeterminate: false }],
    ['download nearly done', { phase: 'downloading', downloadedBytes: 9999, totalBytes: 10000 }, { percent: 99.9 }],
    ['unknown total', { phase: 'downloading', downloadedBytes: 1536, totalBytes: 0 },
      { percent: null, indeterminate: true, bytesText: '已下载 1.5 KB' }],
    ['bytes past the total', { phase: 'downloading', downloadedBytes: 900, totalBytes: 600 }, { bytesText: '600 B / 600 B' }],
    ['unsafe counts', { phase: 'downloading', downloadedBytes: -5, totalBytes: 2 ** 60 }, { bytesText: '', percent: null }],
    ['verifying known', { phase: 'verifying', totalBytes: 10, downloadedBytes: 10 }, { percent: 99.9 }],
    ['ready', { phase: 'staged', readyToRestart: true }, { ready: true, percentText: '100%', title: '更新已准备好', detail: '更新已准备好，下次启动生效' }],
    ['staged, not ready', { phase: 'staged', readyToRestart: 'yes' }, { phase: 'preparing', ready: false }],
    ['versions', { phase: 'checking', currentVersion: 'v2.11.29', targetVersion: '1.2.3.4' },
      { currentVersion: 'v2.11.29', targetVersion: '' }],
    ['pre-release version', { phase: 'checking', targetVersion: '2.12.0-beta.1' }, { targetVersion: '2.12.0-beta.1' }],
    ['progress of the back end unused', { phase: 'failed', progress: 50 }, { percent: null, percentText: '' }],
  ])('%s', (_, raw, want) => {
    const got = normalizeUpgradeState(raw);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

test.each([
  [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [MiB, '1.0 MB'], [1024 * MiB, '1.00 GB'],
])('size %d', (bytes, text) => expect(upgradeSize(bytes)).toBe(text));

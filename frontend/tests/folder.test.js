import { describe, expect, test } from 'vitest';
import {
  archivedDaysLeft, byteParts, bytesText, cleanFolderName, conflictsChanged, currentFolder, defaultJoinPath,
  deviceNameProblem, deviceStatusText, durationText, historyResult, historyRows, lastPathElement, localTime,
  platformIcon, queueHeader, queueLabel, queuePath, queueRows, resumeErrorText, statusLabel, deviceListErrorText, createErrorText,
} from '../src/stores/folder.js';

const ov = (o) => ({ room_id: 'R', state: 'idle', peers: [], ...o });
const peer = (o) => ({ device_id: 'B', connected: true, index_matched: true, ...o });

describe('the status label', () => {
  test.each([
    ['stale', ov({ state: 'paused' }), true, '同步状态待更新', 'grey'],
    ['no overview yet', null, false, '同步状态待更新', 'grey'],
    ['paused', ov({ state: 'paused', conflicts: 3 }), false, '已暂停同步', 'yellow'],
    ['stopped', ov({ state: 'stopped' }), false, '同步未启动', 'yellow'],
    ['no state', ov({ state: '' }), false, '同步未启动', 'yellow'],
    ['missing folder before scan failures', ov({ state: 'error', folder_missing: true, scan_failures: 1 }), false, '同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接', 'yellow'],
    ['missing folder only in error', ov({ folder_missing: true }), false, '等待同步连接', 'grey'],
    ['scan failures before error', ov({ state: 'error', scan_failures: 1 }), false, '扫描未完成，请查看队列重试', 'yellow'],
    ['error before conflicts', ov({ state: 'error', conflicts: 2 }), false, '同步遇到问题，请暂停后恢复重试', 'yellow'],
    ['conflicts', ov({ conflicts: 2, failed_files: 1 }), false, '2 项冲突待处理', 'red'],
    ['failed files', ov({ failed_files: 1, waiting_channel: true }), false, '有文件未能同步，请查看队列', 'yellow'],
    ['waiting channel', ov({ waiting_channel: true, busy_files: 1 }), false, '正在建立传输通道…', 'yellow'],
    ['busy files', ov({ busy_files: 1, state: 'syncing' }), false, '文件正在使用，等待同步', 'yellow'],
    ['state scan-waiting', ov({ state: 'scan-waiting', peers: [peer()] }), false, '正在处理更改', 'primary'],
    ['state cleaning', ov({ state: 'cleaning' }), false, '正在处理更改', 'primary'],
    ['scan pending', ov({ scan_pending: true }), false, '正在处理更改', 'primary'],
    ['pending files', ov({ pending_files: 4 }), false, '正在处理更改', 'primary'],
    ['active files', ov({ active_files: 1 }), false, '正在处理更改', 'primary'],
    ['all connected peers matched', ov({ peers: [peer(), peer({ device_id: 'C', connected: false, index_matched: false })] }), false, '已与当前连接设备核对一致', 'green'],
    ['a connected peer unmatched', ov({ peers: [peer(), peer({ device_id: 'C', index_matched: false })] }), false, '本机暂无待处理文件', 'grey'],
    ['no connected peer', ov({ peers: [peer({ connected: false })] }), false, '等待同步连接', 'grey'],
    ['unknown state counts as running', ov({ state: 'weird' }), false, '等待同步连接', 'grey'],
    ['numbers as text are not counts', ov({ conflicts: '2', failed_files: null }), false, '等待同步连接', 'grey'],
  ])('%s', (_, o, stale, text, colour) => {
    const l = statusLabel(o, stale);
    expect(l.text).toBe(text);
    expect(l.colour).toBe(colour);
  });

  test('the matched label carries its hover text; the conflict label opens the dialog', () => {
    expect(statusLabel(ov({ peers: [peer()] }), false).hover).toBe('最近一次核对结果，不包含离线设备');
    expect(statusLabel(ov({ conflicts: 1 }), false).conflicts).toBe(true);
  });
});

describe('the resume errors', () => {
  const server = (http, code) => `folder server error: http=${http} code=${code} msg=whatever`;
  test.each([
    ['start engine: disk', '本机同步启动失败，请重新打开应用后重试'],
    ['new engine: sqlite', '本机同步启动失败，请重新打开应用后重试'],
    ['join room: start engine: x', '同步配置验证未完成，请检查网络后重试'],
    ['请选择本机文件夹的完整路径', '请选择本机文件夹的完整路径'],
    ['join room: 无法创建或访问此文件夹，请检查路径和访问权限', '无法创建或访问此文件夹，请检查路径和访问权限'],
    ['device handshake 失败: 请选择可访问的文件夹', '请选择可访问的文件夹'],
    ['无法读取此文件夹，请检查访问权限', '无法读取此文件夹，请检查访问权限'],
    ['此同步文件夹已绑定其他本地目录，请先退出同步再加入新目录', '此同步文件夹已绑定其他本地目录，请先退出同步再加入新目录'],
    ['本机同步设置暂不可用', '本机同步设置暂不可用'],
    ['本机暂停状态暂不可用', '本机暂停状态暂不可用'],
    ['auth: session expired (server returned 401)', '登录已过期，请重新登录后重试'],
    ['device handshake 失败: auth: session changed', '登录状态已变化，请刷新状态后重试'],
    ['folder subsystem not initialized', '同步尚未准备好，请重新打开应用后重试'],
    ['SQLite not opened; check storage path', '本机同步数据暂不可用，请重新打开应用后重试'],
    ['device_id 未就绪 (handshake 返空)', '设备信息尚未就绪，请稍后重试'],
    [server(401, 'unauthorized'), '登录已过期，请重新登录后重试'],
    ['join room: ' + server(410, 'room_archived'), '此同步文件夹已归档，请先从已归档中恢复'],
    [server(410, 'gone'), '同步配置暂不可用，请刷新状态后重试'],
    [server(404, 'room_not_found'), '此同步文件夹暂不可用，请刷新状态后重试'],
    [server(404, 'device_not_found'), '设备同步信息已变化，请刷新状态后重试'],
    [server(404, 'device_not_in_room'), '设备同步信息已变化，请刷新状态后重试'],
    [server(403, 'room_not_owned_by_user'), '此账户无法恢复该同步文件夹，请确认登录账户'],
    [server(500, 'x'), '同步服务暂不可用，请稍后重试'],
    [server(599, 'x'), '同步服务暂不可用，请稍后重试'],
    ['join room: ' + server(404, 'http_404'), '同步服务暂不可用，请稍后重试'],
    [server(600, 'x'), '同步配置暂不可用，请刷新状态后重试'],
    [server(400, 'bad_request'), '同步配置暂不可用，请刷新状态后重试'],
    ['folder server error: http=404 code=Room msg=x', '恢复同步未完成，请检查网络和本地文件夹后重试'],
    ['folder server error: http=41 code=x msg=', '恢复同步未完成，请检查网络和本地文件夹后重试'],
    ['join room: join room: 本机同步设置暂不可用', '同步配置验证未完成，请检查网络后重试'],
    ['dial tcp: refused', '恢复同步未完成，请检查网络和本地文件夹后重试'],
    ['device handshake 失败: timeout', '同步配置验证未完成，请检查网络后重试'],
    ['', '恢复同步未完成，请检查网络和本地文件夹后重试'],
  ])('%s', (raw, shown) => expect(resumeErrorText(raw)).toBe(shown));
});

describe('the device list and creation errors', () => {
  const server = (status, code) => 'folder server error: http=' + status + ' code=' + code + ' msg=x';
  test.each([
    ['a server without the API', server(404, 'http_404'), '同步服务暂不可用，请稍后重试', '同步服务暂不可用，请稍后重试'],
    ['the service failing', server(503, 'http_503'), '同步服务暂不可用，请稍后重试', '创建未完成，请检查网络和所选文件夹后重试'],
    ['a device gone', server(404, 'device_not_found'), '设备同步信息已变化，请刷新状态后重试', '创建未完成，请检查网络和所选文件夹后重试'],
    ['another refusal', server(400, 'bad_request'), '同步配置暂不可用，请刷新状态后重试', '创建未完成，请检查网络和所选文件夹后重试'],
    ['an expired login', server(401, 'unauthorized'), '登录已过期，请重新登录后重试', '创建未完成，请检查网络和所选文件夹后重试'],
    ['not set up', 'folder subsystem not initialized', '同步尚未准备好，请重新打开应用后重试', '创建未完成，请检查网络和所选文件夹后重试'],
    ['a network error', 'network down', 'network down', '创建未完成，请检查网络和所选文件夹后重试'],
    ['nothing', '', '', '创建未完成，请检查网络和所选文件夹后重试'],
  ])('%s', (what, raw, listed, created) => {
    expect(deviceListErrorText(raw)).toBe(listed);
    expect(createErrorText(raw)).toBe(created);
  });
});

describe('the default join folder', () => {
  test.each([
    ['con.txt', '同步文件夹'],
    ['CON', '同步文件夹'],
    ['LPT¹', '同步文件夹'],
    ['com9.tar.gz', '同步文件夹'],
    ['com³', '同步文件夹'],
    ['Conin$', '同步文件夹'],
    ['conout$.log', '同步文件夹'],
    ['nul.', '同步文件夹'],
    ['   ', '同步文件夹'],
    ['...', '同步文件夹'],
    ['', '同步文件夹'],
    ['com0', 'com0'],
    ['lpt10', 'lpt10'],
    ['console', 'console'],
    ['auxiliary.txt', 'auxiliary.txt'],
    ['photos. . .', 'photos'],
    [' 工作 资料 ', '工作 资料'],
    ['a<b>c:d"e/f\\g|h?i*j', 'a_b_c_d_e_f_g_h_i_j'],
    ['tab\there\n', 'tab_here_'],
    ['<img src=x onerror=alert(1)>', '_img src=x onerror=alert(1)_'],
  ])('%j is cleaned to %j', (name, cleaned) => expect(cleanFolderName(name)).toBe(cleaned));

  test.each([
    ['C:\\Users\\me\\Pelorvane', 'con.txt', 'C:\\Users\\me\\Pelorvane\\Pelorvane Sync\\同步文件夹'],
    ['D:\\', '项目', 'D:\\Pelorvane Sync\\项目'],
    ['/home/me/Pelorvane/', 'docs', '/home/me/Pelorvane/Pelorvane Sync/docs'],
    ['/', 'docs', '/Pelorvane Sync/docs'],
    ['', 'docs', ''],
  ])('storage %j and room %j: %j', (storage, room, path) => expect(defaultJoinPath(storage, room)).toBe(path));

  test.each([
    ['C:\\data\\photos\\', 'photos'],
    ['/home/me/docs', 'docs'],
    ['/', ''],
  ])('last path element of %j', (p, name) => expect(lastPathElement(p)).toBe(name));
});

describe('the current folder', () => {
  const item = (id, name) => ({ room: { room_id: id, display_name: name }, device_count: 1 });
  test.each([
    ['joined first', { device_id: 'A', joined_rooms: [{ room_id: 'J', display_name: 'j', local_path: '/p' }], available_rooms: [{ room_id: 'V' }] }, [item('L')], { roomId: 'J', joined: true, localPath: '/p' }],
    ['then available', { device_id: 'A', joined_rooms: [], available_rooms: [{ room_id: 'V', display_name: 'v' }] }, [item('L')], { roomId: 'V', joined: false, localPath: '' }],
    ['then the room list', { device_id: 'A', joined_rooms: null }, [null, 'x', item('L', 'l')], { roomId: 'L', joined: false, localPath: '' }],
    ['entries without an id are passed over', { joined_rooms: [{ display_name: 'no id' }] }, [], null],
    ['none', null, 'not a list', null],
  ])('%s', (_, hs, rooms, want) => {
    const f = currentFolder(hs, rooms);
    if (want === null) expect(f).toBeNull();
    else expect(f).toMatchObject(want);
  });
});

describe('devices', () => {
  test.each([
    ['darwin', 'laptop'], ['macOS 14', 'laptop'], ['windows', 'monitor'], ['Win32', 'monitor'], ['android', 'phone'],
    ['iOS', 'phone'], ['linux', 'laptop'], ['', 'laptop'], [undefined, 'laptop'],
  ])('platform %j: %s', (p, icon) => expect(platformIcon(p)).toBe(icon));

  const o = ov({ peers: [peer({ device_id: 'B' }), peer({ device_id: 'C', connected: false })] });
  test.each([
    ['not joined, this computer', { joined: false, isLocal: true }, '待加入'],
    ['not joined, another device', { joined: false, isLocal: false }, '账户设备'],
    ['joined, this computer', { joined: true, isLocal: true, overview: o }, '已加入'],
    ['joined and paused, this computer', { joined: true, isLocal: true, overview: ov({ state: 'paused' }) }, '已暂停'],
    ['stale, another device', { joined: true, isLocal: false, overview: o, stale: true, deviceId: 'B' }, '同步连接待确认'],
    ['a connected peer', { joined: true, isLocal: false, overview: o, deviceId: 'B' }, '同步已连接'],
    ['a known, unconnected peer', { joined: true, isLocal: false, overview: o, deviceId: 'C' }, '等待同步连接'],
  ])('%s', (_, args, text) => expect(deviceStatusText(args)).toBe(text));

  test.each([
    ['a'.repeat(128), ''],
    ['名'.repeat(128), ''],
    ['😀'.repeat(128), ''],
    ['😀'.repeat(129), '设备名称不能超过 128 个字符'],
    ['  ' + 'a'.repeat(128) + '  ', ''],
    ['a'.repeat(129), '设备名称不能超过 128 个字符'],
    ['two\nlines', '设备名称不能包含换行或控制字符'],
    ['trailing newline\n', '设备名称不能包含换行或控制字符'],
    ['del\u007f', '设备名称不能包含换行或控制字符'],
    ['c1\u0085', '设备名称不能包含换行或控制字符'],
    ['', ''],
  ])('name %#', (name, problem) => expect(deviceNameProblem(name)).toBe(problem));
});

describe('formats', () => {
  test.each([
    [0, '0', 'KB'], [-5, '0', 'KB'], [NaN, '0', 'KB'], ['12', '0', 'KB'], [1, '0.0', 'KB'], [1536, '1.5', 'KB'],
    [1024 ** 2 - 1, '1024.0', 'KB'], [1024 ** 2, '1.0', 'MB'], [1024 ** 3 - 1, '1024.0', 'MB'], [1024 ** 3, '1.0', 'GB'],
    [5.25 * 1024 ** 4, '5376.0', 'GB'],
  ])('bytes %s: %s %s', (n, value, unit) => {
    expect(byteParts(n)).toEqual({ value, unit });
    expect(bytesText(n)).toBe(value + ' ' + unit);
  });

  test.each([
    [null, '—'], [undefined, '—'], [-1, '—'], ['5', '—'], [0, '0 毫秒'], [999, '999 毫秒'], [1000, '1.0 秒'],
    [1250, '1.2 秒'], [59999, '59.9 秒'], [60000, '1 分 0 秒'], [3599999, '59 分 59 秒'], [3600000, '1 小时 0 分'],
    [90061000, '25 小时 1 分'],
  ])('duration %s: %s', (ms, text) => expect(durationText(ms)).toBe(text));

  test('local time is year-month-day hours:minutes:seconds; no time is empty', () => {
    expect(localTime(new Date(2026, 2, 1, 9, 5, 7).getTime())).toBe('2026-03-01 09:05:07');
    expect(localTime(0)).toBe('');
    expect(localTime(NaN)).toBe('');
  });

  const DAY = 86400000;
  const NOW = Date.parse('2026-03-31T12:00:00Z');
  test.each([
    ['just archived', '2026-03-31T12:00:00Z', 30],
    ['an hour ago', '2026-03-31T11:00:00Z', 30],
    ['exactly one day ago', '2026-03-30T12:00:00Z', 29],
    ['29.5 days ago', new Date(NOW - 29.5 * DAY).toISOString(), 1],
    ['exactly 30 days ago', new Date(NOW - 30 * DAY).toISOString(), 0],
    ['40 days ago', new Date(NOW - 40 * DAY).toISOString(), 0],
    ['in the future', new Date(NOW + DAY).toISOString(), 31],
    ['unreadable', 'yesterday', null],
    ['the zero time', '0001-01-01T00:00:00Z', null],
    ['missing', undefined, null],
  ])('archived days: %s', (_, at, days) => expect(archivedDaysLeft(at, NOW)).toBe(days));
});

describe('the queue dialog', () => {
  const row = (o) => ({
    id: 1, direction: 'down', rel_path: 'a', file_size: 100, progress_bytes: 0, state: 'queued', priority: 0,
    detected_at: 0, completed_at: 0, error_text: '', ...o,
  });
  test('order: in progress, queued by priority, failed by oldest, others; done rows left out', () => {
    const items = [
      row({ id: 1, state: 'weird', detected_at: 1 }),
      row({ id: 2, state: 'failed', detected_at: 9 }),
      row({ id: 3, state: 'queued', priority: 5, detected_at: 1 }),
      row({ id: 4, state: 'done', completed_at: 99 }),
      row({ id: 5, state: 'in_progress', detected_at: 7 }),
      row({ id: 6, state: 'queued', priority: 1, detected_at: 8 }),
      row({ id: 7, state: 'failed', detected_at: 3 }),
      row({ id: 8, state: 'in_progress', detected_at: 2 }),
      null,
    ];
    expect(queueRows(items).rows.map((r) => r.id)).toEqual([8, 5, 6, 3, 7, 2, 1]);
  });

  test('at most 500 rows, the rest counted', () => {
    const items = Array.from({ length: 503 }, (_, i) => row({ id: i, detected_at: i }));
    const { rows, hidden } = queueRows(items);
    expect(rows).toHaveLength(500);
    expect(hidden).toBe(3);
    expect(queueRows(items.slice(0, 500)).hidden).toBe(0);
  });

  test.each([
    [row({ error_text: 'file_busy' }), '文件正在使用，等待同步'],
    [row({ state: 'failed', error_text: 'scan_failed' }), '扫描失败'],
    [row({ error_text: 'retry_pending' }), '等待重试'],
    [row({ state: 'in_progress', progress_bytes: 50 }), '传输中 50%'],
    [row({ state: 'in_progress', progress_bytes: 999 }), '传输中 100%'],
    [row({ state: 'in_progress', progress_bytes: 1 }), '传输中 1%'],
    [row({ state: 'in_progress', file_size: 0 }), '传输中'],
    [row({}), '待传'],
    [row({ state: 'done' }), '完成'],
    [row({ state: 'failed' }), '失败'],
    [row({ state: 'failed', error_text: 'file_busy' }), '失败'],
    [row({ state: 'paused' }), '状态待更新'],
  ])('label %#: %s', (r, label) => expect(queueLabel(r)).toBe(label));

  test.each([
    [row({ rel_path: '', id: -5, state: 'failed', error_text: 'scan_failed' }), '同步文件夹'],
    [row({ rel_path: '' }), '(未知路径)'],
    [row({ rel_path: 'x/y.txt' }), 'x/y.txt'],
  ])('path %#', (r, p) => expect(queuePath(r)).toBe(p));

  test('header counts and the channel wait', () => {
    expect(queueHeader({ upload_pending: 2, download_pending: 3, upload: { failed: 1 }, download: { failed: 4 } })).toEqual({ pending: 5, failed: 5, waiting: false });
    expect(queueHeader({ upload: {}, download: null, waiting_channel: true })).toEqual({ pending: 0, failed: 0, waiting: true });
    expect(queueHeader('nonsense')).toEqual({ pending: 0, failed: 0, waiting: false });
  });

  test('records newest first, then highest id; a failed one hides behind its live row of the same direction', () => {
    const records = [
      { id: 1, direction: 'up', result: 'sent', completed_at_ms: 10, queue_id: 0 },
      { id: 2, direction: 'up', result: 'failed', completed_at_ms: 30, queue_id: 7 },
      { id: 3, direction: 'down', result: 'failed', completed_at_ms: 20, queue_id: 7 },
      { id: 4, direction: 'down', result: 'received', completed_at_ms: 20, queue_id: 8 },
      { id: 5, direction: 'up', result: 'partial', completed_at_ms: 5, queue_id: 9 },
    ];
    const live = [{ id: 7, direction: 'up', state: 'failed' }, { id: 9, direction: 'up', state: 'queued' }];
    expect(historyRows(records, live).map((h) => h.id)).toEqual([4, 3, 1, 5]);
  });

  test.each([
    [{ result: 'sent', direction: 'up' }, '已发送'],
    [{ result: 'received', direction: 'down' }, '已接收'],
    [{ result: 'failed', direction: 'up' }, '失败'],
    [{ result: 'partial', direction: 'up' }, '部分发送'],
    [{ result: 'partial', direction: 'down' }, '已中断'],
    [{ result: 'other', direction: 'down' }, '—'],
  ])('result %#: %s', (h, text) => expect(historyResult(h)).toBe(text));
});

test('conflict changes: the count or any entry status', () => {
  const a = [{ RelPath: 'x', Status: 'open' }, { RelPath: 'y', Status: 'open' }];
  expect(conflictsChanged(a, [{ RelPath: 'y', Status: 'open' }, { RelPath: 'x', Status: 'open' }])).toBe(false);
  expect(conflictsChanged(a, [{ RelPath: 'x', Status: 'resolving' }, { RelPath: 'y', Status: 'open' }])).toBe(true);
  expect(conflictsChanged(a, a.slice(1))).toBe(true);
  expect(conflictsChanged(a, [{ RelPath: 'x', Status: 'open' }, { RelPath: 'z', Status: 'open' }])).toBe(true);
});

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApp, h, nextTick, reactive } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';
import DevicesPage from '../src/pages/DevicesPage.vue';
import SyncAddPage from '../src/pages/SyncAddPage.vue';
import SyncPage from '../src/pages/SyncPage.vue';
import { resetLoginForTests, setAuthState } from '../src/stores/login.js';
import { answerConfirm, confirmState, toast } from '../src/toast.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

const T0 = Date.parse('2026-03-01T10:00:00Z');
const EXPIRED = 'auth: session expired (server returned 401)';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(T0);
  resetLoginForTests();
  setAuthState({ loggedIn: true, status: 'verified', masked: 'pv-****0001' });
  toast.text = '';
  confirmState.open = false;
});

let mounted = [];
afterEach(() => {
  for (const a of mounted) a.unmount();
  mounted = [];
  document.body.innerHTML = '';
  answerConfirm(false);
  vi.useRealTimers();
});

async function mountPage(component, path, profile = { hostname: 'THIS-PC', display_name: '我的电脑' }) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/sync', component: path === '/sync' ? component : { render: () => null } },
      { path: '/sync/add', component: path === '/sync/add' ? component : { render: () => null } },
      { path: '/devices', component: path === '/devices' ? component : { render: () => null } },
      { path: '/login', component: { render: () => null } },
      { path: '/online', component: { render: () => null } },
    ],
  });
  await router.push(path);
  const el = document.createElement('div');
  document.body.appendChild(el);
  const app = createApp({ render: () => h(component) });
  app.provide('app', { state: reactive({ deviceProfile: profile }) });
  app.use(router);
  app.mount(el);
  mounted.push(app);
  await flush();
  return { el, router, app };
}

const q = (el, id) => el.querySelector(`[data-testid=${id}]`);
const all = (el, id) => [...el.querySelectorAll(`[data-testid=${id}]`)];
const textOf = (el, id) => (q(el, id) ? q(el, id).textContent.trim() : null);
const tick = async (ms) => {
  vi.advanceTimersByTime(ms);
  await flush();
};

const device = (id, o) => ({
  device_id: id, user_uid: 1, machine_id: 'm' + id, hostname: 'HOST-' + id, platform: 'windows',
  registered_at: '2026-02-01T00:00:00Z', last_seen: new Date(T0 - 60000).toISOString(), ...o,
});
const roomItem = (id, name, count = 2) => ({ room: { room_id: id, user_uid: 1, display_name: name }, device_count: count });
const joinedHandshake = (o) => ({
  device_id: 'A', joined_rooms: [{ room_id: 'R1', display_name: '工作', local_path: '/home/me/work', settings: null }],
  available_rooms: [], ...o,
});
const overview = (o) => ({
  room_id: 'R1', state: 'idle', waiting_channel: false, pending_files: 0, active_files: 0, failed_files: 0, busy_files: 0,
  conflicts: 0, last_transfer_at_ms: 0, scan_pending: false, scan_failures: 0, manual_scan_pending: false,
  peers: [{ device_id: 'B', last_seen_at_ms: T0, connected: true, index_matched: true, index_received_at_ms: T0 }],
  ...o,
});

function syncRuntime(handlers = {}) {
  return fakeRuntime({
    GetMembershipInfo: { loggedIn: true, status: 'verified', masked: 'pv-****0001' },
    FolderListRooms: [roomItem('R1', '工作')],
    FolderListDevices: { items: [device('A', { platform: 'windows' }), device('B', { platform: 'darwin', display_name: '  笔记本  ' })] },
    FolderRefreshHandshake: joinedHandshake(),
    FolderSyncOverview: overview(),
    GetStoragePath: 'C:\\Users\\me\\Pelorvane',
    ...handlers,
  });
}

describe('the Sync page', () => {
  test('a joined folder: its label, this computer by the handshake id with its profile names, the peers', async () => {
    const rt = syncRuntime();
    const { el } = await mountPage(SyncPage, '/sync');
    expect(rt.callsOf('FolderListRooms')).toEqual([['FolderListRooms', false]]);
    expect(rt.callsOf('FolderSyncOverview')).toEqual([['FolderSyncOverview', 'R1']]);
    expect(textOf(el, 'sync-folder-name')).toBe('工作');
    expect(textOf(el, 'sync-status')).toBe('已与当前连接设备核对一致');
    const names = all(el, 'sync-device-name').map((n) => n.textContent);
    expect(names).toEqual(['我的电脑', '笔记本']);
    expect(all(el, 'sync-device-status').map((n) => n.textContent)).toEqual(['已加入', '同步已连接']);
    expect(el.querySelector('[data-device-id=A]').textContent).toContain('本机');
    expect(el.querySelector('[data-device-id=B] [data-icon]').dataset.icon).toBe('laptop');
    expect(el.querySelector('[data-device-id=A] [data-icon]').dataset.icon).toBe('monitor');
    expect(q(el, 'sync-now').disabled).toBe(false);
    expect(q(el, 'sync-alone')).toBeNull();
  });

  test('a room joined on another computer only: "待加入" and a join panel ending in the cleaned name', async () => {
    const rt = syncRuntime({
      FolderRefreshHandshake: { device_id: 'A', joined_rooms: [], available_rooms: [{ room_id: 'R2', display_name: 'con.txt' }] },
      FolderListRooms: [roomItem('R2', 'con.txt', 1)],
    });
    const { el } = await mountPage(SyncPage, '/sync');
    expect(rt.callsOf('FolderSyncOverview')).toHaveLength(0);
    expect(textOf(el, 'sync-status')).toBe('待加入');
    expect(all(el, 'sync-device-status').map((n) => n.textContent)).toEqual(['待加入', '账户设备']);
    q(el, 'sync-join').click();
    await flush();
    expect(q(el, 'join-path').value).toBe('C:\\Users\\me\\Pelorvane\\Pelorvane Sync\\同步文件夹');

    rt.handlers.FolderSelectLocalPath = () => {
      throw new Error('dialog');
    };
    q(el, 'join-browse').click();
    await flush();
    expect(textOf(el, 'join-error')).toBe('暂时无法选择文件夹，请重试');
    rt.handlers.FolderSelectLocalPath = '';
    q(el, 'join-browse').click();
    await flush();
    expect(q(el, 'join-path').value).toBe('C:\\Users\\me\\Pelorvane\\Pelorvane Sync\\同步文件夹');

    const input = q(el, 'join-path');
    input.value = '   ';
    input.dispatchEvent(new Event('input'));
    q(el, 'join-confirm').click();
    await flush();
    expect(textOf(el, 'join-error')).toBe('请先选择本地文件夹');
    expect(rt.callsOf('FolderAddLocal')).toHaveLength(0);

    input.value = '  D:\\sync\\a  ';
    input.dispatchEvent(new Event('input'));
    rt.handlers.FolderAddLocal = () => {
      throw new Error('join room: boom');
    };
    q(el, 'join-confirm').click();
    await flush();
    expect(textOf(el, 'join-error')).toBe('加入未完成，请检查网络和所选文件夹后重试');

    rt.handlers.FolderAddLocal = { room_id: 'R2', state: 'idle' };
    rt.handlers.FolderRefreshHandshake = joinedHandshake({ joined_rooms: [{ room_id: 'R2', display_name: 'con.txt', local_path: 'D:\\sync\\a' }] });
    rt.handlers.FolderSyncOverview = overview({ room_id: 'R2', peers: [] });
    q(el, 'join-confirm').click();
    await flush();
    expect(rt.callsOf('FolderAddLocal').at(-1)).toEqual(['FolderAddLocal', 'R2', 'D:\\sync\\a', 'con.txt']);
    expect(toast.text).toBe('本机已加入，请保持有文件的设备和本机同时在线');
    expect(q(el, 'join-panel')).toBeNull();
    expect(textOf(el, 'sync-status')).toBe('等待同步连接');
    expect(textOf(el, 'sync-alone')).toBe('在另一台设备登录同一账户并加入，即可开始同步。');
  });

  test('no folder: the empty text and "配置文件夹" opens the wizard', async () => {
    syncRuntime({ FolderRefreshHandshake: { device_id: 'A', joined_rooms: [], available_rooms: [] }, FolderListRooms: [], FolderListDevices: { items: [] } });
    const { el, router } = await mountPage(SyncPage, '/sync');
    expect(textOf(el, 'sync-empty')).toBe('暂无同步文件夹 · 点击右上「配置文件夹」开始');
    expect(textOf(el, 'sync-devices-empty')).toBe('暂无设备 · 在另一台电脑登录同一账户即可添加');
    q(el, 'sync-configure').click();
    await flush();
    expect(router.currentRoute.value.path).toBe('/sync/add');
  });

  test('failing reads for over 10 s: "同步状态待更新", "同步连接待确认" and no immediate check', async () => {
    const rt = syncRuntime();
    const { el } = await mountPage(SyncPage, '/sync');
    rt.handlers.FolderSyncOverview = () => {
      throw new Error('同步状态暂不可用，请刷新后重试');
    };
    await tick(3000);
    expect(rt.callsOf('FolderSyncOverview')).toHaveLength(2);
    // a failed read is stale at once; the old overview stays for the rest
    expect(textOf(el, 'sync-status')).toBe('同步状态待更新');
    expect(all(el, 'sync-device-status').map((n) => n.textContent)).toEqual(['已加入', '同步连接待确认']);
    expect(q(el, 'sync-now').disabled).toBe(true);
    rt.handlers.FolderSyncOverview = overview();
    await tick(3000);
    expect(textOf(el, 'sync-status')).toBe('已与当前连接设备核对一致');
    // a success older than 10 s is stale too
    rt.handlers.FolderSyncOverview = () => deferred().promise;
    await tick(3000);
    await tick(3000);
    await tick(3000);
    expect(textOf(el, 'sync-status')).toBe('已与当前连接设备核对一致');
    await tick(3000);
    expect(textOf(el, 'sync-status')).toBe('同步状态待更新');
  });

  test.each([
    ['null', null],
    ['a text', 'idle'],
    ['another room', overview({ room_id: 'R9' })],
    ['an array', [overview()]],
  ])('an overview answer of the wrong shape (%s) counts as a failed read', async (_, answer) => {
    const rt = syncRuntime({ FolderSyncOverview: answer });
    const { el } = await mountPage(SyncPage, '/sync');
    expect(textOf(el, 'sync-status')).toBe('同步状态待更新');
    rt.handlers.FolderSyncOverview = overview({ state: 'paused' });
    await tick(3000);
    expect(textOf(el, 'sync-status')).toBe('已暂停同步');
  });

  test('refresh answers of the wrong shape: the error banner, the page stays usable', async () => {
    const rt = syncRuntime({ FolderRefreshHandshake: null, FolderListRooms: 'x', FolderListDevices: { devices: [] } });
    const { el } = await mountPage(SyncPage, '/sync');
    expect(textOf(el, 'sync-empty')).toBe('暂无同步文件夹 · 点击右上「配置文件夹」开始');
    expect(q(el, 'sync-banner').textContent).toContain('暂时无法更新，请稍后重试');
    rt.handlers.FolderRefreshHandshake = joinedHandshake();
    rt.handlers.FolderListRooms = [roomItem('R1', '工作'), { room: null }, 7];
    rt.handlers.FolderListDevices = { items: [device('A'), { device_id: 5 }, null] };
    q(el, 'sync-refresh').click();
    await flush();
    expect(q(el, 'sync-banner')).toBeNull();
    expect(all(el, 'sync-device')).toHaveLength(1);
    expect(textOf(el, 'sync-status')).toBe('已与当前连接设备核对一致');
  });

  test('a 401 text is never shown; other failures are, and an action error can be dismissed', async () => {
    const rt = syncRuntime({
      FolderListDevices: () => {
        throw new Error(EXPIRED);
      },
    });
    const { el } = await mountPage(SyncPage, '/sync');
    expect(q(el, 'sync-banner')).toBeNull();
    expect(el.textContent).not.toContain('401');
    rt.handlers.FolderOpenLocalPath = () => {
      throw new Error('open failed');
    };
    q(el, 'sync-open').click();
    await flush();
    expect(textOf(el, 'sync-banner-text')).toContain('暂时无法打开本地文件夹，请确认目录仍然存在');
    q(el, 'sync-banner-dismiss').click();
    await nextTick();
    expect(q(el, 'sync-banner')).toBeNull();
    rt.handlers.FolderListDevices = () => {
      throw new Error('folder server error: http=502 code=bad_gateway msg=');
    };
    q(el, 'sync-refresh').click();
    await flush();
    expect(textOf(el, 'sync-banner-text')).toBe('暂时无法更新，请稍后重试');
  });

  test('pausing: "已暂停同步", "恢复同步", this computer "已暂停"; resume errors are translated', async () => {
    const rt = syncRuntime({ FolderStopEngine: null });
    const { el } = await mountPage(SyncPage, '/sync');
    rt.handlers.FolderSyncOverview = overview({ state: 'paused' });
    q(el, 'sync-pause').click();
    await flush();
    expect(rt.callsOf('FolderStopEngine')).toEqual([['FolderStopEngine', 'R1']]);
    expect(textOf(el, 'sync-status')).toBe('已暂停同步');
    expect(textOf(el, 'sync-resume')).toBe('恢复同步');
    expect(all(el, 'sync-device-status')[0].textContent).toBe('已暂停');
    expect(textOf(el, 'sync-hint')).toBe('请先恢复同步');
    expect(q(el, 'sync-now').disabled).toBe(true);
    expect(q(el, 'sync-now').title).toBe('请先恢复同步');

    rt.handlers.FolderAddLocal = () => {
      throw new Error('join room: folder server error: http=410 code=room_archived msg=archived');
    };
    q(el, 'sync-resume').click();
    await flush();
    expect(rt.callsOf('FolderAddLocal')).toEqual([['FolderAddLocal', 'R1', '/home/me/work', '工作']]);
    expect(textOf(el, 'sync-banner-text')).toBe('此同步文件夹已归档，请先从已归档中恢复');
  });

  test('one action at a time: while a pause runs nothing else starts and overview reads wait', async () => {
    const stop = deferred();
    const rt = syncRuntime({ FolderStopEngine: () => stop.promise, FolderOpenLocalPath: null, FolderSyncNow: null });
    const { el } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-pause').click();
    await flush();
    for (const id of ['sync-open', 'sync-now', 'sync-pause', 'sync-refresh']) expect(q(el, id).disabled).toBe(true);
    q(el, 'sync-open').click();
    q(el, 'sync-now').click();
    await tick(3000);
    expect(rt.callsOf('FolderOpenLocalPath')).toHaveLength(0);
    expect(rt.callsOf('FolderSyncNow')).toHaveLength(0);
    expect(rt.callsOf('FolderSyncOverview')).toHaveLength(1);
    stop.resolve(null);
    await flush();
    expect(rt.callsOf('FolderRefreshHandshake')).toHaveLength(2);
    expect(rt.callsOf('FolderSyncOverview')).toHaveLength(2);
  });

  test('late answers: an overview from before an action, or for a folder no longer current, is dropped', async () => {
    const reads = [];
    const rt = syncRuntime({
      FolderSyncOverview: () => {
        const d = deferred();
        reads.push(d);
        return d.promise;
      },
      FolderSyncNow: null,
    });
    const { el } = await mountPage(SyncPage, '/sync');
    reads[0].resolve(overview());
    await flush();
    await tick(3000);
    expect(reads).toHaveLength(2);
    // the check starts while that read is out
    q(el, 'sync-now').click();
    await flush();
    expect(toast.text).toBe('已安排检查，结果会自动更新');
    expect(reads).toHaveLength(3);
    reads[1].resolve(overview({ state: 'paused' }));
    await flush();
    expect(textOf(el, 'sync-status')).toBe('正在处理更改');
    expect(q(el, 'sync-now').disabled).toBe(true);
    reads[2].resolve(overview());
    await flush();
    expect(textOf(el, 'sync-status')).toBe('已与当前连接设备核对一致');

    // another folder becomes current while a read of the first is out
    await tick(3000);
    expect(reads).toHaveLength(4);
    rt.handlers.FolderRefreshHandshake = joinedHandshake({ joined_rooms: [{ room_id: 'R2', display_name: '新', local_path: '/n' }] });
    rt.emit('folder_membership', { event: 'joined', device_name: 'x', room_id: 'R2' });
    await flush();
    expect(reads).toHaveLength(5);
    reads[3].resolve(overview({ state: 'paused' }));
    await flush();
    expect(textOf(el, 'sync-status')).toBe('同步状态待更新');
    reads[4].resolve(overview({ room_id: 'R2', conflicts: 2 }));
    await flush();
    expect(textOf(el, 'sync-status')).toBe('2 项冲突待处理');
    expect(textOf(el, 'sync-conflicts')).toBe('处理冲突 2');
  });

  test('leaving asks first; timers, the event and the click listener end with the page', async () => {
    const rt = syncRuntime({ FolderLeaveRoom: null });
    const { el, app } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-more').click();
    await nextTick();
    expect(q(el, 'menu-leave')).not.toBeNull();
    document.body.click();
    await nextTick();
    expect(q(el, 'menu-leave')).toBeNull();
    q(el, 'sync-more').click();
    await nextTick();
    q(el, 'menu-leave').click();
    await flush();
    expect(confirmState.title).toBe('退出此同步文件夹?');
    expect(confirmState.confirmText).toBe('退出同步');
    answerConfirm(false);
    await flush();
    expect(rt.callsOf('FolderLeaveRoom')).toHaveLength(0);
    q(el, 'sync-more').click();
    await nextTick();
    q(el, 'menu-leave').click();
    await flush();
    answerConfirm(true);
    await flush();
    expect(rt.callsOf('FolderLeaveRoom')).toEqual([['FolderLeaveRoom', 'R1']]);
    expect(toast.text).toBe('已退出同步,本地文件保留');

    expect(rt.listenerCount('folder_membership')).toBe(1);
    app.unmount();
    mounted = mounted.filter((a) => a !== app);
    expect(rt.listenerCount('folder_membership')).toBe(0);
    const before = rt.calls.length;
    await tick(10000);
    expect(rt.calls.length).toBe(before);
  });

  test('renaming: an empty name is refused before the call, a failure keeps the panel', async () => {
    const rt = syncRuntime({ FolderRenameRoom: () => { throw new Error('x'); } });
    const { el } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-more').click();
    await nextTick();
    q(el, 'menu-rename').click();
    await nextTick();
    const input = q(el, 'rename-name');
    expect(input.value).toBe('工作');
    input.value = '   ';
    input.dispatchEvent(new Event('input'));
    q(el, 'rename-confirm').click();
    await flush();
    expect(textOf(el, 'rename-error')).toBe('名称不能为空');
    expect(rt.callsOf('FolderRenameRoom')).toHaveLength(0);
    input.value = ' 新名字 ';
    input.dispatchEvent(new Event('input'));
    q(el, 'rename-confirm').click();
    await flush();
    expect(rt.callsOf('FolderRenameRoom')).toEqual([['FolderRenameRoom', 'R1', '新名字']]);
    expect(textOf(el, 'rename-error')).toBe('名称未保存，请重试');
  });

  test('signed out: the gate with its title and points, no folder calls', async () => {
    setAuthState({ loggedIn: false, status: 'signed_out' });
    const rt = syncRuntime();
    const { el } = await mountPage(SyncPage, '/sync');
    expect(el.textContent).toContain('多台设备持续同步同一个目录,修改自动传递。');
    expect(el.textContent).toContain('保留历史版本 · 冲突自动标记');
    expect(rt.callsOf('FolderListRooms')).toHaveLength(0);
    setAuthState({ loggedIn: true, status: 'verified', masked: 'k' });
    await flush();
    expect(rt.callsOf('FolderListRooms')).toHaveLength(1);
  });
});

describe('the queue dialog', () => {
  test('rounds every second, never overlapping; failures keep the data; failed records hide behind their row', async () => {
    const rounds = [];
    const rt = syncRuntime({
      FolderQueueStatusGet: () => {
        const d = deferred();
        rounds.push(d);
        return d.promise;
      },
      FolderQueueItems: [
        { id: 7, direction: 'up', rel_path: '<b>x</b>.txt', file_size: 2048, progress_bytes: 0, state: 'failed', priority: 0, detected_at: 1, completed_at: 0, error_text: '' },
        { id: -3, direction: 'up', rel_path: '', file_size: 0, progress_bytes: 0, state: 'failed', priority: 0, detected_at: 2, completed_at: 0, error_text: 'scan_failed' },
        { id: 8, direction: 'down', rel_path: 'big.iso', file_size: 2 * 1024 ** 3, progress_bytes: 0, state: 'queued', priority: 0, detected_at: 3, completed_at: 0, error_text: '' },
      ],
      FolderTransferHistory: [
        { id: 1, direction: 'up', rel_path: '<b>x</b>.txt', file_size: 2048, completed_at_ms: T0, duration_ms: 1500, result: 'failed', queue_id: 7 },
        { id: 2, direction: 'down', rel_path: 'done.txt', file_size: 10, completed_at_ms: T0 - 1000, duration_ms: null, result: 'received', queue_id: 4 },
      ],
      FolderQueueRetry: null,
    });
    const { el } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-queue').click();
    await flush();
    expect(rounds).toHaveLength(1);
    await tick(1000);
    await tick(1000);
    expect(rounds).toHaveLength(1);
    rounds[0].resolve({ room_id: 'R1', upload: { failed: 2 }, download: { queued: 1 }, upload_pending: 0, download_pending: 1, waiting_channel: false });
    await flush();
    const dialog = document.querySelector('[data-testid=queue-dialog]');
    expect(textOf(dialog, 'queue-header')).toBe('待处理 1 · 失败 2');
    expect(all(dialog, 'queue-path').map((n) => n.textContent)).toEqual(['big.iso', '<b>x</b>.txt', '同步文件夹']);
    expect(dialog.querySelector('b')).toBeNull();
    expect(all(dialog, 'queue-state').map((n) => n.textContent)).toEqual(['待传', '失败', '扫描失败']);
    expect(dialog.textContent).toContain('大文件,小文件传完后开始');
    expect(all(dialog, 'queue-clear')).toHaveLength(1);
    expect(all(dialog, 'history-result').map((n) => n.textContent)).toEqual(['已接收']);
    expect(dialog.textContent).toContain('—');

    await tick(1000);
    expect(rounds).toHaveLength(2);
    rounds[1].reject(new Error('x'));
    await flush();
    expect(textOf(dialog, 'queue-error')).toBe('传输记录暂未刷新，稍后自动重试');
    expect(all(dialog, 'queue-row')).toHaveLength(3);

    all(dialog, 'queue-retry')[1].click();
    await flush();
    expect(rt.callsOf('FolderQueueRetry')).toEqual([['FolderQueueRetry', -3, 'up']]);
    expect(toast.text).toBe('已安排重新检查，结果会自动更新');
    rt.handlers.FolderQueueRetry = () => {
      throw new Error('扫描任务已更新，请刷新后重试');
    };
    all(dialog, 'queue-retry')[1].click();
    await flush();
    expect(textOf(dialog, 'queue-request-error')).toBe('扫描任务已更新，请刷新后重试');
    rt.handlers.FolderQueueRetry = () => {
      throw new Error('database is locked');
    };
    all(dialog, 'queue-retry')[0].click();
    await flush();
    expect(textOf(dialog, 'queue-request-error')).toBe('暂时无法重试，请稍后再试');
  });

  test('no data yet and a failure: "暂时无法读取传输记录"; wrong shapes count as failures', async () => {
    syncRuntime({ FolderQueueStatusGet: { room_id: 'R1' }, FolderQueueItems: 'x', FolderTransferHistory: [] });
    const { el } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-queue').click();
    await flush();
    expect(textOf(document.body, 'queue-error')).toBe('暂时无法读取传输记录');
  });
});

describe('the conflicts dialog', () => {
  const conflict = (o) => ({
    RoomID: 'R1', RelPath: '<img src=x onerror=alert(1)>', DetectedAt: T0 * 1e6, ConflictType: 'version_concurrent',
    ConflictCopyPath: '', Status: 'open', ResolveAction: '', ...o,
  });
  test('entries as text, resolve with "双份并存", a change re-reads the overview', async () => {
    let list = [conflict({}), conflict({ RelPath: 'B.txt', ConflictType: 'case_conflict', Status: 'failed', ResolveAction: 'accept_peer', ConflictCopyPath: 'B (copy).txt' })];
    const rt = syncRuntime({
      FolderSyncOverview: overview({ conflicts: 2 }),
      FolderListConflicts: () => list,
      FolderResolveConflict: null,
    });
    const { el } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-status').click();
    await flush();
    const dialog = document.querySelector('[data-testid=conflicts-dialog]');
    expect(all(dialog, 'conflict-path').map((n) => n.textContent)).toEqual(['<img src=x onerror=alert(1)>', 'B.txt']);
    expect(document.querySelector('img')).toBeNull();
    expect(dialog.textContent).toContain('大小写冲突');
    expect(dialog.textContent).toContain('副本: B (copy).txt');
    expect(textOf(dialog, 'conflict-note')).toBe('上次处理未完成(采用对端)，可稍后重试');
    q(dialog, 'conflict-keep_both').click();
    await flush();
    expect(rt.callsOf('FolderResolveConflict')).toEqual([['FolderResolveConflict', 'R1', '<img src=x onerror=alert(1)>', 'keep_both']]);
    expect(toast.text).toBe('已提交处理: <img src=x onerror=alert(1)>');
    q(dialog, 'conflict-retry').click();
    await flush();
    expect(rt.callsOf('FolderResolveConflict').at(-1)).toEqual(['FolderResolveConflict', 'R1', 'B.txt', 'accept_peer']);

    const reads = rt.callsOf('FolderSyncOverview').length;
    list = [conflict({ Status: 'resolving', ResolveAction: 'keep_both' })];
    await tick(1500);
    expect(textOf(dialog, 'conflict-note')).toBe('⏳ 正在处理(双份并存)…完成后自动从列表消失');
    expect(rt.callsOf('FolderSyncOverview').length).toBeGreaterThan(reads);
    list = [];
    await tick(1500);
    expect(textOf(dialog, 'conflicts-empty')).toBe('当前没有待处理的冲突');
    rt.handlers.FolderListConflicts = () => {
      throw new Error('x');
    };
    await tick(1500);
    expect(textOf(dialog, 'conflicts-error')).toBe('冲突状态暂时无法更新，正在重试');
  });
});

describe('the archived dialog', () => {
  test('rooms with archived_at, days left, unarchive asks first', async () => {
    const rt = syncRuntime({
      FolderListRooms: (archived) =>
        archived
          ? [
              { room: { room_id: 'abcdef123456', display_name: '旧', archived_at: new Date(T0 - 10.5 * 86400000).toISOString() }, device_count: 1 },
              { room: { room_id: 'zz', display_name: '', archived_at: 'not a time' }, device_count: 1 },
              { room: { room_id: 'live', display_name: 'x' }, device_count: 1 },
            ]
          : [roomItem('R1', '工作')],
      FolderUnarchiveRoom: null,
    });
    const { el } = await mountPage(SyncPage, '/sync');
    q(el, 'sync-more').click();
    await nextTick();
    q(el, 'menu-archived').click();
    await flush();
    const metas = all(document.body, 'archived-meta').map((n) => n.textContent);
    expect(metas).toHaveLength(2);
    expect(metas[0]).toMatch(/^归档于 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d · 剩 20 天可恢复$/);
    expect(metas[1]).toBe('归档于 时间未知 · 剩 未知 天可恢复');
    all(document.body, 'archived-restore')[1].click();
    await flush();
    expect(confirmState.message).toBe('房间「zz」将从归档恢复为活跃,可继续同步。');
    answerConfirm(true);
    await flush();
    expect(rt.callsOf('FolderUnarchiveRoom')).toEqual([['FolderUnarchiveRoom', 'zz']]);
    expect(toast.text).toBe('已恢复');
  });
});

describe('the wizard', () => {
  test('the folder fills an empty name; create calls with an empty room id and opens the Sync page', async () => {
    const rt = fakeRuntime({ FolderSelectLocalPath: 'C:\\data\\照片\\', FolderAddLocal: { room_id: 'N', state: 'idle' } });
    const { el, router } = await mountPage(SyncAddPage, '/sync/add');
    expect(q(el, 'wizard-create').disabled).toBe(true);
    q(el, 'wizard-browse').click();
    await flush();
    expect(q(el, 'wizard-path').value).toBe('C:\\data\\照片\\');
    expect(q(el, 'wizard-name').value).toBe('照片');
    q(el, 'wizard-create').click();
    await flush();
    expect(rt.callsOf('FolderAddLocal')).toEqual([['FolderAddLocal', '', 'C:\\data\\照片\\', '照片']]);
    expect(toast.text).toBe('「照片」已创建，请在另一台设备登录同一账户并加入');
    expect(router.currentRoute.value.path).toBe('/sync');
  });

  test.each([
    [EXPIRED, ''],
    ['auth: session expired', ''],
    ['folder server error: http=500 code=x msg=', '创建未完成，请检查网络和所选文件夹后重试'],
    ['folder server error: http=404 code=http_404 msg=', '同步服务暂不可用，请稍后重试'],
  ])('a failed creation (%s)', async (raw, shown) => {
    fakeRuntime({ FolderAddLocal: () => { throw new Error(raw); } });
    const { el, router } = await mountPage(SyncAddPage, '/sync/add');
    for (const [id, v] of [['wizard-path', '/a'], ['wizard-name', 'n']]) {
      q(el, id).value = v;
      q(el, id).dispatchEvent(new Event('input'));
    }
    await nextTick();
    q(el, 'wizard-create').click();
    await flush();
    expect(textOf(el, 'wizard-error') ?? '').toBe(shown);
    expect(router.currentRoute.value.path).toBe('/sync/add');
  });

  test('without the bound method: "客户端 API 未就绪,请稍候再试"', async () => {
    fakeRuntime({});
    const { el } = await mountPage(SyncAddPage, '/sync/add');
    q(el, 'wizard-browse').click();
    await flush();
    expect(toast.text).toBe('客户端 API 未就绪,请稍候再试');
  });
});

describe('the Devices page', () => {
  const devicesRuntime = (handlers = {}) =>
    fakeRuntime({
      GetMembershipInfo: { loggedIn: true, status: 'verified', masked: 'k' },
      FolderListDevices: {
        items: [
          device('A', { display_name: '', hostname: 'THIS-PC' }),
          device('B', { display_name: '<img src=x onerror=alert(1)>', hostname: 'HOST-B', platform: 'android' }),
          device('C', { hostname: '', platform: '', last_seen: '0001-01-01T00:00:00Z' }),
        ],
      },
      FolderRefreshHandshake: { device_id: 'A', joined_rooms: [], available_rooms: [] },
      GetWorkbenchStats: { thisMonthTransferredBytes: 1536 * 1024, thisMonthContributedBytes: 0, peakSpeedMbps: 12.345 },
      FolderRenameDevice: null,
      FolderRemoveDevice: null,
      ...handlers,
    });

  test('tiles, rows as text, this computer marked without a remove action', async () => {
    devicesRuntime();
    const { el } = await mountPage(DevicesPage, '/devices', { hostname: 'THIS-PC', display_name: '' });
    expect(textOf(el, 'tile-devices')).toBe('3');
    expect(textOf(el, 'tile-transferred')).toBe('1.5 MB');
    expect(textOf(el, 'tile-contributed')).toBe('0 KB · 中转');
    expect(textOf(el, 'tile-peak')).toBe('12.3 Mb/s');
    expect(all(el, 'device-name').map((n) => n.textContent)).toEqual(['THIS-PC', '<img src=x onerror=alert(1)>', '(未命名)']);
    expect(el.querySelector('img')).toBeNull();
    const a = el.querySelector('[data-device-id=A]');
    expect(a.textContent).toContain('本机');
    expect(a.querySelector('[data-testid=device-remove]')).toBeNull();
    expect(a.querySelector('[data-testid=device-online]')).not.toBeNull();
    const b = el.querySelector('[data-device-id=B]');
    expect(b.textContent).toContain('计算机名：HOST-B');
    expect(b.querySelector('[data-icon]').dataset.icon).toBe('phone');
    const c = el.querySelector('[data-device-id=C]');
    expect(c.textContent).toContain('unknown · 从未');
    expect(c.querySelector('[data-testid=device-online]')).toBeNull();
  });

  test('rename: refused names send nothing; Enter saves, Escape cancels; the kept error is shown as it is', async () => {
    const rt = devicesRuntime();
    const { el } = await mountPage(DevicesPage, '/devices');
    const open = async (id) => {
      el.querySelector(`[data-device-id=${id}] [data-testid=device-rename]`).click();
      await flush();
      return q(el, 'device-name-input');
    };
    const type = async (input, v, key) => {
      input.value = v;
      input.dispatchEvent(new Event('input'));
      input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      await flush();
    };
    let input = await open('B');
    await type(input, '名'.repeat(129), 'Enter');
    expect(textOf(el, 'devices-action-error')).toBe('设备名称不能超过 128 个字符');
    await type(input, 'a\tb', 'Enter');
    expect(textOf(el, 'devices-action-error')).toBe('设备名称不能包含换行或控制字符');
    expect(rt.callsOf('FolderRenameDevice')).toHaveLength(0);
    await type(input, 'x', 'Escape');
    expect(q(el, 'device-name-input')).toBeNull();
    input = await open('B');
    await type(input, '  ' + '名'.repeat(128) + ' ', 'Enter');
    expect(rt.callsOf('FolderRenameDevice')).toEqual([['FolderRenameDevice', 'B', '名'.repeat(128)]]);
    expect(rt.callsOf('FolderListDevices')).toHaveLength(2);
    expect(q(el, 'device-name-input')).toBeNull();

    rt.handlers.FolderRenameDevice = () => {
      throw new Error('名称已在账号保存，本机信息暂未保存，请刷新重试');
    };
    input = await open('A');
    await type(input, '', 'Enter');
    expect(rt.callsOf('FolderRenameDevice').at(-1)).toEqual(['FolderRenameDevice', 'A', '']);
    expect(textOf(el, 'devices-action-error')).toBe('名称已在账号保存，本机信息暂未保存，请刷新重试');
    rt.handlers.FolderRenameDevice = () => {
      throw new Error('folder server error: http=500 code=x msg=');
    };
    await type(q(el, 'device-name-input'), 'y', 'Enter');
    expect(textOf(el, 'devices-action-error')).toBe('名称保存失败，请重试');
  });

  test('remove asks first; errors in the error line; read errors with retry; a 401 text hidden', async () => {
    const rt = devicesRuntime({ FolderRemoveDevice: () => { throw new Error('设备不存在'); } });
    const { el } = await mountPage(DevicesPage, '/devices');
    el.querySelector('[data-device-id=B] [data-testid=device-remove]').click();
    await flush();
    expect(confirmState.title).toBe('移除设备「<img src=x onerror=alert(1)>」?');
    answerConfirm(true);
    await flush();
    expect(rt.callsOf('FolderRemoveDevice')).toEqual([['FolderRemoveDevice', 'B']]);
    expect(textOf(el, 'devices-action-error')).toBe('设备不存在');

    rt.handlers.FolderListDevices = () => {
      throw new Error('network down');
    };
    el.querySelector('[data-device-id=C] [data-testid=device-remove]').click();
    await flush();
    rt.handlers.FolderRemoveDevice = () => {
      throw new Error(EXPIRED);
    };
    answerConfirm(true);
    await flush();
    expect(q(el, 'devices-action-error')).toBeNull();
    expect(textOf(el, 'devices-error')).toContain('设备列表获取失败:network down');
    expect(all(el, 'device-row')).toHaveLength(3);
    rt.handlers.FolderListDevices = () => {
      throw new Error('folder server error: http=404 code=http_404 msg=');
    };
    q(el, 'devices-retry').click();
    await flush();
    expect(textOf(el, 'devices-error')).toContain('设备列表获取失败:同步服务暂不可用，请稍后重试');
    expect(el.textContent).not.toContain('folder server error');

    rt.handlers.FolderListDevices = () => {
      throw new Error(EXPIRED);
    };
    q(el, 'devices-retry').click();
    await flush();
    expect(q(el, 'devices-error')).toBeNull();
    expect(el.textContent).not.toContain('401');
    rt.handlers.FolderListDevices = 'not an object';
    const page2 = await mountPage(DevicesPage, '/devices');
    expect(textOf(page2.el, 'devices-error')).toContain('设备列表获取失败:加载失败');
    rt.handlers.FolderListDevices = { items: [] };
    q(page2.el, 'devices-retry').click();
    await flush();
    expect(textOf(page2.el, 'devices-empty')).toBe('暂无注册设备 · 在另一台电脑登录同一账户即可添加');
  });

  test('signed out: the gate', async () => {
    setAuthState({ loggedIn: false, status: 'signed_out' });
    const rt = devicesRuntime();
    const { el } = await mountPage(DevicesPage, '/devices');
    expect(el.textContent).toContain('设备管理');
    expect(el.textContent).toContain('设备可随时重命名、查看状态或下线');
    expect(rt.callsOf('FolderListDevices')).toHaveLength(0);
  });
});

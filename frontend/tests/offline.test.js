import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApp, h, nextTick } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';
import SharedRooms from '../src/components/offline/SharedRooms.vue';
import OfflinePage from '../src/pages/OfflinePage.vue';
import { createOfflineEntry } from '../src/stores/offline-entry.js';
import { resetLoginForTests, setAuthState } from '../src/stores/login.js';
import {
  bytesText, claimButton, clocks, derivedStatus, downloadKey, failedUploads, identityKey, incomingRequests,
  matchingRequest, resetOfflineForTests, rowStatusText, serverNow, sharedDownload, startUpload, uploadButton,
} from '../src/stores/offline.js';
import { createAppState } from '../src/stores/state.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

const T0 = Date.parse('2026-03-01T10:00:00Z');
const iso = (ms) => new Date(ms).toISOString();
const MIN = 60000;
const HOUR = 60 * MIN;

const realPerf = clocks.perf;
const realWall = clocks.wall;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(T0);
  clocks.perf = () => Date.now();
  clocks.wall = () => Date.now();
  resetOfflineForTests();
  resetLoginForTests();
  localStorage.clear();
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
});
afterEach(() => {
  vi.useRealTimers();
  clocks.perf = realPerf;
  clocks.wall = realWall;
});

const hide = (hidden) => Object.defineProperty(document, 'visibilityState', { value: hidden ? 'hidden' : 'visible', configurable: true });

describe('formats and rules', () => {
  test.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KiB'], [1536, '1.5 KiB'], [1024 ** 2, '1 MiB'], [1.25 * 1024 ** 3, '1.3 GiB'],
    [3 * 1024 ** 4, '3 TiB'], [5000 * 1024 ** 4, '5000 TiB'], [-1, '—'], [1.5, '—'], [undefined, '—'], ['12', '—'],
  ])('bytes %s: %s', (n, text) => expect(bytesText(n)).toBe(text));

  const d = (o) => ({ id: 'd1', direction: 'sent', status: 'waiting_upload', sizeBytes: 10, ...o });
  test.each([
    ['waiting before the deadline', d({ uploadDeadline: iso(T0 + MIN) }), 'waiting_upload', '等待上传', '上传文件'],
    ['waiting past the deadline', d({ uploadDeadline: iso(T0 - 1) }), 'checking_upload', '正在核对上传', null],
    ['uploading past the deadline', d({ status: 'uploading', uploadDeadline: iso(T0) }), 'checking_upload', '正在核对上传', null],
    ['failed upload', d({ status: 'upload_failed', uploadDeadline: iso(T0 + MIN) }), 'upload_failed', '上传失败', '重试上传'],
    ['ready past its expiry', d({ status: 'ready', expiresAt: iso(T0 - 1) }), 'expired', '已过期', null],
    ['ready before its expiry', d({ status: 'ready', expiresAt: iso(T0 + 1) }), 'ready', '可领取', null],
    ['an unknown status', d({ status: 'weird' }), 'weird', '状态待确认', null],
    ['no deadline', d({}), 'waiting_upload', '等待上传', '上传文件'],
  ])('%s', (_, row, status, label, button) => {
    expect(derivedStatus(row, T0)).toBe(status);
    expect(rowStatusText(row, T0, new Set())).toBe(label);
    expect(uploadButton(row, T0, new Set())).toBe(button);
  });

  test('a waiting delivery whose automatic start failed: "上传未开始" and "重试上传"', () => {
    const row = d({});
    expect(rowStatusText(row, T0, new Set(['d1']))).toBe('上传未开始');
    expect(uploadButton(row, T0, new Set(['d1']))).toBe('重试上传');
  });

  const r = (o) => ({ id: 'r1', direction: 'received', status: 'ready', expiresAt: iso(T0 + HOUR), ...o });
  test.each([
    ['ready', r({}), false, '领取文件'],
    ['ready, claimed here', r({}), true, null],
    ['ready past its expiry', r({ expiresAt: iso(T0) }), false, null],
    ['download failed', r({ status: 'download_failed' }), true, '重试领取'],
    ['queued', r({ status: 'queued' }), false, '继续领取'],
    ['downloading, claimed here', r({ status: 'downloading' }), true, null],
    ['completed', r({ status: 'completed' }), false, null],
    ['sent', r({ direction: 'sent' }), false, null],
  ])('claim button: %s', (_, row, claimedHere, label) => {
    expect(claimButton(row, T0, new Set(claimedHere ? ['r1'] : []))).toBe(label);
  });

  test('the service clock: its time plus the time elapsed since the list, else the local clock', () => {
    expect(serverNow(iso(T0 - HOUR), 1000, 4000)).toBe(T0 - HOUR + 3000);
    expect(serverNow('', 1000, 4000)).toBe(T0);
    expect(serverNow('not a time', 1000, 4000)).toBe(T0);
  });

  const req = (o) => ({
    id: 'x', roomKey: 'room1', offerId: 'o1', recipientId: 'peer', retentionHours: 24, status: 'pending',
    expiresAt: iso(T0 + HOUR), ...o,
  });
  const want = { roomKey: 'room1', offerId: 'o1', recipientId: 'peer', retentionHours: 24 };
  test.each([
    ['approved before pending before rejected', [req({ id: 'p' }), req({ id: 'j', status: 'rejected' }), req({ id: 'a', status: 'approved' })], 'a'],
    ['pending before rejected', [req({ id: 'j', status: 'rejected' }), req({ id: 'p' })], 'p'],
    ['the first of one status', [req({ id: 'p1' }), req({ id: 'p2' })], 'p1'],
    ['an expired approval is passed over', [req({ id: 'a', status: 'approved', expiresAt: iso(T0) }), req({ id: 'p' })], 'p'],
    ['another retention', [req({ retentionHours: 168 })], null],
    ['another room', [req({ roomKey: 'room2' })], null],
    ['another recipient', [req({ recipientId: 'me' })], null],
  ])('matching request: %s', (_, list, id) => {
    const m = matchingRequest(list, want, T0);
    expect(m ? m.id : null).toBe(id);
  });

  test('the badge counts pending, unexpired requests of this room for own offers', () => {
    const state = {
      ...createAppState(), groupKey: 'room1', currentClientId: 'me',
      offers: [{ id: 'o1', ownerId: 'me' }, { id: 'o2', ownerId: 'peer' }],
    };
    const list = [
      req({ id: 'yes' }),
      req({ id: 'theirs', offerId: 'o2' }),
      req({ id: 'approved', status: 'approved' }),
      req({ id: 'old', expiresAt: iso(T0 - 1) }),
      req({ id: 'elsewhere', roomKey: 'room2' }),
    ];
    expect(incomingRequests(list, state, T0).map((x) => x.id)).toEqual(['yes']);
  });

  const room = (o) => ({ id: 'R', status: 'active', expiresAt: iso(T0 + HOUR), ...o });
  const file = (o) => ({ id: 'F', versionId: 'V', status: 'ready', ...o });
  test.each([
    ['live, expiry ahead', room({}), file({}), T0, false, '下载'],
    ['live, no expiry', room({ expiresAt: '' }), file({}), T0, false, '下载'],
    ['not ready', room({}), file({ status: 'uploading' }), T0, false, null],
    ['expired, 30 min after, stored id', room({ status: 'expired' }), file({}), T0 + 90 * MIN, true, '继续下载'],
    ['expired, 30 min after, no stored id', room({ status: 'expired' }), file({}), T0 + 90 * MIN, false, null],
    ['expired, 61 min after, stored id', room({ status: 'expired' }), file({}), T0 + 121 * MIN, true, null],
    ['live past its expiry, stored id', room({}), file({}), T0 + 2 * MIN + HOUR, true, '下载'],
    ['live past its expiry, no stored id', room({}), file({}), T0 + 2 * MIN + HOUR, false, null],
  ])('shared download: %s', (_, rm, f, now, stored, label) => expect(sharedDownload(rm, f, now, stored)).toBe(label));

  test('the download key names the identity, the room and the version', async () => {
    expect(identityKey()).toBe('guest');
    setAuthState({ loggedIn: true, status: 'verified', masked: 'pv-****0001' });
    expect(identityKey()).toBe('account:pv-****0001');
    expect(downloadKey(identityKey(), 'R', 'V')).toBe('["offline-room-download","account:pv-****0001","R","V"]');
  });

  test('the automatic start runs once per delivery; a failure and success move it in and out of the failed set', async () => {
    const answers = [{ status: 'upload_failed' }];
    const rt = fakeRuntime({ StartOfflineRoomUpload: () => answers.shift() });
    await startUpload('d1');
    await startUpload('d1');
    expect(rt.callsOf('StartOfflineRoomUpload')).toHaveLength(1);
    expect(failedUploads.has('d1')).toBe(true);
    rt.handlers.StartOfflineRoomUpload = () => {
      throw new Error('no');
    };
    await startUpload('d2');
    expect(failedUploads.has('d2')).toBe(true);
  });
});

let mounted = [];
afterEach(() => {
  for (const a of mounted) a.unmount();
  mounted = [];
  document.body.innerHTML = '';
});

async function mountWithRouter(component, path = '/offline') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/offline', component },
      { path: '/login', component: { render: () => null } },
    ],
  });
  await router.push(path);
  const el = document.createElement('div');
  document.body.appendChild(el);
  const app = createApp({ render: () => h(component) });
  app.use(router);
  app.mount(el);
  mounted.push(app);
  await flush();
  return { el, router };
}

const delivery = (o) => ({
  id: 'd1', offerId: 'o1', roomKey: 'room1', fileName: 'a.bin', sizeBytes: 2048, direction: 'received', status: 'ready',
  expiresAt: iso(T0 + HOUR), serverTime: iso(T0), bytesDone: 0, ...o,
});

const pageRuntime = (handlers) =>
  fakeRuntime({
    GetMembershipInfo: { loggedIn: false, status: 'signed_out' },
    ListOfflineSharedRooms: [],
    GetOfflineTransferHistory: [],
    ...handlers,
  });

describe('the Offline page', () => {
  test('rows as text, the sent direction from the query, claims reload', async () => {
    let list = [
      delivery({ fileName: '<img src=x onerror=alert(1)>' }),
      delivery({ id: 'd2', direction: 'sent', status: 'waiting_upload', uploadDeadline: iso(T0 + HOUR) }),
    ];
    const rt = pageRuntime({ ListOfflineRoomDeliveries: () => list, ClaimOfflineRoomDelivery: { status: 'queued' } });
    const { el } = await mountWithRouter(OfflinePage);
    const names = () => [...el.querySelectorAll('[data-testid=delivery-name]')].map((n) => n.textContent);
    expect(names()).toEqual(['<img src=x onerror=alert(1)>']);
    expect(el.querySelector('img')).toBeNull();
    expect(el.textContent).toContain('房间 room1 · 2 KiB · 领取截止 ');
    list = [delivery({ status: 'queued' })];
    el.querySelector('[data-testid=delivery-claim]').click();
    await flush();
    expect(rt.callsOf('ClaimOfflineRoomDelivery')).toEqual([['ClaimOfflineRoomDelivery', 'd1']]);
    expect(el.querySelector('[data-testid=delivery-status]').textContent).toBe('排队中');
    // queued and claimed here: no "继续领取"
    expect(el.querySelector('[data-testid=delivery-claim]')).toBeNull();

    list = [delivery({ id: 'd2', direction: 'sent', status: 'waiting_upload', uploadDeadline: iso(T0 + HOUR) })];
    const sent = await mountWithRouter(OfflinePage, '/offline?direction=sent');
    expect(sent.el.textContent).toContain('上传截止');
    expect(sent.el.querySelector('[data-testid=delivery-upload]').textContent.trim()).toBe('上传文件');
  });

  test('a reply that is not a list shows the error and keeps the rows', async () => {
    let answer = [delivery({})];
    pageRuntime({ ListOfflineRoomDeliveries: () => answer });
    const { el } = await mountWithRouter(OfflinePage);
    answer = { not: 'a list' };
    el.querySelector('[data-testid=offline-refresh]').click();
    await flush();
    expect(el.querySelector('[data-testid=offline-error]').textContent).toBe('暂时无法获取投递记录，请刷新重试。');
    expect(el.querySelectorAll('[data-testid=delivery-row]')).toHaveLength(1);
  });

  test.each([
    ['an active delivery, shown', 'queued', false, 1],
    ['an active delivery, hidden page', 'queued', true, 0],
    ['only finished deliveries', 'completed', false, 0],
    ['waiting past its deadline counts as checking', 'waiting_upload', false, 1],
  ])('polling every 10 s: %s', async (_, status, hidden, reloads) => {
    const rt = pageRuntime({ ListOfflineRoomDeliveries: () => [delivery({ status, direction: 'sent', uploadDeadline: iso(T0 - 1) })] });
    await mountWithRouter(OfflinePage);
    expect(rt.callsOf('ListOfflineRoomDeliveries')).toHaveLength(1);
    hide(hidden);
    vi.advanceTimersByTime(10000);
    await flush();
    expect(rt.callsOf('ListOfflineRoomDeliveries')).toHaveLength(1 + reloads);
  });

  test('no reload while an action runs; only the newest load changes the page', async () => {
    const claim = deferred();
    const loads = [];
    const rt = pageRuntime({
      ListOfflineRoomDeliveries: () => {
        const d = deferred();
        loads.push(d);
        return d.promise;
      },
      ClaimOfflineRoomDelivery: () => claim.promise,
    });
    const { el } = await mountWithRouter(OfflinePage);
    loads[0].resolve([delivery({ status: 'download_failed' })]);
    await flush();
    el.querySelector('[data-testid=delivery-claim]').click();
    vi.advanceTimersByTime(10000);
    await flush();
    expect(rt.callsOf('ListOfflineRoomDeliveries')).toHaveLength(1);
    claim.resolve({ status: 'queued' });
    await flush();
    // two loads out: the older answers last and is dropped
    el.querySelector('[data-testid=offline-refresh]').click();
    await flush();
    expect(loads).toHaveLength(3);
    loads[2].resolve([delivery({ status: 'downloading', fileName: 'newest' })]);
    await flush();
    loads[1].resolve([delivery({ status: 'queued', fileName: 'older' })]);
    await flush();
    expect(el.querySelector('[data-testid=delivery-name]').textContent).toBe('newest');
  });

  test('identity: signed out shows the guest and "登录账号" with the redirect; a refused change says so', async () => {
    const rt = pageRuntime({ ListOfflineRoomDeliveries: [] });
    const { el, router } = await mountWithRouter(OfflinePage, '/offline?direction=sent');
    expect(el.querySelector('[data-testid=identity-guest]')).not.toBeNull();
    el.querySelector('[data-testid=identity-login]').click();
    await flush();
    expect(router.currentRoute.value.path).toBe('/login');
    expect(router.currentRoute.value.query.redirect).toBe('/offline?direction=sent');

    rt.handlers.GetMembershipInfo = { loggedIn: true, status: 'verified', masked: 'k' };
    rt.handlers.SetOfflineRoomIdentity = () => {
      throw new Error('no');
    };
    setAuthState({ loggedIn: true, status: 'verified', masked: 'k' });
    const page = await mountWithRouter(OfflinePage);
    const select = page.el.querySelector('[data-testid=identity-select]');
    expect(select.value).toBe('auto');
    select.value = 'guest';
    select.dispatchEvent(new Event('change'));
    await flush();
    expect(rt.callsOf('SetOfflineRoomIdentity')).toEqual([['SetOfflineRoomIdentity', 'guest']]);
    expect(page.el.textContent).toContain('暂时无法切换投递身份，请重试。');
    expect(select.value).toBe('auto');
    expect(page.el.textContent).toContain('暂无离线传输记录');
  });
});

const sharedRoom = (o) => ({
  id: 'R1', roomKey: 'KEY1', status: 'active', expiresAt: iso(T0 + 24 * HOUR), uploadDeadline: iso(T0 + HOUR),
  serverTime: iso(T0), usedBytes: 1536, fileCount: 1, isOwner: true, canUpload: true,
  files: [{ id: 'F1', versionId: 'V1', fileName: 'a.bin', sizeBytes: 10, status: 'ready', canUpload: false, canRemove: true }],
  ...o,
});

describe('the shared rooms', () => {
  test('a refused clipboard: "请手动复制邀请链接" with the link visible', async () => {
    const rt = pageRuntime({
      ListOfflineSharedRooms: () => [sharedRoom({})],
      InviteOfflineSharedRoom: { inviteUrl: 'https://x.example/i/abc', inviteId: 'inv_123456' },
      ClipboardSetText: async () => false,
    });
    rt.ClipboardSetText = async () => false;
    const { el } = await mountWithRouter(SharedRooms);
    expect(el.textContent).toContain('1.5 KiB / 10 GiB · 1 / 100 个文件');
    el.querySelector('[data-testid=invite-open]').click();
    await nextTick();
    el.querySelector('[data-testid=invite-create]').click();
    await flush();
    expect(rt.callsOf('InviteOfflineSharedRoom')).toEqual([['InviteOfflineSharedRoom', 'R1', 1]]);
    expect(el.querySelector('[data-testid=shared-message]').textContent).toBe('请手动复制邀请链接');
    expect(el.querySelector('[data-testid=invite-link]').value).toBe('https://x.example/i/abc');
    expect(el.querySelector('[data-testid=invite-revoke-new]')).not.toBeNull();
  });

  test('a failed download keeps its request id for the next attempt; success removes it', async () => {
    const ids = [];
    let fail = true;
    const rt = pageRuntime({
      ListOfflineSharedRooms: () => [sharedRoom({})],
      DownloadOfflineSharedFile: (room, file, id) => {
        ids.push(id);
        if (fail) throw new Error('离线领取授权不可用，请稍后重试');
        return null;
      },
    });
    const { el } = await mountWithRouter(SharedRooms);
    const key = downloadKey('guest', 'R1', 'V1');
    el.querySelector('[data-testid=shared-download]').click();
    await flush();
    expect(el.querySelector('[data-testid=shared-message]').textContent).toBe('离线领取授权不可用，请稍后重试');
    expect(localStorage.getItem(key)).toBe(ids[0]);
    fail = false;
    el.querySelector('[data-testid=shared-download]').click();
    await flush();
    expect(ids[1]).toBe(ids[0]);
    expect(localStorage.getItem(key)).toBeNull();
    expect(el.querySelector('[data-testid=shared-message]').textContent).toBe('已保存到接收目录');
    el.querySelector('[data-testid=shared-download]').click();
    await flush();
    expect(ids[2]).not.toBe(ids[0]);
    expect(rt.callsOf('DownloadOfflineSharedFile')[0].slice(1, 3)).toEqual(['R1', 'F1']);
  });

  test('two rooms show the selector; when the selected room goes, the first is selected', async () => {
    let rooms = [sharedRoom({}), sharedRoom({ id: 'R2', roomKey: 'KEY2' })];
    pageRuntime({ ListOfflineSharedRooms: () => rooms });
    const { el } = await mountWithRouter(SharedRooms);
    const select = el.querySelector('[data-testid=room-select]');
    expect([...select.options].map((o) => o.textContent)).toEqual(['KEY1', 'KEY2']);
    select.value = 'R2';
    select.dispatchEvent(new Event('change'));
    await nextTick();
    expect(el.querySelector('[data-testid=shared-room]').dataset.roomId).toBe('R2');
    rooms = [sharedRoom({ id: 'R3', roomKey: 'KEY3' })];
    vi.advanceTimersByTime(10000);
    await flush();
    expect(el.querySelector('[data-testid=shared-room]').dataset.roomId).toBe('R3');
    expect(el.querySelector('[data-testid=room-select]')).toBeNull();
    expect(el.querySelector('[data-testid=room-key]').textContent).toBe('房间 KEY3');
  });

  test('an ended room: "继续下载" in its first hour for an interrupted download only, no adding, no removing', async () => {
    const ended = sharedRoom({ status: 'expired', expiresAt: iso(T0 - 10 * MIN), uploadDeadline: iso(T0 - HOUR) });
    pageRuntime({ ListOfflineSharedRooms: () => [ended] });
    localStorage.setItem(downloadKey('guest', 'R1', 'V1'), 'req-1');
    const { el } = await mountWithRouter(SharedRooms);
    expect(el.querySelector('[data-testid=room-status]').textContent).toBe('房间已到期');
    expect(el.querySelector('[data-testid=shared-download]').textContent.trim()).toBe('继续下载');
    expect(el.querySelector('[data-testid=shared-add]')).toBeNull();
    expect(el.querySelector('[data-testid=shared-remove]')).toBeNull();
    expect(el.querySelector('[data-testid=invite-open]')).toBeNull();
    vi.advanceTimersByTime(51 * MIN);
    await nextTick();
    expect(el.querySelector('[data-testid=shared-download]')).toBeNull();
  });

  test('a join link goes to the back end as typed and selects the joined room', async () => {
    let rooms = [sharedRoom({})];
    const rt = pageRuntime({
      ListOfflineSharedRooms: () => rooms,
      JoinOfflineSharedRoom: () => {
        rooms = [sharedRoom({}), sharedRoom({ id: 'R2', roomKey: 'KEY2' })];
        return { id: 'R2' };
      },
    });
    const { el } = await mountWithRouter(SharedRooms);
    const input = el.querySelector('[data-testid=join-link]');
    input.value = '  pelorvane://offline/invite?x=<b>  ';
    input.dispatchEvent(new Event('input'));
    await nextTick();
    el.querySelector('[data-testid=join-room]').click();
    await flush();
    expect(rt.callsOf('JoinOfflineSharedRoom')).toEqual([['JoinOfflineSharedRoom', '  pelorvane://offline/invite?x=<b>  ']]);
    expect(el.querySelector('[data-testid=shared-room]').dataset.roomId).toBe('R2');
  });
});

describe('the Online page offline entry', () => {
  const joined = () =>
    Object.assign(createAppState(), {
      joined: true, groupKey: 'room1', currentClientId: 'me', members: ['peer'],
      offers: [{ id: 'o1', ownerId: 'me', fileName: 'a.bin', fileSize: 10, status: 'available' }],
    });

  test('requests every 6 s while shown; the upload pass also while hidden, one at a time', async () => {
    const passes = [];
    const rt = fakeRuntime({
      ListOfflineRoomRequests: [{ id: 'q', roomKey: 'room1', offerId: 'o1', status: 'pending', expiresAt: iso(T0 + HOUR) }],
      ListOfflineRoomDeliveries: () => {
        const d = deferred();
        passes.push(d);
        return d.promise;
      },
      StartOfflineRoomUpload: { status: 'uploading' },
    });
    const entry = createOfflineEntry(joined());
    await flush();
    expect(entry.incoming.value.map((r) => r.id)).toEqual(['q']);
    hide(true);
    vi.advanceTimersByTime(6000);
    await flush();
    expect(rt.callsOf('ListOfflineRoomRequests')).toHaveLength(1);
    expect(passes).toHaveLength(1); // the first pass is still out
    passes[0].resolve([
      { id: 'go', roomKey: 'room1', direction: 'sent', status: 'waiting_upload', offerId: 'o1', fileName: 'a.bin', sizeBytes: 10 },
      { id: 'size', roomKey: 'room1', direction: 'sent', status: 'waiting_upload', offerId: 'o1', fileName: 'a.bin', sizeBytes: 11 },
      { id: 'late', roomKey: 'room1', direction: 'sent', status: 'waiting_upload', offerId: 'o1', fileName: 'a.bin', sizeBytes: 10, uploadDeadline: iso(T0 - 1) },
      // the service's clock is ahead of this one: its deadline has passed
      { id: 'ahead', roomKey: 'room1', direction: 'sent', status: 'waiting_upload', offerId: 'o1', fileName: 'a.bin', sizeBytes: 10, uploadDeadline: iso(T0 + MIN), serverTime: iso(T0 + 2 * MIN) },
    ]);
    await flush();
    vi.advanceTimersByTime(6000);
    await flush();
    expect(passes).toHaveLength(2);
    expect(rt.callsOf('StartOfflineRoomUpload')).toEqual([['StartOfflineRoomUpload', 'go']]);
    hide(false);
    vi.advanceTimersByTime(6000);
    await flush();
    expect(rt.callsOf('ListOfflineRoomRequests')).toHaveLength(2);
    entry.stop();
  });

  test('a failed request list is marked and empties the list; a stale answer is dropped', async () => {
    const answers = [];
    fakeRuntime({
      ListOfflineRoomRequests: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
      ListOfflineRoomDeliveries: [],
    });
    const entry = createOfflineEntry(joined());
    entry.reloadRequests();
    await flush();
    answers[1].reject(new Error('down'));
    await flush();
    expect(entry.view.listError).toBe(true);
    answers[0].resolve([{ id: 'old', roomKey: 'room1' }]);
    await flush();
    expect(entry.view.requests).toEqual([]);
    entry.stop();
  });
});

describe('the delivery dialog', () => {
  async function mountDialog(state, entry) {
    const Dialog = (await import('../src/components/offline/OfflineDeliveryDialog.vue')).default;
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }] });
    await router.push('/');
    const el = document.createElement('div');
    document.body.appendChild(el);
    const app = createApp({ render: () => h(Dialog, { entry }) });
    app.provide('app', { state });
    app.use(router);
    app.mount(el);
    mounted.push(app);
    await flush();
    return document.body;
  }
  const stateOf = (o) =>
    Object.assign(createAppState(), { joined: true, groupKey: 'room1', currentClientId: 'me', members: ['peer_abcdef123456'], ...o });

  test.each([
    ['own file: created, then approved at once', { id: 'o1', ownerId: 'me' }, 'peer_abcdef123456', true],
    ['another member\'s file: created and left pending', { id: 'o1', ownerId: 'peer_abcdef123456' }, 'me', false],
  ])('%s', async (_, offerOwner, recipient, approved) => {
    const state = stateOf({ offers: [{ ...offerOwner, fileName: '<b>x</b>', fileSize: 2048, status: 'available' }] });
    const rt = fakeRuntime({
      GetMemberProfiles: { peer_abcdef123456: { display_name: '<i>笔记本</i>' } },
      GetMembershipInfo: { loggedIn: false },
      ListOfflineRoomRequests: [],
      ListOfflineRoomDeliveries: [],
      RequestOfflineRoomTransfer: (inp) => ({ id: 'req1', status: 'pending', expiresAt: iso(T0 + HOUR), ...inp }),
      ReviewOfflineRoomRequest: null,
    });
    const entry = createOfflineEntry(state);
    const body = await mountDialog(state, entry);
    expect(body.querySelector('[data-testid=choose-offer]').selectedOptions[0].textContent).toBe(
      '<b>x</b> · 2 KiB · ' + (offerOwner.ownerId === 'me' ? '我共享的' : '对方共享的'),
    );
    expect(body.querySelector('b')).toBeNull();
    body.querySelector('[data-testid=request-offline]').click();
    await flush();
    expect(rt.callsOf('RequestOfflineRoomTransfer')).toEqual([
      ['RequestOfflineRoomTransfer', { roomKey: 'room1', offerId: 'o1', recipientId: recipient, retentionHours: 24 }],
    ]);
    expect(rt.callsOf('ReviewOfflineRoomRequest')).toEqual(approved ? [['ReviewOfflineRoomRequest', 'req1', true]] : []);
    entry.stop();
  });

  test('a full offline space says so; any other failure gives the general text', async () => {
    const state = stateOf({ offers: [{ id: 'o1', ownerId: 'me', fileName: 'a', fileSize: 1, status: 'available' }] });
    const rt = fakeRuntime({
      GetMemberProfiles: {}, GetMembershipInfo: { loggedIn: false }, ListOfflineRoomRequests: [], ListOfflineRoomDeliveries: [],
      RequestOfflineRoomTransfer: () => {
        throw new Error('当前离线空间已满，请稍后再试');
      },
    });
    const entry = createOfflineEntry(state);
    const body = await mountDialog(state, entry);
    body.querySelector('[data-testid=request-offline]').click();
    await flush();
    expect(body.querySelector('[data-testid=dialog-error]').textContent).toBe('当前离线空间已满，请稍后再试');
    rt.handlers.RequestOfflineRoomTransfer = { id: 'x', roomKey: 'other' };
    body.querySelector('[data-testid=request-offline]').click();
    await flush();
    expect(body.querySelector('[data-testid=dialog-error]').textContent).toBe(
      '暂时无法准备投递，请确认双方仍在房间、文件仍在共享，然后刷新授权状态。',
    );
    entry.stop();
  });
});

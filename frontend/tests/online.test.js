import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { createApp, h, nextTick, ref } from 'vue';
import OnlinePage from '../src/pages/OnlinePage.vue';
import {
  deviceLabel, displayName, downloadButton, fileIcon, fileKind, folderName, matchUnfinished, offerSizeText, OWNER_DEPARTED,
  shortId,
} from '../src/stores/online.js';
import { createRoomActions, validateRoomKey } from '../src/stores/room.js';
import { createAppState, setMembers } from '../src/stores/state.js';
import { taskContext } from './card-context.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

const ME = 'client_0123456789ab';
const PEER = 'client_ba9876543210';

describe('formats', () => {
  test.each([
    ['', ''],
    ['a88', ''],
    ['A1b2C3d4E5f6G7h8I9j0', ''],
    ['A1b2C3d4E5f6G7h8I9j0x', '房间号长度不能超过20个字符'],
    ['room-1', '房间号只能包含字母和数字'],
    ['房间', '房间号只能包含字母和数字'],
    ['a b', '房间号只能包含字母和数字'],
  ])('room key %j: %j', (key, err) => expect(key === '' ? '' : validateRoomKey(key)).toBe(err));

  test.each([
    [undefined, '0 B'], [0, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [1024 ** 2, '1.00 MB'], [1.5 * 1024 ** 2 + 7, '1.50 MB'], [1024 ** 3 - 1, '1024.00 MB'], [5 * 1024 ** 3, '5.00 GB'],
    [-3, '0 B'],
  ])('offer size %s: %s', (n, t) => expect(offerSizeText(n)).toBe(t));

  test.each([
    [ME, '此设备'],
    [PEER, '设备 …543210'],
    ['abc', '设备 …abc'],
  ])('device label of %s: %s', (id, label) => expect(deviceLabel(id, ME)).toBe(label));

  test.each([
    ['a.ZIP', 'zip', 'zip'], ['x.tar.gz', 'gz', 'zip'], ['.bashrc', '', 'file'], ['noext', '', 'file'],
    ['photo.JPG', 'jpg', 'file'], ['b.7z', '7z', 'zip'],
  ])('kind of %s', (name, kind, icon) => {
    expect(fileKind(name)).toBe(kind);
    expect(fileIcon(name)).toBe(icon);
  });

  test('short IDs, folder names and cut display names', () => {
    expect(shortId('abc')).toBe('…abc');
    expect(folderName('C:\\Users\\a\\Downloads\\')).toBe('Downloads');
    expect(folderName('/home/a/收件')).toBe('收件');
    expect(folderName('')).toBe('');
    const long = '文'.repeat(200) + '.bin';
    const cut = displayName(long, 40);
    expect([...cut].length).toBe(40);
    expect(cut).toContain('…');
    expect(cut.endsWith('.bin')).toBe(true);
    expect(displayName('short.txt')).toBe('short.txt');
  });
});

const entry = (o) => ({
  contentKey: 'k', fileName: 'a.iso', direction: 'download', fileSize: 1000, bytesDone: 378, progressPct: 37.8,
  groupKey: 'room1', updatedAt: 5, ...o,
});
const offer = (o) => ({ id: 'offer_1', fileName: 'a.iso', fileSize: 1000, fileMD5: '', ownerId: PEER, status: 'available', ...o });

describe('download button', () => {
  const stateWith = (o) => ({ ...createAppState(), groupKey: 'room1', currentClientId: ME, ...o });

  test('an unfinished download at 37.8 % continues at 37 %; with no bytes done it is "下载"', () => {
    expect(downloadButton(offer(), stateWith({ unfinishedTasks: [entry()] }), '').label).toBe('继续下载 37%');
    expect(downloadButton(offer(), stateWith({ unfinishedTasks: [entry({ bytesDone: 0, progressPct: 0 })] }), '').label).toBe('下载');
  });

  test('matching: room, name, size and digest; the same digest wins; then the newest', () => {
    const s = (list) => stateWith({ unfinishedTasks: list });
    expect(matchUnfinished(offer(), s([entry({ groupKey: 'other' })]))).toBeNull();
    expect(matchUnfinished(offer(), s([entry({ fileSize: 999 })]))).toBeNull();
    expect(matchUnfinished(offer(), s([entry({ direction: 'upload' })]))).toBeNull();
    expect(matchUnfinished(offer({ fileMD5: 'ab' }), s([entry({ fileMD5: 'cd' })]))).toBeNull();
    expect(matchUnfinished(offer({ ownerId: ME }), s([entry()]))).toBeNull();
    const list = [entry({ contentKey: 'none', updatedAt: 9 }), entry({ contentKey: 'same', fileMD5: 'AB', updatedAt: 2 })];
    expect(matchUnfinished(offer({ fileMD5: 'ab' }), s(list)).contentKey).toBe('same');
    expect(matchUnfinished(offer(), s(list)).contentKey).toBe('none');
  });

  test.each([
    ['idle', {}, '', false, ''],
    ['a start in flight', {}, 'offer_9', true, '正在发起下载，请稍候'],
    ['a transferring task', { activeTask: { id: 't', offerId: 'x', status: 'transferring' } }, '', true, '请等待当前传输完成后再下载'],
    ['a pending task', { activeTask: { id: 't', offerId: 'x', status: 'pending' } }, '', true, '请等待当前传输完成后再下载'],
    ['a completed task', { activeTask: { id: 't', offerId: 'x', status: 'completed' } }, '', false, ''],
  ])('%s', (_, o, starting, disabled, reason) => {
    const b = downloadButton(offer(), stateWith(o), starting);
    expect([b.disabled, b.reason]).toEqual([disabled, reason]);
  });

  test('an offer of a member seen leaving cannot be fetched until it is back', () => {
    const state = stateWith({ members: [PEER] });
    setMembers(state, []);
    expect(state.departedMembers).toEqual([PEER]);
    expect(downloadButton(offer(), state, '')).toEqual({ label: '下载', disabled: true, reason: OWNER_DEPARTED });
    setMembers(state, [PEER]);
    expect(state.departedMembers).toEqual([]);
    expect(downloadButton(offer(), state, '').disabled).toBe(false);
    // Never seen leaving (the list arrives after the offers): fetchable.
    expect(downloadButton(offer({ ownerId: 'client_other' }), stateWith({}), '').disabled).toBe(false);
  });

  test('a preparing offer says so; the offer of the shown task has no button', () => {
    expect(downloadButton(offer({ status: 'preparing' }), stateWith({}), '')).toEqual({
      label: '准备中', disabled: true, reason: '文件正在准备，请稍候',
    });
    expect(downloadButton(offer(), stateWith({ activeTask: { id: 't', offerId: 'offer_1', status: 'failed' } }), '')).toBeNull();
  });
});

describe('room actions', () => {
  let toasts;
  let state;
  let room;
  beforeEach(() => {
    toasts = [];
    state = createAppState();
    room = createRoomActions(state, { showToast: (...a) => toasts.push(a) });
  });

  test('joining: agreement, key rules, then the relay settings and the join', async () => {
    const rt = fakeRuntime({
      SaveRelayContributionSettings: (s) => s,
      JoinGroup: [offer()],
      GetStoragePath: '/home/a/收件',
      GetClientID: ME,
    });
    state.groupKey = 'room1';
    state.acceptUsageAgreement = false;
    await room.joinGroup();
    state.acceptUsageAgreement = true;
    state.groupKey = 'room-1';
    await room.joinGroup();
    expect(toasts).toEqual([['请先阅读并同意使用协议', 'error'], ['房间号只能包含字母和数字', 'error']]);
    expect(rt.calls).toEqual([]);
    state.groupKey = 'room1';
    await room.joinGroup();
    await flush();
    expect(rt.calls.map((c) => c[0])).toEqual(['SaveRelayContributionSettings', 'JoinGroup', 'GetStoragePath', 'GetClientID']);
    expect(rt.callsOf('SaveRelayContributionSettings')[0][1]).toEqual(state.relayContribution);
    expect([state.joined, state.offers.length, state.storagePath, state.currentClientId]).toEqual([true, 1, '/home/a/收件', ME]);
  });

  test('a failed relay settings save reloads them, says so and still joins', async () => {
    const rt = fakeRuntime({
      SaveRelayContributionSettings: () => { throw new Error('disk full'); },
      GetRelayContributionSettings: { maxSlots: 4 },
      JoinGroup: [],
      GetStoragePath: '',
      GetClientID: ME,
    });
    state.groupKey = 'room1';
    await room.joinGroup();
    await flush();
    expect(toasts).toEqual([['后台中继设置同步失败，仍继续加入房间: disk full', 'error']]);
    expect(state.relayContribution.maxSlots).toBe(4);
    expect(state.joined).toBe(true);
    expect(rt.callsOf('JoinGroup')).toEqual([['JoinGroup', 'room1']]);
  });

  test('without the relay save binding the join goes on without it', async () => {
    const rt = fakeRuntime({ JoinGroup: [], GetStoragePath: '', GetClientID: ME });
    state.groupKey = 'room1';
    await room.joinGroup();
    expect(rt.calls.map((c) => c[0])).toEqual(['JoinGroup', 'GetStoragePath', 'GetClientID']);
    expect([state.joined, toasts]).toEqual([true, []]);
  });

  test('Enter or the button do nothing while a join runs or the agreement is unchecked', async () => {
    const gate = deferred();
    const rt = fakeRuntime({ SaveRelayContributionSettings: (s) => s, JoinGroup: () => gate.promise });
    state.groupKey = 'room1';
    state.acceptUsageAgreement = false;
    room.onJoinClick();
    state.acceptUsageAgreement = true;
    const first = room.onJoinClick();
    await flush();
    room.onJoinClick();
    expect(room.joiningGroup.value).toBe(true);
    gate.reject(new Error('信令服务器连接失败'));
    await first;
    expect(rt.callsOf('JoinGroup')).toHaveLength(1);
    expect(room.joiningGroup.value).toBe(false);
    expect(toasts).toEqual([['加入房间失败: 信令服务器连接失败', 'error']]);
  });

  test('late answers for a room already left change nothing', async () => {
    const client = deferred();
    const added = deferred();
    fakeRuntime({
      SaveRelayContributionSettings: (s) => s,
      JoinGroup: [],
      GetStoragePath: '/s',
      GetClientID: () => client.promise,
      SelectFile: () => added.promise,
      LeaveGroup: null,
    });
    state.groupKey = 'room1';
    await room.joinGroup();
    const adding = room.selectFile();
    await room.leaveGroup();
    expect([state.joined, state.groupKey, state.offers]).toEqual([false, '', []]);
    client.resolve(ME);
    added.resolve([offer({ ownerId: ME })]);
    await adding;
    await flush();
    expect([state.currentClientId, state.offers]).toEqual(['', []]);
  });

  test('a leave whose answer comes after a new join does not reset the new room', async () => {
    const left = deferred();
    fakeRuntime({ SaveRelayContributionSettings: (s) => s, JoinGroup: [], GetStoragePath: '', GetClientID: ME, LeaveGroup: () => left.promise });
    state.groupKey = 'room1';
    await room.joinGroup();
    const leaving = room.leaveGroup();
    state.groupKey = 'room2';
    await room.joinGroup();
    left.resolve(null);
    await leaving;
    expect([state.joined, state.groupKey]).toEqual([true, 'room2']);
  });

  test('dropped files while a different room was joined meanwhile leave the offers alone', async () => {
    const answer = deferred();
    fakeRuntime({ AddDroppedFiles: () => answer.promise });
    Object.assign(state, { joined: true, groupKey: 'room1', offers: [offer()] });
    const dropping = room.addDroppedFiles(['/tmp/a']);
    state.groupKey = 'room2';
    answer.resolve([]);
    await dropping;
    expect(state.offers).toEqual([offer()]);
  });

  test('downloads: an error text and a failed call are told apart', async () => {
    const rt = fakeRuntime({ StartDownload: null });
    expect(await room.startDownload('offer_1')).toBe(true);
    rt.handlers.StartDownload = '文件已不可用';
    expect(await room.startDownload('offer_1')).toBe(false);
    rt.handlers.StartDownload = () => { throw new Error('x'); };
    expect(await room.startDownload('offer_1')).toBe(false);
    expect(toasts).toEqual([['下载失败: 文件已不可用', 'error'], ['暂时无法开始下载，请稍后重试', 'error']]);
  });

  test('copying the room key: the shell clipboard; a refusal is a failure', async () => {
    const rt = fakeRuntime({});
    state.groupKey = 'room1';
    expect(await room.copyRoomKey()).toBe(true);
    rt.ClipboardSetText = async () => false;
    expect(await room.copyRoomKey()).toBe(false);
    expect(toasts).toEqual([['房间号已复制', 'success'], ['复制失败，请手动选择房间号复制', 'error']]);
  });
});

describe('online page', () => {
  let mounted = [];
  afterEach(() => {
    for (const a of mounted) a.unmount();
    mounted = [];
    document.body.innerHTML = '';
  });

  async function mount(state, extra = {}) {
    const el = document.createElement('div');
    document.body.appendChild(el);
    const calls = [];
    const context = {
      ...taskContext(state).context,
      state,
      joiningGroup: ref(false),
      onJoinClick: () => calls.push('join'),
      leaveGroup: async () => calls.push('leave'),
      selectFile: () => calls.push('select'),
      revokeFile: (id) => calls.push('revoke ' + id),
      startDownload: async (id) => calls.push('download ' + id),
      changeStoragePath: () => calls.push('storage'),
      copyRoomKey: () => calls.push('copy'),
      confirm: async () => true,
      ...extra,
    };
    const app = createApp({ render: () => h(OnlinePage) });
    app.provide('app', context);
    app.mount(el);
    mounted.push(app);
    await flush();
    return { el, calls };
  }

  test('the entry screen: texts, Enter joins, the unchecked agreement disables the button', async () => {
    const state = createAppState();
    const { el, calls } = await mount(state);
    for (const t of ['珀舟', '不限网速 · 不限流量 · 不限大小 · 极致传输', '我已阅读并同意', '使用协议', '中继设置', '加入 / 创建房间'])
      expect(el.textContent).toContain(t);
    const input = el.querySelector('input[name=groupKey]');
    expect(input.placeholder).toBe('请输入房间号,如: a88');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(calls).toEqual(['join']);
    el.querySelector('input[type=checkbox]').click();
    await nextTick();
    expect(state.acceptUsageAgreement).toBe(false);
    expect(el.querySelector('[data-testid=join]').disabled).toBe(true);
  });

  test('the room view: key, folder, members, offers as text, and the buttons of each offer', async () => {
    const state = createAppState();
    Object.assign(state, {
      joined: true, groupKey: 'room1', currentClientId: ME, members: [PEER, 'abc'], storagePath: '/home/a/收件',
      preparingDots: 2,
      activeTask: { id: 't', offerId: 'mine2', status: 'transferring' },
      offers: [
        offer({ id: 'theirs', fileName: '<img src=x onerror=alert(1)>.zip', fileSize: 1536 }),
        offer({ id: 'prep', fileName: 'b.bin', status: 'preparing' }),
        offer({ id: 'mine1', fileName: 'c.txt', ownerId: ME, fileSize: 0 }),
        offer({ id: 'mine2', fileName: 'd.txt', ownerId: ME }),
      ],
    });
    const { el, calls } = await mount(state);
    expect(el.querySelector('[data-testid=room-key]').textContent).toBe('room1');
    expect(el.querySelector('[data-testid=storage-entry]').title).toBe('接收位置：/home/a/收件，点击更改');
    expect(el.querySelector('[data-testid=storage-entry]').textContent).toContain('收件');
    expect(el.querySelector('[data-testid=members-button]').textContent).toContain('3在线');
    expect(el.querySelector('img')).toBeNull();  // peer texts never become markup
    const rows = [...el.querySelectorAll('[data-testid=offer-row]')];
    expect(rows.map((r) => r.querySelector('.meta').textContent)).toEqual([
      '1.5 KB · 对方共享的 · 设备 …543210',
      '1000 B · 对方共享的 · 设备 …543210 · 准备中..',
      '0 B · 我共享的',
      '1000 B · 我共享的',
    ]);
    expect(rows[0].querySelector('.file-name').textContent).toBe('<img src=x onerror=alert(1)>.zip');
    expect(rows[0].querySelector('[data-icon]').dataset.icon).toBe('zip');
    // A transfer runs: every download waits, the offer of the task cannot be removed.
    const dl = rows[0].querySelector('[data-testid=download]');
    expect(dl.disabled).toBe(true);
    expect(dl.parentElement.title).toBe('请等待当前传输完成后再下载');
    expect(rows[3].querySelector('[data-testid=remove]').disabled).toBe(true);
    expect(rows[3].querySelector('[data-testid=remove]').parentElement.title).toBe('此文件仍关联当前传输记录，暂不可移除共享');
    rows[2].querySelector('[data-testid=remove]').click();
    state.activeTask = null;
    await nextTick();
    rows[0].querySelector('[data-testid=download]').click();
    el.querySelector('[data-testid=members-button]').click();
    await nextTick();
    const members = [...el.querySelectorAll('[data-testid=members-popover] .member')].map((m) => m.textContent);
    expect(members).toEqual(['我…6789ab', 'peer…543210', 'peer…abc']);
    await flush();
    expect(calls).toEqual(['revoke mine1', 'download theirs']);
  });

  test('alone in the room: the waiting hint and the empty card; leaving asks first', async () => {
    const state = createAppState();
    Object.assign(state, { joined: true, groupKey: 'r', currentClientId: '' });
    let asked = null;
    const { el, calls } = await mount(state, { confirm: async (o) => ((asked = o), false) });
    expect(el.textContent).toContain('等待另一台设备加入，请在对方输入相同房间号。');
    expect(el.textContent).toContain('拖入文件，或点击“添加文件”。');
    expect(el.querySelector('[data-testid=storage-entry]').textContent).toContain('未设置');
    [...el.querySelectorAll('button')].find((b) => b.textContent.includes('退出房间')).click();
    await flush();
    expect(asked).toEqual({
      title: '确定要退出房间吗?', message: '退出后将断开与房间内其他设备的连接,进行中的传输任务会被取消。',
      confirmText: '退出房间', danger: true,
    });
    expect(calls).toEqual([]);
  });
});

import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setRuntimeForTests } from '../src/bridge.js';
import { createFeedbackForm, sendFeedback } from '../src/feedback.js';
import { createRoot } from '../src/root.js';
import { resetCapabilitiesForTests } from '../src/stores/capabilities.js';
import { folderMembershipText, serviceComponentFrom } from '../src/stores/events.js';
import { authState, flow, resetLoginForTests } from '../src/stores/login.js';
import { createAppState } from '../src/stores/state.js';
import { toast } from '../src/toast.js';
import { deferred, fakeRuntime } from './fake-runtime.js';

const backEnd = (o = {}) => ({
  GetDesktopCapabilities: { platform: 'linux', backgroundService: true, folderSync: true },
  GetAppVersion: '2.11.0',
  GetRelayContributionSettings: { maxSlots: 4, canRelay: 'yes', windowEnd: '22:00' },
  GetUnfinishedTransfers: [],
  GetDeviceProfile: { display_name: 'A' },
  GetTransferSnapshot: null,
  GetStartupNetworkProbeStatus: { status: 'completed', startedAtUnixMs: 1, deadlineUnixMs: 2 },
  GetNotices: [{ id: 1, title: '维护', content: '今晚维护', createdAt: '2026-05-09T20:00:00Z' }],
  ...o,
});

describe('root start-up', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetCapabilitiesForTests();
    resetLoginForTests();
    globalThis.__pelorvaneEventsBound = false;
  });
  afterEach(() => vi.useRealTimers());

  test('waits for the runtime with growing delays, then binds events once and loads the start values', async () => {
    setRuntimeForTests(null);
    const root = createRoot();
    root.start();
    root.mounted();
    await vi.advanceTimersByTimeAsync(1000); // tries at 0, 200, 600
    const rt = fakeRuntime(backEnd());
    await vi.advanceTimersByTimeAsync(600);
    expect(globalThis.__pelorvaneEventsBound).toBe(true);
    expect(root.state.version).toBe('2.11.0');
    expect(root.state.relayContribution).toMatchObject({ maxSlots: 4, canRelay: false, windowEnd: '22:00' });
    expect(root.state.deviceProfile).toEqual({ display_name: 'A' });
    expect(root.state.notices).toEqual([]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(root.state.notices).toHaveLength(1);

    const second = createRoot();
    second.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(rt.listenerCount('offers_updated')).toBe(1);

    rt.emit('offers_updated', [{ id: 'offer_1', status: 'preparing' }]);
    expect(root.state.offers).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(root.state.preparingDots).toBe(3);
    root.unmount();
    second.unmount();
    expect(rt.listenerCount('offers_updated')).toBe(0);
    expect(rt.dropHandler).toBeNull();
    expect(globalThis.__pelorvaneEventsBound).toBe(false);
  });

  test('a client that ended shows on the page; when it answers again the page starts afresh', async () => {
    const rt = fakeRuntime(backEnd());
    let reloads = 0;
    const root = createRoot({ reload: () => reloads++ });
    root.start();
    await vi.advanceTimersByTimeAsync(10);
    expect(root.state.backendLost).toBe(false);
    rt.setConnected(true); // up while it was up: nothing to do
    expect(reloads).toBe(0);
    rt.setConnected(false);
    expect(root.state.backendLost).toBe(true);
    rt.setConnected(true);
    expect(root.state.backendLost).toBe(false);
    expect(reloads).toBe(1);
    root.unmount();
    expect(rt.connectionListeners.size).toBe(0);
  });

  test('a member that drops out of the list is departed until a list holds it again', () => {
    const rt = fakeRuntime(backEnd());
    const root = createRoot();
    root.start();
    return vi.advanceTimersByTimeAsync(10).then(() => {
      rt.emit('members_updated', ['a', 'b']);
      rt.emit('members_updated', ['b']);
      expect(root.state.members).toEqual(['b']);
      expect(root.state.departedMembers).toEqual(['a']);
      rt.emit('members_updated', ['a', 'b']);
      expect(root.state.departedMembers).toEqual([]);
      root.unmount();
    });
  });

  test('a device profile answer that arrives after a profile event is dropped; so is a snapshot overtaken by an update', async () => {
    const profile = deferred();
    const snapshot = deferred();
    const rt = fakeRuntime(backEnd({ GetDeviceProfile: () => profile.promise, GetTransferSnapshot: () => snapshot.promise }));
    const root = createRoot();
    root.start();
    await vi.advanceTimersByTimeAsync(10);
    rt.emit('device_profile_updated', { display_name: 'new' });
    rt.emit('task_updated', { id: 't2', status: 'pending', direction: 'download' });
    profile.resolve({ display_name: 'old' });
    snapshot.resolve({ id: 't1', status: 'transferring', direction: 'download' });
    await vi.advanceTimersByTimeAsync(10);
    expect(root.state.deviceProfile).toEqual({ display_name: 'new' });
    expect(root.state.activeTask.id).toBe('t2');
    root.unmount();
  });

  test('event effects: room state of another room, errors, folder membership, login expiry, component progress', async () => {
    const rt = fakeRuntime(backEnd());
    const root = createRoot();
    root.start();
    await vi.advanceTimersByTimeAsync(10);
    root.state.groupKey = 'abc';
    rt.emit('online_room_connection_state', { groupKey: 'other', reconnecting: true });
    expect(root.state.roomReconnecting).toBe(false);
    rt.emit('online_room_connection_state', { groupKey: 'abc', reconnecting: 'yes' });
    expect(root.state.roomReconnecting).toBe(false);
    rt.emit('online_room_connection_state', { groupKey: 'abc', reconnecting: true });
    expect(root.state.roomReconnecting).toBe(true);
    expect(root.state.roomRejoinRefused).toBe(false);
    // A refused rejoin is shown until the next state of the room's connection.
    rt.emit('online_room_connection_state', { groupKey: 'abc', reconnecting: true, refused: true });
    expect(root.state.roomRejoinRefused).toBe(true);
    rt.emit('online_room_connection_state', { groupKey: 'abc', reconnecting: false });
    expect(root.state.roomRejoinRefused).toBe(false);

    rt.emit('error', '加入房间失败');
    expect(toast).toMatchObject({ visible: true, type: 'error', text: '加入房间失败' });
    await vi.advanceTimersByTimeAsync(3900);
    expect(toast.visible).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    expect(toast.visible).toBe(false);

    rt.emit('auth_state_updated', { loggedIn: true, status: 'verified', nickname: 'n' });
    expect(authState.loggedIn).toBe(true);
    rt.emit('auth_expired');
    expect(authState).toMatchObject({ loggedIn: false, status: 'signed_out', loaded: true });
    expect(flow.error).toBe('登录状态已失效，请重新登录');

    rt.emit('service_component_progress', { phase: 'downloading', percent: 41.7 });
    expect(root.state.serviceComponent).toEqual({ phase: 'downloading', percent: 41, text: '正在下载后台组件' });
    rt.emit('service_component_progress', { phase: 'unpacking', percent: 50 });
    expect(root.state.serviceComponent.phase).toBe('downloading');
    root.unmount();
  });
});

describe('event texts', () => {
  test.each([
    [{ event: 'left', device_name: '客厅电脑' }, '客厅电脑 已离开「同步文件夹」'],
    [{ event: 'joined', device_name: 'NAS', room_name: '照片' }, 'NAS 加入了「照片」'],
    [{ event: 'joined', room_name: '照片' }, ''],
  ])('folder membership %o', (p, text) => expect(folderMembershipText(p)).toBe(text));

  test.each([
    [{ phase: 'preparing', percent: -5 }, { phase: 'preparing', percent: 0, text: '正在准备后台组件' }],
    [{ phase: 'ready', percent: 300 }, { phase: 'ready', percent: 100, text: '后台组件已准备好' }],
    [{ phase: 'failed', percent: 'x' }, { phase: 'failed', percent: 0, text: '后台组件暂时不可用，请检查网络后重试' }],
    [{ phase: 'other' }, null],
  ])('component progress %o', (p, v) => expect(serviceComponentFrom(p)).toEqual(v));
});

describe('feedback', () => {
  const run = async (contact, content, answer) => {
    const rt = fakeRuntime({ SubmitFeedback: answer });
    const state = createAppState();
    state.showFeedback = true;
    const form = { ...createFeedbackForm(), contact, content };
    const toasts = [];
    await sendFeedback(form, state, (...a) => toasts.push(a));
    return { rt, state, form, toasts };
  };

  test.each([
    ['  ', 'x', '请输入联系方式'],
    ['a@b.cn', '', '请输入反馈内容'],
  ])('contact %j content %j is refused with %s before any call', async (contact, content, text) => {
    const { rt, toasts } = await run(contact, content, true);
    expect(toasts).toEqual([[text, 'error']]);
    expect(rt.calls).toEqual([]);
  });

  test('success clears the fields and closes the dialog', async () => {
    const { rt, state, form, toasts } = await run('a@b.cn', '很好用', true);
    expect(rt.calls).toEqual([['SubmitFeedback', 'a@b.cn', '很好用']]);
    expect(toasts).toEqual([['感谢您的反馈！', 'success']]);
    expect([form.contact, form.content, form.sending, state.showFeedback]).toEqual(['', '', false, false]);
  });

  test('false and failures keep the dialog open and show their toasts', async () => {
    const no = await run('a@b.cn', 'x', false);
    expect(no.toasts).toEqual([['反馈发送失败，请稍后重试', 'error']]);
    const bad = await run('a@b.cn', 'x', () => {
      throw new Error('联系方式必须是合法的邮箱或手机号');
    });
    expect(bad.toasts).toEqual([['联系方式必须是合法的邮箱或手机号', 'error', 4000]]);
    expect(bad.state.showFeedback).toBe(true);
    expect(bad.form.sending).toBe(false);
  });
});

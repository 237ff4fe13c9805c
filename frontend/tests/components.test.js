import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { createApp, h, nextTick } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';
import ConfirmDialog from '../src/components/dialogs/ConfirmDialog.vue';
import UnfinishedDialog from '../src/components/dialogs/UnfinishedDialog.vue';
import SvgIcon from '../src/components/kit/SvgIcon.vue';
import LeftRail from '../src/components/LeftRail.vue';
import TopBar from '../src/components/TopBar.vue';
import { noticeDate, percentText, sizeText } from '../src/format.js';
import SettingsPage from '../src/pages/SettingsPage.vue';
import { applyCapabilities, capabilities, loadCapabilities, resetCapabilitiesForTests } from '../src/stores/capabilities.js';
import { guard } from '../src/router.js';
import { sendFeedback } from '../src/feedback.js';
import { resetLoginForTests } from '../src/stores/login.js';
import { createAppState } from '../src/stores/state.js';
import { confirm } from '../src/toast.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

let mounted = [];

async function mount(component, { state = createAppState(), path = '/online', extra = {} } = {}) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:p(.*)*', component: { render: () => null }, meta: { title: '设置' } }],
  });
  await router.push(path);
  const el = document.createElement('div');
  document.body.appendChild(el);
  const toasts = [];
  const context = { state, showToast: (...a) => toasts.push(a), forgetUnfinished: () => {}, ...extra };
  const app = createApp({ render: () => h(component) });
  app.provide('app', context);
  app.use(router);
  app.mount(el);
  mounted.push(app);
  await flush();
  return { el, state, toasts, context };
}

beforeEach(() => {
  resetCapabilitiesForTests('linux');
  resetLoginForTests();
  fakeRuntime({ GetMembershipInfo: { loggedIn: false, status: 'signed_out' } });
});
afterEach(() => {
  for (const a of mounted) a.unmount();
  mounted = [];
  document.body.innerHTML = '';
});

describe('formats', () => {
  test.each([[9.96, '10.0%'], [12.7, '12%'], [0, '0.0%'], [99.9, '99%'], [5.04, '5.0%']])('percent %s', (p, t) =>
    expect(percentText(p)).toBe(t));
  test.each([[0, '0 B'], [1023, '1023 B'], [1536, '1.5 KB'], [5 * 1024 ** 2, '5.0 MB'], [3 * 1024 ** 3, '3.00 GB']])(
    'size %s', (b, t) => expect(sizeText(b)).toBe(t));
  test('notice dates use the UTC day when the text is a time', () => {
    expect(noticeDate('2026-05-09T23:30:00-02:00')).toBe('2026-05-10');
    expect(noticeDate('下周一')).toBe('下周一');
  });
  test('an unknown icon draws the question mark; aliases share one drawing', async () => {
    const { el } = await mount({ render: () => [h(SvgIcon, { name: 'nope' }), h(SvgIcon, { name: 'x' }), h(SvgIcon, { name: 'close' })] });
    const svgs = el.querySelectorAll('svg');
    expect(svgs[0].innerHTML).toContain('M9.5 9a2.5');
    expect(svgs[1].innerHTML).toBe(svgs[2].innerHTML);
  });
});

describe('window chrome', () => {
  test('on "darwin" there are no window buttons, and "Mac 测试版" replaces the update indicator', async () => {
    applyCapabilities(capabilities, { platform: 'darwin' });
    const { el } = await mount(TopBar);
    expect(el.querySelector('[title="最小化"]')).toBeNull();
    expect(el.querySelector('[title="关闭"]')).toBeNull();
    expect(el.textContent).toContain('Mac 测试版');
  });

  test('elsewhere the bar has minimise and close, the indicator, and a red dot while notices exist', async () => {
    const state = createAppState();
    state.notices = [{ id: 1 }];
    const { el } = await mount(TopBar, { state });
    expect(el.querySelector('[title="最小化"]')).not.toBeNull();
    expect(el.querySelector('[data-testid="update-indicator"]')).not.toBeNull();
    expect(el.querySelector('[title="通知公告"] .dot.red')).not.toBeNull();
    expect(el.querySelector('[data-window-drag]')).not.toBeNull();
  });

  test('without folder sync the rail has no devices and no folder sync entries', async () => {
    applyCapabilities(capabilities, { platform: 'linux', folderSync: false });
    const { el } = await mount(LeftRail);
    const labels = [...el.querySelectorAll('.entry .label')].map((n) => n.textContent);
    expect(labels).toEqual(['在线传输', '专属房间', '团队空间', '设置']);
    expect(el.querySelector('[data-nav=team]').textContent).toContain('即将');
  });

  test('before the capabilities are known the rail has no feature entries; the title shows at once', async () => {
    resetCapabilitiesForTests();
    const gate = deferred();
    fakeRuntime({ GetDesktopCapabilities: () => gate.promise, GetMembershipInfo: { loggedIn: false } });
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/online', component: { render: () => null }, meta: { title: '在线传输' } }],
    });
    router.beforeEach(guard);
    const el = document.createElement('div');
    document.body.appendChild(el);
    const app = createApp({ render: () => [h(TopBar), h(LeftRail)] });
    app.provide('app', { state: createAppState() });
    app.use(router);
    app.mount(el);
    mounted.push(app);
    const opened = router.push('/online');
    await flush();
    const labels = () => [...el.querySelectorAll('.entry .label')].map((n) => n.textContent);
    expect(labels()).toEqual(['在线传输', '专属房间', '团队空间', '设置']);
    expect(el.querySelector('.route-title').textContent).toBe('在线传输');
    gate.resolve({ platform: 'linux', folderSync: true });
    await opened;
    await loadCapabilities();
    await nextTick();
    expect(labels()).toEqual(['在线传输', '专属房间', '设备', '文件夹同步', '团队空间', '设置']);
    expect(el.querySelector('.route-title').textContent).toBe('在线传输');
  });

  test.each([
    [false, 'failed', null],
    [true, 'failed', 'failed'],
    [true, 'transferring', 'busy'],
    [true, 'completed', 'ok'],
  ])('joined %s with a %s task: rail dot %s', async (joined, status, dot) => {
    const state = createAppState();
    state.joined = joined;
    state.activeTask = { id: 't', status };
    const { el } = await mount(LeftRail, { state, path: '/sync/add' });
    const d = el.querySelector('[data-dot]');
    expect(d ? d.dataset.dot : null).toBe(dot);
    expect(el.querySelector('.entry.active').dataset.nav).toBe('sync');
  });
});

describe('dialogs', () => {
  test('Escape answers the confirmation with false', async () => {
    await mount(ConfirmDialog);
    const answer = confirm({ message: '确定?' });
    await nextTick();
    expect(document.body.textContent).toContain('请确认操作');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(await answer).toBe(false);
  });

  test('clearing two entries quickly clears only the first', async () => {
    const gate = deferred();
    const rt = fakeRuntime({ ClearResumeTask: () => gate.promise });
    const state = createAppState();
    state.unfinishedTasks = [
      { contentKey: 'a', fileName: 'a.iso', direction: 'upload', fileSize: 2048, bytesDone: 1024, progressPct: 50, updatedAt: 1 },
      { contentKey: 'b', fileName: 'b.iso', direction: 'download', fileSize: 2048, bytesDone: 10, progressPct: 0.5, updatedAt: 1 },
    ];
    const forgotten = [];
    const { toasts } = await mount(UnfinishedDialog, { state, extra: { forgetUnfinished: (k) => forgotten.push(k) } });
    const rows = document.body.querySelectorAll('.row');
    expect(rows[0].textContent).toContain('发送 · 50% · 2.0 KB');
    expect(rows[1].textContent).toContain('接收 · 0.5% · 2.0 KB');
    const buttons = document.body.querySelectorAll('[data-testid=clear-unfinished]');
    buttons[0].click();
    await nextTick();
    buttons[1].click();
    expect(buttons[0].textContent).toContain('清除中…');
    gate.resolve(null);
    await flush();
    expect(rt.callsOf('ClearResumeTask')).toEqual([['ClearResumeTask', 'a']]);
    expect(forgotten).toEqual(['a']);
    expect(toasts).toEqual([['已清除残留', 'success']]);
  });
});

describe('later features', () => {
  test('a page of a later feature says what it is and that it comes later', async () => {
    const LaterPage = (await import('../src/pages/LaterPage.vue')).default;
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/plugins', name: 'plugins', component: LaterPage, meta: { title: '传输插件' } }],
    });
    await router.push('/plugins');
    const el = document.createElement('div');
    document.body.appendChild(el);
    const app = createApp({ render: () => h(LaterPage) });
    app.use(router);
    app.mount(el);
    mounted.push(app);
    await flush();
    expect(el.textContent).toContain('传输插件');
    expect(el.textContent).toContain('经插件建立的通道传输文件');
    expect(el.textContent).toContain('即将推出');
  });

  test('检查更新 says in the page what it opened, and when it could not', async () => {
    const AppMenu = (await import('../src/components/AppMenu.vue')).default;
    const { toast } = await import('../src/toast.js');
    const rt = fakeRuntime({});
    const { el } = await mount(AppMenu);
    const item = async () => {
      el.querySelector('[data-testid=app-menu]').click();
      await flush();
      return [...el.querySelectorAll('[role=menuitem]')].find((b) => /检查更新|到官网下载更新/.test(b.textContent));
    };
    (await item()).click();
    await flush();
    expect(toast.text).toBe('已在浏览器中打开官网');
    rt.shellKind = () => 'headless';
    (await item()).click();
    await flush();
    expect(toast.text).toMatch(/^请在浏览器中打开官网：https?:\/\//);
    rt.BrowserOpenURL = async () => {
      throw new Error('no browser');
    };
    (await item()).click();
    await flush();
    expect(toast.type).toBe('error');
    expect(toast.text).toMatch(/^暂时无法打开浏览器，请访问 /);
  });

  test('Escape closes the login dialog', async () => {
    const LoginEntryModal = (await import('../src/components/dialogs/LoginEntryModal.vue')).default;
    let closed = 0;
    await mount({ render: () => h(LoginEntryModal, { visible: true, onClose: () => closed++ }) });
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(closed).toBe(0);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(closed).toBe(1);
  });
});

describe('feedback', () => {
  test.each([
    ['  ', '好用', '请输入联系方式'],
    ['a@b.cn', '', '请输入反馈内容'],
  ])('contact %j and content %j: %s', async (contact, content, text) => {
    const toasts = [];
    await sendFeedback({ contact, content, sending: false }, createAppState(), (...a) => toasts.push(a));
    expect(toasts).toEqual([[text, 'error']]);
  });

  test('only the contact is trimmed: content of blanks is sent as written', async () => {
    const rt = fakeRuntime({ SubmitFeedback: true });
    const toasts = [];
    await sendFeedback({ contact: ' a@b.cn ', content: '  ', sending: false }, createAppState(), (...a) => toasts.push(a));
    expect(rt.callsOf('SubmitFeedback')).toEqual([['SubmitFeedback', ' a@b.cn ', '  ']]);
    expect(toasts).toEqual([['感谢您的反馈！', 'success']]);
  });
});

describe('settings', () => {
  test('preferences load when the tab opens, saving sends the whole record and clears the apply flag', async () => {
    const rt = fakeRuntime({
      GetUserPreferences: { defaultDownloadPath: '/data', startOnSystemBoot: false, applyStartOnSystemBoot: false, notificationEnabled: true },
      SetUserPreferences: null,
    });
    const { el, toasts } = await mount(SettingsPage);
    [...el.querySelectorAll('[role=tab]')].find((b) => b.textContent === '偏好').click();
    await flush();
    expect(el.querySelector('.path').textContent).toBe('/data');
    const boot = el.querySelector('input[type=checkbox]');
    boot.click();
    await nextTick();
    [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === '保存').click();
    await flush();
    expect(rt.callsOf('SetUserPreferences')).toEqual([
      ['SetUserPreferences', { defaultDownloadPath: '/data', startOnSystemBoot: true, applyStartOnSystemBoot: true, notificationEnabled: true }],
    ]);
    expect(toasts).toEqual([['偏好已保存', 'success']]);
    rt.handlers.SetUserPreferences = () => { throw new Error('请选择软件内部目录之外的保存位置'); };
    [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === '保存').click();
    await flush();
    expect(rt.callsOf('SetUserPreferences')[1][1].applyStartOnSystemBoot).toBe(false);
    expect(toasts[1]).toEqual(['保存失败: 请选择软件内部目录之外的保存位置', 'error']);
  });

  test('"浏览…" cancelled says nothing and changes nothing; a new folder is taken with its toast', async () => {
    let current = '/data';
    const rt = fakeRuntime({
      GetUserPreferences: { defaultDownloadPath: '/data', startOnSystemBoot: false, applyStartOnSystemBoot: false, notificationEnabled: true },
      GetStoragePath: () => current,
      SetStoragePath: () => current,
    });
    const state = createAppState();
    state.storagePath = '/data';
    const { el, toasts } = await mount(SettingsPage, { state });
    [...el.querySelectorAll('[role=tab]')].find((b) => b.textContent === '偏好').click();
    await flush();
    const browse = [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === '浏览…');
    browse.click();
    await flush();
    expect(rt.callsOf('SetStoragePath').length).toBe(1);
    expect(toasts).toEqual([]);
    rt.handlers.SetStoragePath = () => (current = '/elsewhere');
    browse.click();
    await flush();
    expect(toasts).toEqual([['已切换下载目录', 'success']]);
    expect(el.querySelector('.path').textContent).toBe('/elsewhere');
    expect(state.storagePath).toBe('/elsewhere');
  });

  test('a failed load keeps the defaults and the panel becomes ready', async () => {
    fakeRuntime({});
    const { el } = await mount(SettingsPage);
    [...el.querySelectorAll('[role=tab]')].find((b) => b.textContent === '偏好').click();
    await flush();
    expect(el.querySelector('.path').textContent).toBe('(未设置)');
    const save = [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === '保存');
    expect(save.disabled).toBe(false);
  });
});

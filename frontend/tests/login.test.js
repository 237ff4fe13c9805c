import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApp, h, nextTick } from 'vue';
import { createMemoryHistory, createRouter } from 'vue-router';
import { consoleURL as builtInConsoleURL } from '../src/build-settings.js';
import LoginEntryModal from '../src/components/dialogs/LoginEntryModal.vue';
import SignedOutGate from '../src/components/SignedOutGate.vue';
import AccountPage from '../src/pages/AccountPage.vue';
import LoginPage from '../src/pages/LoginPage.vue';
import { guard } from '../src/router.js';
import { resetCapabilitiesForTests } from '../src/stores/capabilities.js';
import { eventHandlers } from '../src/stores/events.js';
import {
  authState,
  cancelLogin,
  consoleURL,
  copyConsoleURL,
  flow,
  openLoginKeyPage,
  refreshAuth,
  resetLoginForTests,
  setAuthState,
  signOut,
  submitLoginKey,
  useAuth,
} from '../src/stores/login.js';
import { createAppState } from '../src/stores/state.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

const KEY = 'pv-devserver-key-0001';
const VERIFIED = { loggedIn: true, status: 'verified', nickname: '小王', masked: 'pv-****0001' };
const SIGNED_OUT = { loggedIn: false, status: 'signed_out', nickname: '', masked: '' };

// A back end that signs in: attempt ids count up, every call is recorded.
function backEnd(extra = {}) {
  let n = 0;
  return fakeRuntime({
    GetMembershipInfo: SIGNED_OUT,
    BeginManualLogin: () => `att-${++n}`,
    LoginByApikey: VERIFIED,
    CancelLogin: null,
    LogoutAuth: null,
    OpenLoginKeyPage: null,
    ...extra,
  });
}

let mounted = [];
async function mount(component, { path = '/login', props = {}, state = createAppState() } = {}) {
  const stub = { render: () => null };
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/login', component: stub },
      { path: '/:p(.*)*', component: stub },
    ],
  });
  await router.push(path);
  const el = document.createElement('div');
  document.body.appendChild(el);
  const app = createApp({ render: () => h(component, props) });
  app.provide('app', { state });
  app.use(router);
  app.mount(el);
  mounted.push(app);
  await flush();
  return { el, router, state, app };
}

async function settle() {
  for (let i = 0; i < 5; i++) await flush();
}

beforeEach(() => {
  resetLoginForTests();
  resetCapabilitiesForTests('linux');
});
afterEach(() => {
  for (const a of mounted) a.unmount();
  mounted = [];
  document.body.innerHTML = '';
});

describe('submitLoginKey', () => {
  test.each(['', '   ', '\n\t', undefined])('blank key %j asks for the key and calls nothing', async (key) => {
    const rt = backEnd();
    expect(await submitLoginKey(key)).toBe(false);
    expect(flow.error).toBe('请粘贴登录密钥');
    expect(rt.calls).toEqual([]);
  });

  test('a key is trimmed, sent with the attempt id and signs in; the key is kept nowhere else', async () => {
    const rt = backEnd();
    expect(await submitLoginKey(`  ${KEY}\n`)).toBe(true);
    expect(rt.callsOf('LoginByApikey')).toEqual([['LoginByApikey', KEY, 'att-1']]);
    expect(authState).toMatchObject({ loggedIn: true, status: 'verified', nickname: '小王', loaded: true });
    expect(flow).toMatchObject({ busy: false, error: '', message: '' });
    expect(JSON.stringify({ authState, flow })).not.toContain(KEY);
  });

  test.each([
    ['API Key 无效，请检查后重试', '登录密钥无效，请检查后重试'],
    ['暂时无法验证登录，请检查网络后重试', '暂时无法验证登录，请检查网络后重试'],
    ['账号服务的安全连接不可用，请检查服务配置后重试', '登录服务的安全连接尚未就绪，请稍后重试'],
    ['登录信息未能保存，请重试', '登录信息未能保存，请重试'],
    ['登录已取消，请重新开始', '登录已取消，请重新开始'],
    ['登录服务尚未就绪，请稍后重试', '登录服务尚未就绪，请稍后重试'],
    ['boom', '登录未完成，请稍后重试'],
    ['', '登录未完成，请稍后重试'],
    ['toString', '登录未完成，请稍后重试'],
  ])('back-end text %j shows %j', async (text, shown) => {
    backEnd({
      LoginByApikey: () => {
        throw new Error(text);
      },
    });
    expect(await submitLoginKey(KEY)).toBe(false);
    expect(flow.error).toBe(shown);
    expect(flow.busy).toBe(false);
    expect(authState.loggedIn).toBe(false);
  });

  test.each([
    ['offline', { loggedIn: true, status: 'offline', nickname: 'x', masked: 'y' }],
    ['not signed in', { loggedIn: false, status: 'verified' }],
    ['no record', null],
    ['a text', 'verified'],
  ])('a sign-in answer that is %s is a failure', async (_, answer) => {
    backEnd({ LoginByApikey: answer });
    expect(await submitLoginKey(KEY)).toBe(false);
    expect(flow.error).toBe('暂时无法验证登录，请检查网络后重试');
    expect(authState.loggedIn).toBe(false);
  });

  test.each([
    ['an empty attempt id', { BeginManualLogin: '' }],
    ['an attempt id that is not a text', { BeginManualLogin: 7 }],
    ['no BeginManualLogin', { BeginManualLogin: undefined }],
    ['no LoginByApikey', { LoginByApikey: undefined }],
  ])('%s: the service is not ready', async (_, extra) => {
    const rt = backEnd(extra);
    for (const k of Object.keys(extra)) if (extra[k] === undefined) delete rt.handlers[k];
    expect(await submitLoginKey(KEY)).toBe(false);
    expect(flow.error).toBe('登录服务尚未就绪，请稍后重试');
    expect(rt.callsOf('LoginByApikey')).toEqual([]);
  });

  test('while busy or opening, submitting and opening the console refuse', async () => {
    const verify = deferred();
    const rt = backEnd({ LoginByApikey: () => verify.promise });
    const first = submitLoginKey(KEY);
    await settle();
    expect(flow.busy).toBe(true);
    expect(await submitLoginKey(KEY)).toBe(false);
    await openLoginKeyPage();
    expect(rt.callsOf('OpenLoginKeyPage')).toEqual([]);
    verify.resolve(VERIFIED);
    expect(await first).toBe(true);

    const open = deferred();
    rt.handlers.OpenLoginKeyPage = () => open.promise;
    const opening = openLoginKeyPage();
    expect(flow.opening).toBe(true);
    expect(await submitLoginKey(KEY)).toBe(false);
    expect(rt.callsOf('LoginByApikey')).toHaveLength(1);
    open.resolve(null);
    await opening;
    expect(flow).toMatchObject({ opening: false, consoleFallback: false, error: '' });
  });
});

describe('cancelLogin', () => {
  test('a late answer after cancelLogin changes nothing; the attempt is cancelled at the back end', async () => {
    const verify = deferred();
    const rt = backEnd({ LoginByApikey: () => verify.promise });
    const submitted = submitLoginKey(KEY);
    await settle();
    await cancelLogin();
    expect(rt.callsOf('CancelLogin')).toEqual([['CancelLogin', 'att-1']]);
    expect(flow.busy).toBe(false);
    verify.resolve(VERIFIED);
    expect(await submitted).toBe(false);
    expect(authState.loggedIn).toBe(false);
    expect(flow).toMatchObject({ busy: false, error: '', message: '' });
  });

  test('a late failure after cancelLogin shows nothing', async () => {
    const verify = deferred();
    backEnd({ LoginByApikey: () => verify.promise });
    const submitted = submitLoginKey(KEY);
    await settle();
    await cancelLogin();
    verify.reject(new Error('登录已取消，请重新开始'));
    expect(await submitted).toBe(false);
    expect(flow.error).toBe('');
  });

  test('an attempt id that arrives after the step was abandoned is cancelled at once and never used', async () => {
    const begin = deferred();
    const rt = backEnd({ BeginManualLogin: () => begin.promise });
    const submitted = submitLoginKey(KEY);
    await settle();
    expect(rt.callsOf('BeginManualLogin')).toHaveLength(1);
    const cancelled = cancelLogin();
    begin.resolve('att-late');
    await cancelled;
    expect(await submitted).toBe(false);
    expect(rt.callsOf('CancelLogin')).toEqual([['CancelLogin', 'att-late']]);
    expect(rt.callsOf('LoginByApikey')).toEqual([]);
  });

  test('begin and cancel run in order: a new attempt begins only after the old one is cancelled', async () => {
    const order = [];
    const cancel = deferred();
    const verify = deferred();
    let n = 0;
    backEnd({
      BeginManualLogin: () => {
        order.push('begin');
        return `att-${++n}`;
      },
      CancelLogin: (id) => {
        order.push('cancel ' + id);
        return cancel.promise;
      },
      LoginByApikey: () => verify.promise,
    });
    submitLoginKey(KEY);
    await settle();
    cancelLogin();
    const second = submitLoginKey(KEY);
    await settle();
    expect(order).toEqual(['begin', 'cancel att-1']);
    cancel.resolve(null);
    await settle();
    expect(order).toEqual(['begin', 'cancel att-1', 'begin']);
    verify.resolve(VERIFIED);
    expect(await second).toBe(true);
  });
});

describe('the console page', () => {
  test('a failed launch shows the address; copying says so for both outcomes', async () => {
    const rt = backEnd({
      OpenLoginKeyPage: () => {
        throw new Error('no browser');
      },
    });
    await openLoginKeyPage();
    expect(flow).toMatchObject({ consoleFallback: true, opening: false, error: '未能打开控制台，请复制下方地址后在浏览器中打开' });
    const copied = [];
    rt.ClipboardSetText = async (t) => {
      copied.push(t);
      return true;
    };
    await copyConsoleURL();
    expect(copied).toEqual([builtInConsoleURL]);
    expect(flow).toMatchObject({ message: '控制台地址已复制', error: '' });
    rt.ClipboardSetText = async () => false;
    await copyConsoleURL();
    expect(flow).toMatchObject({ message: '', error: '复制失败，请手动复制控制台地址' });
    rt.ClipboardSetText = async () => {
      throw new Error('no clipboard');
    };
    flow.error = '';
    await copyConsoleURL();
    expect(flow.error).toBe('复制失败，请手动复制控制台地址');
  });

  test('without the shell the browser clipboard is used', async () => {
    backEnd({
      OpenLoginKeyPage: () => {
        throw new Error('x');
      },
    });
    await openLoginKeyPage();
    const { setRuntimeForTests } = await import('../src/bridge.js');
    setRuntimeForTests(null);
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    try {
      await copyConsoleURL();
    } finally {
      vi.unstubAllGlobals();
    }
    expect(writeText).toHaveBeenCalledWith(builtInConsoleURL);
    expect(flow.message).toBe('控制台地址已复制');
  });

  const DEV_PAGE = 'http://127.0.0.1:50010/login?redirect=%2Fpay%2Fapi-key';

  test("the address shown and copied is the back end's page once it named one", async () => {
    const rt = backEnd({
      GetMembershipInfo: { ...SIGNED_OUT, loginBase: DEV_PAGE },
      OpenLoginKeyPage: () => {
        throw new Error('no browser');
      },
    });
    expect(consoleURL.value).toBe(builtInConsoleURL);
    await refreshAuth();
    expect(consoleURL.value).toBe(DEV_PAGE);
    await openLoginKeyPage();
    expect(flow.consoleFallback).toBe(true);
    const copied = [];
    rt.ClipboardSetText = async (t) => copied.push(t);
    await copyConsoleURL();
    expect(copied).toEqual([DEV_PAGE]);
    // A record without the field keeps the page; an empty one (no console on this machine) names none.
    setAuthState({ status: 'signed_out' });
    expect(consoleURL.value).toBe(DEV_PAGE);
    setAuthState({ ...SIGNED_OUT, loginBase: '' });
    expect(consoleURL.value).toBe('');
  });

  test('the headless shell names the page on its terminal and the page says where to open it', async () => {
    const rt = backEnd({ GetMembershipInfo: { ...SIGNED_OUT, loginBase: DEV_PAGE } });
    rt.shellKind = () => 'headless';
    const opened = [];
    rt.BrowserOpenURL = async (u) => opened.push(u);
    await refreshAuth();
    await openLoginKeyPage();
    expect(opened).toEqual([DEV_PAGE]);
    expect(rt.callsOf('OpenLoginKeyPage')).toEqual([]);
    expect(flow).toMatchObject({ opening: false, consoleFallback: false, error: '', message: '请在浏览器中打开控制台：' + DEV_PAGE });
    // Without an address the back end is asked, and its failure shows as ever.
    setAuthState({ ...SIGNED_OUT, loginBase: '' });
    rt.handlers.OpenLoginKeyPage = () => {
      throw new Error('no console');
    };
    await openLoginKeyPage();
    expect(opened).toHaveLength(1);
    expect(rt.callsOf('OpenLoginKeyPage')).toHaveLength(1);
    expect(flow).toMatchObject({ consoleFallback: true, error: '未能打开控制台，请复制下方地址后在浏览器中打开', message: '' });
  });

  test('copying does nothing without the fall-back; a new attempt hides the fall-back', async () => {
    const rt = backEnd();
    const copied = [];
    rt.ClipboardSetText = async (t) => copied.push(t);
    await copyConsoleURL();
    expect(copied).toEqual([]);
    rt.handlers.OpenLoginKeyPage = () => {
      throw new Error('x');
    };
    await openLoginKeyPage();
    expect(flow.consoleFallback).toBe(true);
    await cancelLogin();
    expect(flow.consoleFallback).toBe(false);
  });
});

describe('shared sign-in state', () => {
  test('two components and the guard mounting at once make one GetMembershipInfo call', async () => {
    const answer = deferred();
    const rt = backEnd({ GetMembershipInfo: () => answer.promise, GetDesktopCapabilities: { platform: 'linux' } });
    const Reader = { setup: () => (useAuth(), () => null) };
    await mount({ render: () => [h(Reader), h(Reader)] });
    const guarded = guard({ meta: { requiresAuth: true }, fullPath: '/team' });
    await settle();
    answer.resolve(VERIFIED);
    expect(await guarded).toBe(true);
    expect(rt.callsOf('GetMembershipInfo')).toHaveLength(1);
    expect(authState).toMatchObject({ loggedIn: true, loaded: true });
  });

  test('while the back end checks a stored key it is asked again until its state is known, without an event', async () => {
    const answers = [{ loggedIn: false, status: 'checking' }, { loggedIn: false, status: 'checking' }, VERIFIED];
    const rt = backEnd({ GetMembershipInfo: () => answers.shift() ?? SIGNED_OUT });
    const Reader = { setup: () => (useAuth(), () => null) };
    await mount(Reader);
    expect(authState).toMatchObject({ loggedIn: false, status: 'checking' });
    await vi.waitFor(() => expect(authState).toMatchObject({ loggedIn: true, status: 'verified', nickname: '小王' }), {
      timeout: 20000,
      interval: 20,
    });
    expect(rt.callsOf('GetMembershipInfo')).toHaveLength(3);
  }, 30000);

  test('a page that first heard "signed_out" (the account service not yet up) takes the state the back end then announces', async () => {
    const answers = [SIGNED_OUT, VERIFIED];
    const rt = backEnd({ GetMembershipInfo: () => answers.shift() ?? VERIFIED });
    const Reader = { setup: () => (useAuth(), () => null) };
    await mount(Reader);
    expect(authState).toMatchObject({ loggedIn: false, status: 'signed_out' });
    // The service is up: it announces its check, then misses nothing if the outcome's event is lost.
    eventHandlers({}).auth_state_updated({ loggedIn: false, status: 'checking' });
    await vi.waitFor(() => expect(authState).toMatchObject({ loggedIn: true, status: 'verified' }), {
      timeout: 20000,
      interval: 20,
    });
    expect(rt.callsOf('GetMembershipInfo')).toHaveLength(2);
  }, 30000);

  test('an answer arriving after "auth_state_updated" is ignored', async () => {
    const answer = deferred();
    backEnd({ GetMembershipInfo: () => answer.promise });
    const Reader = { setup: () => (useAuth(), () => null) };
    await mount(Reader);
    eventHandlers({}).auth_state_updated(VERIFIED);
    answer.resolve(SIGNED_OUT);
    await settle();
    expect(authState).toMatchObject({ loggedIn: true, status: 'verified', nickname: '小王' });
  });

  test('"auth_expired" signs out, cancels the attempt and says why', async () => {
    const verify = deferred();
    const rt = backEnd({ LoginByApikey: () => verify.promise });
    authState.loggedIn = true;
    const submitted = submitLoginKey(KEY);
    await settle();
    eventHandlers({}).auth_expired();
    await settle();
    expect(rt.callsOf('CancelLogin')).toEqual([['CancelLogin', 'att-1']]);
    expect(authState).toMatchObject({ loggedIn: false, status: 'signed_out', loaded: true });
    expect(flow.error).toBe('登录状态已失效，请重新登录');
    verify.resolve(VERIFIED);
    await submitted;
    expect(authState.loggedIn).toBe(false);
    expect(flow.error).toBe('登录状态已失效，请重新登录');
  });

  test('signOut cancels the attempt, logs out even when that fails, then refreshes', async () => {
    const order = [];
    backEnd({
      LogoutAuth: () => {
        order.push('logout');
        throw new Error('x');
      },
    });
    await signOut(async () => order.push('refresh'));
    expect(order).toEqual(['logout', 'refresh']);
  });
});

describe('login page', () => {
  test.each([
    ['//x', '/account'],
    ['/sync', '/sync'],
  ])('redirect %j leads to %s after sign-in', async (redirect, where) => {
    backEnd();
    const path = redirect === undefined ? '/login' : '/login?redirect=' + encodeURIComponent(redirect);
    const { el, router } = await mount(LoginPage, { path });
    const input = el.querySelector('[data-testid=login-key]');
    input.value = KEY;
    input.dispatchEvent(new Event('input'));
    el.querySelector('form').dispatchEvent(new Event('submit'));
    await settle();
    expect(router.currentRoute.value.fullPath).toBe(where);
  });

  test('the field is a password field without auto-complete or spell check, with the prefix placeholder', async () => {
    backEnd();
    const { el } = await mount(LoginPage);
    const input = el.querySelector('[data-testid=login-key]');
    expect(input.type).toBe('password');
    expect(input.getAttribute('autocomplete')).toBe('off');
    expect(input.getAttribute('spellcheck')).toBe('false');
    expect(input.getAttribute('placeholder')).toBe('pv-…');
    expect(el.textContent).toContain('在控制台的 API Key 管理中创建并复制。在线传输无需登录。');
    expect(el.textContent).toContain('验证并登录');
    expect(el.textContent).toContain('获取登录密钥');
  });

  test('busy shows the cancel button; cancelling clears the field and cancels at the back end', async () => {
    const verify = deferred();
    const rt = backEnd({ LoginByApikey: () => verify.promise });
    const { el } = await mount(LoginPage);
    const input = el.querySelector('[data-testid=login-key]');
    input.value = KEY;
    input.dispatchEvent(new Event('input'));
    el.querySelector('form').dispatchEvent(new Event('submit'));
    await settle();
    expect(el.querySelector('[data-testid=login-submit]').textContent.trim()).toBe('正在验证登录…');
    el.querySelector('[data-testid=login-cancel]').click();
    await settle();
    expect(input.value).toBe('');
    expect(rt.callsOf('CancelLogin')).toEqual([['CancelLogin', 'att-1']]);
    verify.resolve(VERIFIED);
    await settle();
    expect(authState.loggedIn).toBe(false);
  });

  test.each([
    ['checking', '正在恢复登录状态…'],
    ['offline', '暂时无法确认账号状态，请检查网络后重试。'],
  ])('status %s shows its line', async (status, line) => {
    backEnd({ GetMembershipInfo: { loggedIn: false, status } });
    const { el } = await mount(LoginPage);
    expect(el.textContent).toContain(line);
  });

  test('leaving the page cancels the attempt', async () => {
    const verify = deferred();
    const rt = backEnd({ LoginByApikey: () => verify.promise });
    const { el, app } = await mount(LoginPage);
    const input = el.querySelector('[data-testid=login-key]');
    input.value = KEY;
    input.dispatchEvent(new Event('input'));
    el.querySelector('form').dispatchEvent(new Event('submit'));
    await settle();
    app.unmount();
    mounted = mounted.filter((a) => a !== app);
    await settle();
    expect(rt.callsOf('CancelLogin')).toEqual([['CancelLogin', 'att-1']]);
    verify.resolve(VERIFIED);
    await settle();
    expect(authState.loggedIn).toBe(false);
  });
});

describe('login dialog', () => {
  async function openDialog(rt, props = {}) {
    const state = createAppState();
    state.showLogin = true;
    const Host = {
      render: () => h(LoginEntryModal, { visible: state.showLogin, onClose: () => (state.showLogin = false), ...props }),
    };
    const m = await mount(Host, { state });
    return { ...m, dialog: () => document.body.querySelector('[role=dialog]') };
  }
  function type(key) {
    const input = document.body.querySelector('[data-testid=login-key]');
    input.value = key;
    input.dispatchEvent(new Event('input'));
    return input;
  }

  test('closing during verification cancels the attempt; the late answer neither signs in nor shows an error', async () => {
    const verify = deferred();
    const rt = backEnd({ LoginByApikey: () => verify.promise });
    const { state, dialog } = await openDialog(rt);
    expect(dialog().getAttribute('aria-label')).toBe('登录 Pelorvane');
    type(KEY);
    document.body.querySelector('form').dispatchEvent(new Event('submit'));
    await settle();
    document.body.querySelector('[aria-label=关闭登录]').click();
    await settle();
    expect(state.showLogin).toBe(false);
    expect(dialog()).toBe(null);
    expect(rt.callsOf('CancelLogin')).toEqual([['CancelLogin', 'att-1']]);
    verify.resolve(VERIFIED);
    await settle();
    expect(authState.loggedIn).toBe(false);
    expect(flow.error).toBe('');
  });

  test('a successful sign-in closes the dialog; opened again, the field is empty', async () => {
    let signedIn = false;
    const rt = backEnd({
      GetMembershipInfo: () => (signedIn ? VERIFIED : SIGNED_OUT),
      LoginByApikey: () => ((signedIn = true), VERIFIED),
    });
    const { state } = await openDialog(rt);
    type(KEY);
    document.body.querySelector('form').dispatchEvent(new Event('submit'));
    await settle();
    expect(state.showLogin).toBe(false);
    expect(document.body.querySelector('[role=dialog]')).toBe(null);
    expect(authState.loggedIn).toBe(true);
    state.showLogin = true;
    await settle();
    expect(document.body.querySelector('[data-testid=login-key]').value).toBe('');
    expect(document.body.textContent).toContain('验证并更换');
  });

  test('"auth_expired" while open leaves the dialog showing the reason', async () => {
    backEnd({ GetMembershipInfo: VERIFIED });
    await openDialog();
    expect(document.body.textContent).toContain('验证并更换');
    eventHandlers({}).auth_expired();
    await settle();
    expect(document.body.querySelector('[data-testid=login-error]').textContent).toBe('登录状态已失效，请重新登录');
    expect(document.body.textContent).toContain('验证并登录');
  });

  test('the nickname is shown as text, the masked key when there is none', async () => {
    const rt = backEnd({ GetMembershipInfo: { ...VERIFIED, nickname: '<b>x</b>' } });
    await openDialog(rt);
    const who = document.body.querySelector('[data-testid=login-current]');
    expect(who.textContent).toBe('<b>x</b>');
    expect(who.querySelector('b')).toBe(null);
    eventHandlers({}).auth_state_updated({ ...VERIFIED, nickname: '' });
    await nextTick();
    expect(who.textContent).toBe('pv-****0001');
  });

  test.each([
    [null, '', '已退出登录'],
    ['已退出当前登录，本机登录信息暂未清除，请重试', '已退出当前登录，本机登录信息暂未清除，请重试', ''],
    ['keychain broke', '退出登录失败，请重试', ''],
  ])('signing out with failure %j shows error %j, message %j', async (failure, error, message) => {
    let signedIn = true;
    const rt = backEnd({
      GetMembershipInfo: () => (signedIn ? VERIFIED : SIGNED_OUT),
      LogoutAuth: () => {
        signedIn = false;
        if (failure) throw new Error(failure);
      },
    });
    await openDialog(rt);
    document.body.querySelector('[data-testid=login-signout]').click();
    await settle();
    expect(rt.callsOf('LogoutAuth')).toHaveLength(1);
    expect(authState.loggedIn).toBe(false);
    expect(flow.error).toBe(error);
    expect(flow.message).toBe(message);
  });
});

describe('signed-out gate and account page', () => {
  test('the gate has its defaults and its two ways out', async () => {
    backEnd();
    const { el, router } = await mount(SignedOutGate, { path: '/team?tab=a', props: { title: '团队空间', bullets: ['甲', '乙'] } });
    expect(el.textContent).toContain('登录使用');
    expect(el.textContent).toContain('甲');
    el.querySelector('[data-testid=gate-login]').click();
    await settle();
    expect(router.currentRoute.value.path).toBe('/login');
    expect(router.currentRoute.value.query.redirect).toBe('/team?tab=a');
    el.querySelector('[data-testid=gate-online]').click();
    await settle();
    expect(router.currentRoute.value.path).toBe('/online');
  });

  test('signed out, the account page goes to /login with the redirect back', async () => {
    backEnd();
    const { router } = await mount(AccountPage, { path: '/account' });
    await settle();
    expect(router.currentRoute.value.fullPath).toBe('/login?redirect=/account');
  });

  test.each([
    [VERIFIED, '已登录', 'pv-****0001', '重新登录', ''],
    [{ ...VERIFIED, status: 'offline' }, '已登录', 'pv-****0001', '重新登录', '网络暂不可用，显示上次确认的账号。'],
    [{ loggedIn: false, status: 'offline' }, '账户', '未登录', '登录 / 注册', '网络暂不可用，尚未确认账号状态。'],
    [{ loggedIn: false, status: 'checking' }, '账户', '未登录', '登录 / 注册', '正在确认账号状态…'],
  ])('account page for %o', async (info, title, key, button, status) => {
    backEnd({ GetMembershipInfo: info });
    const { el, state } = await mount(AccountPage, { path: '/account' });
    await settle();
    expect(el.querySelector('h1').textContent.trim()).toBe(title);
    expect(el.querySelector('[data-testid=account-key]').textContent).toBe(key);
    const status_ = el.querySelector('[data-testid=account-status]');
    expect(status_ ? status_.textContent.trim() : '').toBe(status);
    const b = el.querySelector('[data-testid=account-login]');
    expect(b.textContent.trim()).toBe(button);
    b.click();
    expect(state.showLogin).toBe(true);
  });
});

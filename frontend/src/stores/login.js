// The sign-in state shared by every page (useAuth) and the sign-in flow shared
// by the login page and the login dialog (useLoginFlow).
import { computed, onMounted, reactive } from 'vue';
import * as bridge from '../bridge.js';
import { consoleURL as builtInConsoleURL } from '../build-settings.js';

const STATUSES = ['signed_out', 'checking', 'verified', 'offline'];

// loginBase: the console page the back end opens, once a record named it
// (null before: the built-in address stands in).
const AUTH_INITIAL = { loggedIn: false, status: 'signed_out', nickname: '', masked: '', loaded: false, loginBase: null };
export const authState = reactive({ ...AUTH_INITIAL });

// The console page address the page shows and copies: the back end's own
// (in env "dev" the development server's page, or none), the built-in one
// until the back end has named it.
export const consoleURL = computed(() =>
  typeof authState.loginBase === 'string' ? authState.loginBase : builtInConsoleURL,
);

let generation = 0;
let pending = null;
let recheck = null;

// While the back end is still checking a stored key ("checking"), it is
// asked again shortly, so that the state it then holds shows at once even
// when its "auth_state_updated" is not seen.
const RECHECK_MS = 500;
function stopRecheck() {
  if (recheck) clearTimeout(recheck);
  recheck = null;
}
function recheckWhileChecking(gen) {
  if (authState.status !== 'checking' || recheck) return;
  recheck = setTimeout(() => {
    recheck = null;
    if (gen === generation && authState.status === 'checking') refreshAuth();
  }, RECHECK_MS);
}

export function isSignedIn(info) {
  if (!info || typeof info !== 'object') return false;
  return info.loggedIn === true && (info.status === 'verified' || info.status === 'offline');
}

function apply(info) {
  const o = info && typeof info === 'object' ? info : {};
  authState.status = STATUSES.includes(o.status) ? o.status : 'signed_out';
  authState.loggedIn = isSignedIn(o);
  authState.nickname = typeof o.nickname === 'string' ? o.nickname : '';
  authState.masked = typeof o.masked === 'string' ? o.masked : '';
  if (typeof o.loginBase === 'string') authState.loginBase = o.loginBase;
  authState.loaded = true;
}

export function resetAuthState() {
  generation++;
  pending = null;
  stopRecheck();
  apply({ status: 'signed_out' });
}

// A sign-in answer or an "auth_state_updated" record; a query still out is stale.
export function setAuthState(info) {
  generation++;
  pending = null;
  stopRecheck();
  apply(info);
  recheckWhileChecking(generation);
}

// One query at a time; concurrent callers share it. Resolves false when the
// query failed.
export function refreshAuth() {
  if (pending) return pending;
  const gen = generation;
  const p = bridge
    .call('GetMembershipInfo')
    .then(
      (info) => {
        if (gen === generation) {
          apply(info);
          recheckWhileChecking(gen);
        }
        return true;
      },
      () => {
        if (gen === generation) authState.status = 'offline';
        return false;
      },
    )
    .finally(() => {
      if (gen === generation) {
        authState.loaded = true;
        if (pending === p) pending = null;
      }
    });
  pending = p;
  return p;
}

export function useAuth() {
  onMounted(() => {
    if (!authState.loaded) refreshAuth();
  });
  return { authState, refreshAuth };
}

// Signs out: the attempt in progress is cancelled first.
export async function signOut(refresh = refreshAuth) {
  await cancelLogin();
  await bridge.call('LogoutAuth').catch(() => {});
  await refresh();
}

// ---- the sign-in flow

const FLOW_INITIAL = { busy: false, opening: false, consoleFallback: false, error: '', message: '' };
export const flow = reactive({ ...FLOW_INITIAL });
let flowGen = 0;
let attemptId = '';
let chain = Promise.resolve();

export const SHOWN_ERRORS = {
  'API Key 无效，请检查后重试': '登录密钥无效，请检查后重试',
  '暂时无法验证登录，请检查网络后重试': '暂时无法验证登录，请检查网络后重试',
  '账号服务的安全连接不可用，请检查服务配置后重试': '登录服务的安全连接尚未就绪，请稍后重试',
  '登录信息未能保存，请重试': '登录信息未能保存，请重试',
  '登录已取消，请重新开始': '登录已取消，请重新开始',
  '登录服务尚未就绪，请稍后重试': '登录服务尚未就绪，请稍后重试',
};
const NOT_READY = '登录服务尚未就绪，请稍后重试';

export function shownLoginError(text) {
  return Object.prototype.hasOwnProperty.call(SHOWN_ERRORS, text) ? SHOWN_ERRORS[text] : '登录未完成，请稍后重试';
}

function errorOf(e) {
  return e && typeof e.message === 'string' ? e.message : String(e);
}

function enqueue(step) {
  const next = chain.then(step);
  chain = next.catch(() => {});
  return next;
}

export async function submitLoginKey(key) {
  if (flow.busy || flow.opening) return false;
  const trimmed = typeof key === 'string' ? key.trim() : '';
  if (!trimmed) {
    flow.error = '请粘贴登录密钥';
    flow.message = '';
    return false;
  }
  const n = ++flowGen;
  flow.busy = true;
  flow.error = '';
  flow.message = '';
  try {
    await bridge.loadOperations();
    if (!bridge.hasMethod('BeginManualLogin') || !bridge.hasMethod('LoginByApikey')) {
      if (n === flowGen) flow.error = NOT_READY;
      return false;
    }
    const id = await enqueue(async () => {
      if (n !== flowGen) return '';
      const got = await bridge.call('BeginManualLogin');
      if (typeof got !== 'string' || got === '') throw new Error(NOT_READY);
      if (n !== flowGen) {
        await bridge.call('CancelLogin', got).catch(() => {});
        return '';
      }
      attemptId = got;
      return got;
    });
    if (n !== flowGen) return false;
    const info = await bridge.call('LoginByApikey', trimmed, id);
    if (n !== flowGen) return false;
    if (!info || typeof info !== 'object' || info.loggedIn !== true || info.status !== 'verified') {
      flow.error = '暂时无法验证登录，请检查网络后重试';
      return false;
    }
    setAuthState(info);
    return true;
  } catch (e) {
    if (n === flowGen) flow.error = shownLoginError(errorOf(e));
    return false;
  } finally {
    if (n === flowGen) {
      attemptId = '';
      flow.busy = false;
    }
  }
}

export async function cancelLogin() {
  const id = attemptId;
  flowGen++;
  attemptId = '';
  Object.assign(flow, FLOW_INITIAL);
  if (id) enqueue(() => bridge.call('CancelLogin', id).catch(() => {}));
  await chain;
}

// The headless shell has no browser of its own: it names the address on its
// terminal, and the page says where to open it.
async function openInHeadlessShell(e) {
  const url = consoleURL.value;
  await bridge.openURL(url);
  if (e === flowGen) flow.message = '请在浏览器中打开控制台：' + url;
}

export async function openLoginKeyPage() {
  if (flow.opening || flow.busy) return;
  const e = ++flowGen;
  flow.opening = true;
  flow.consoleFallback = false;
  flow.error = '';
  flow.message = '';
  try {
    if (bridge.isHeadlessShell() && consoleURL.value) await openInHeadlessShell(e);
    else await bridge.call('OpenLoginKeyPage');
  } catch (err) {
    if (e === flowGen) {
      flow.consoleFallback = true;
      flow.error = '未能打开控制台，请复制下方地址后在浏览器中打开';
    }
  } finally {
    if (e === flowGen) flow.opening = false;
  }
}

export async function copyConsoleURL() {
  if (!flow.consoleFallback || flow.busy || flow.opening) return;
  const g = flowGen;
  flow.message = '';
  const ok = await bridge.writeClipboard(consoleURL.value);
  if (g !== flowGen) return;
  if (ok) {
    flow.message = '控制台地址已复制';
    flow.error = '';
  } else {
    flow.error = '复制失败，请手动复制控制台地址';
  }
}

// Hooks of browser sign-in, which this client does not offer.
const handleLoginSuccess = () => false;
const handleLoginFailure = () => false;

export function useLoginFlow() {
  return {
    flow,
    consoleURL,
    openLoginKeyPage,
    copyConsoleURL,
    submitLoginKey,
    cancelLogin,
    handleLoginSuccess,
    handleLoginFailure,
  };
}

// "auth_expired": signed out, the attempt cancelled, the flow says why.
export async function onAuthExpired() {
  resetAuthState();
  const done = cancelLogin();
  flow.error = '登录状态已失效，请重新登录';
  await done;
}

// The redirect target of the login page.
export function loginRedirect(q) {
  return typeof q === 'string' && q.startsWith('/') && !q.startsWith('//') && !q.startsWith('/login') ? q : '/account';
}

export function resetLoginForTests() {
  generation++;
  pending = null;
  stopRecheck();
  Object.assign(authState, AUTH_INITIAL);
  flowGen++;
  attemptId = '';
  chain = Promise.resolve();
  Object.assign(flow, FLOW_INITIAL);
}

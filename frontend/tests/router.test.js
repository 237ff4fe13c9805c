import { beforeEach, describe, expect, test } from 'vitest';
import { createMemoryHistory } from 'vue-router';
import { createAppRouter } from '../src/router.js';
import { loginRedirect } from '../src/stores/login.js';
import { resetCapabilitiesForTests } from '../src/stores/capabilities.js';
import { fakeRuntime } from './fake-runtime.js';

function setup({ folderSync = true, membership = { loggedIn: false, status: 'signed_out' } } = {}) {
  resetCapabilitiesForTests();
  const rt = fakeRuntime({
    GetDesktopCapabilities: { platform: 'linux', architecture: 'amd64', folderSync, automaticUpdate: false },
    GetMembershipInfo: membership,
  });
  const history = createMemoryHistory();
  return { rt, history, router: createAppRouter(history) };
}

describe('route guard', () => {
  beforeEach(() => resetCapabilitiesForTests());

  test('a folder-sync route without the capability lands on /online without a new history entry', async () => {
    const { router, history } = setup({ folderSync: false });
    await router.push('/settings');
    const pushed = [];
    const push = history.push.bind(history);
    history.push = (to, data) => {
      pushed.push(to);
      return push(to, data);
    };
    await router.push('/sync');
    expect(router.currentRoute.value.fullPath).toBe('/online');
    expect(pushed).toEqual([]);
  });

  test('a route that needs an account goes to /login with the redirect when signed out', async () => {
    const { router } = setup();
    await router.push('/team');
    expect(router.currentRoute.value.path).toBe('/login');
    expect(router.currentRoute.value.query.redirect).toBe('/team');
  });

  test.each([
    ['verified', true, '/team'],
    ['offline', true, '/team'],
    ['checking', true, '/login'],
    ['verified', false, '/login'],
  ])('status %s with loggedIn %s ends on %s', async (status, loggedIn, where) => {
    const { router } = setup({ membership: { loggedIn, status } });
    await router.push('/team');
    expect(router.currentRoute.value.path).toBe(where);
  });

  test('a failing login check lets the navigation pass', async () => {
    const { router, rt } = setup();
    rt.handlers.GetMembershipInfo = () => {
      throw new Error('not available');
    };
    await router.push('/devices');
    expect(router.currentRoute.value.path).toBe('/devices');
  });

  test('unknown paths and the root go to /online', async () => {
    const { router } = setup();
    await router.push('/no/such/page');
    expect(router.currentRoute.value.path).toBe('/online');
    await router.push('/settings');
    await router.push('/');
    expect(router.currentRoute.value.path).toBe('/online');
  });

  test('routes carry the titles the top bar shows', () => {
    const { router } = setup();
    const titles = Object.fromEntries(router.getRoutes().filter((r) => r.name).map((r) => [r.name, r.meta.title]));
    expect(titles).toEqual({
      online: '在线传输', devices: '设备', sync: '文件夹同步', 'sync-add': '添加文件夹', offline: '专属房间',
      team: '团队空间', notifications: '通知公告', account: '账户', settings: '设置', login: '登录',
    });
  });
});

describe('login redirect', () => {
  test.each([
    ['//x', '/account'],
    ['/login?x', '/account'],
    ['/login', '/account'],
    ['/loginx', '/account'],
    ['https://evil.example/', '/account'],
    ['team', '/account'],
    [['/team'], '/account'],
    ['/team', '/team'],
    ['/sync?tab=1', '/sync?tab=1'],
    [undefined, '/account'],
  ])('redirect %j goes to %s', (q, where) => expect(loginRedirect(q)).toBe(where));
});

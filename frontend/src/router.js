// Routes (hash history, page modules loaded on first visit) and the one guard.
import { ref } from 'vue';
import { createRouter, createWebHashHistory } from 'vue-router';
import { capabilities, loadCapabilities } from './stores/capabilities.js';
import { authState, refreshAuth } from './stores/login.js';

export const routes = [
  { path: '/', redirect: '/online' },
  {
    path: '/online',
    name: 'online',
    meta: { title: '在线传输', icon: 'rocket' },
    component: () => import('./pages/OnlinePage.vue'),
  },
  {
    path: '/devices',
    name: 'devices',
    meta: { title: '设备', icon: 'device', requiresAuth: true, requiresFolderSync: true },
    component: () => import('./pages/DevicesPage.vue'),
  },
  {
    path: '/sync',
    name: 'sync',
    meta: { title: '文件夹同步', icon: 'sync', requiresAuth: true, requiresFolderSync: true },
    component: () => import('./pages/SyncPage.vue'),
  },
  {
    path: '/sync/add',
    name: 'sync-add',
    meta: { title: '添加文件夹', icon: 'folder', requiresAuth: true, requiresFolderSync: true },
    component: () => import('./pages/SyncAddPage.vue'),
  },
  {
    path: '/offline',
    name: 'offline',
    meta: { title: '专属房间', icon: 'cloudUp' },
    component: () => import('./pages/OfflinePage.vue'),
  },
  {
    path: '/team',
    name: 'team',
    meta: { title: '团队空间', requiresAuth: true },
    component: () => import('./pages/TeamPage.vue'),
  },
  {
    path: '/notifications',
    name: 'notifications',
    meta: { title: '通知公告' },
    component: () => import('./pages/NotificationsPage.vue'),
  },
  {
    path: '/account',
    name: 'account',
    meta: { title: '账户', icon: 'user' },
    component: () => import('./pages/AccountPage.vue'),
  },
  {
    path: '/settings',
    name: 'settings',
    meta: { title: '设置' },
    component: () => import('./pages/SettingsPage.vue'),
  },
  {
    path: '/login',
    name: 'login',
    meta: { title: '登录', icon: 'lock' },
    component: () => import('./pages/LoginPage.vue'),
  },
  { path: '/:rest(.*)*', redirect: '/online' },
];

// The title of the route being opened, shown before its guard has finished.
export const pendingTitle = ref('');

// The guard before every navigation.
export async function guard(to) {
  pendingTitle.value = (to.meta && to.meta.title) || '';
  await loadCapabilities();
  if (to.meta.requiresFolderSync && !capabilities.folderSync) return { path: '/online', replace: true };
  if (!to.meta.requiresAuth) return true;
  // The shared query: pages mounting meanwhile wait for the same answer.
  if (!(await refreshAuth())) return true;
  if (authState.loggedIn) return true;
  return { path: '/login', query: { redirect: to.fullPath } };
}

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes });
  router.beforeEach(guard);
  return router;
}

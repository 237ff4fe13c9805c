// The login view shared by every page, and the hooks of a login in progress.
import { reactive, ref } from 'vue';
import * as bridge from '../bridge.js';

const STATUSES = ['signed_out', 'checking', 'verified', 'offline'];

export const loginView = reactive({ loggedIn: false, status: 'signed_out', nickname: '', masked: '', loaded: false });
// Text shown by the login dialog; set when the login expired.
export const loginError = ref('');
// Set by the login dialog while a login runs.
export const loginInProgress = ref(false);

let generation = 0;
let loading = null;

export function isSignedIn(info) {
  if (!info || typeof info !== 'object') return false;
  return info.loggedIn === true && (info.status === 'verified' || info.status === 'offline');
}

function apply(info) {
  const o = info && typeof info === 'object' ? info : {};
  loginView.status = STATUSES.includes(o.status) ? o.status : 'signed_out';
  loginView.loggedIn = isSignedIn(o);
  loginView.nickname = typeof o.nickname === 'string' ? o.nickname : '';
  loginView.masked = typeof o.masked === 'string' ? o.masked : '';
}

// An "auth_state_updated" payload: applied at once; a load still out is stale.
export function applyLoginState(info) {
  generation++;
  apply(info);
  loginView.loaded = true;
}

export function resetLoginView() {
  generation++;
  apply({ status: 'signed_out' });
  loginView.loaded = true;
}

// One load at a time; concurrent callers share it.
export function loadLoginView() {
  if (loading) return loading;
  const gen = generation;
  loading = bridge
    .call('GetMembershipInfo')
    .then(
      (info) => {
        if (gen === generation) apply(info);
      },
      () => {
        if (gen === generation) {
          apply({ status: 'offline' });
        }
      },
    )
    .finally(() => {
      loading = null;
      loginView.loaded = true;
    });
  return loading;
}

export function ensureLoginView() {
  return loginView.loaded ? Promise.resolve() : loadLoginView();
}

// Cancels a login the login dialog started.
export async function cancelLoginInProgress() {
  if (!loginInProgress.value) return;
  loginInProgress.value = false;
  await bridge.call('CancelLogin').catch(() => {});
}

export function resetLoginForTests() {
  generation++;
  loading = null;
  Object.assign(loginView, { loggedIn: false, status: 'signed_out', nickname: '', masked: '', loaded: false });
  loginError.value = '';
  loginInProgress.value = false;
}

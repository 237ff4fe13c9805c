// Back-end events the page listens to, and what each one changes.
import * as bridge from '../bridge.js';
import { capabilities } from './capabilities.js';
import { onAuthExpired, setAuthState } from './login.js';
import { setMembers } from './state.js';

const SERVICE_TEXTS = {
  preparing: '正在准备后台组件',
  downloading: '正在下载后台组件',
  ready: '后台组件已准备好',
  failed: '后台组件暂时不可用，请检查网络后重试',
};

export function serviceComponentFrom(payload) {
  if (!payload || typeof payload !== 'object' || !(payload.phase in SERVICE_TEXTS)) return null;
  const n = typeof payload.percent === 'number' && Number.isFinite(payload.percent) ? payload.percent : 0;
  const percent = Math.floor(Math.min(100, Math.max(0, n)));
  return { phase: payload.phase, percent, text: SERVICE_TEXTS[payload.phase] };
}

export function folderMembershipText(p) {
  if (!p || typeof p !== 'object' || !p.device_name) return '';
  const verb = p.event === 'joined' ? '加入了' : '已离开';
  return p.device_name + ' ' + verb + '「' + (p.room_name || '同步文件夹') + '」';
}

// Handlers by event name. changes.deviceProfile counts profile events so
// that a slower GetDeviceProfile answer does not undo one.
export function eventHandlers({ state, tasks, connection, showToast, changes }) {
  return {
    offers_updated: (list) => (state.offers = Array.isArray(list) ? list : []),
    members_updated: (list) => setMembers(state, list),
    device_profile_updated: (p) => {
      state.deviceProfile = p;
      changes.deviceProfile++;
    },
    online_room_connection_state: (s) => {
      if (s && s.groupKey === state.groupKey && typeof s.reconnecting === 'boolean') {
        state.roomReconnecting = s.reconnecting;
        // A refused rejoin: another connection holds this client's id.
        state.roomRejoinRefused = s.reconnecting && s.refused === true;
      }
    },
    task_updated: (t) => tasks.merge(t && typeof t === 'object' ? t : null),
    task_removed: (ev) => tasks.onRemoved(ev),
    task_retained: (t) => tasks.onRetained(t),
    transport_path_updated: (p) => tasks.onPath(p),
    task_connection_updated: (d) => connection && connection.apply(d),
    online_transport_rates_updated: (r) => tasks.onRates(r),
    transfer_progress: (v) => tasks.onProgress(v),
    slow_sender_warning: (n) => tasks.onSlow('sender', n),
    slow_receiver_warning: (n) => tasks.onSlow('receiver', n),
    error: (text) => showToast(String(text ?? ''), 'error', 4000),
    folder_membership: (p) => {
      const text = folderMembershipText(p);
      if (text) showToast(text, 'info', 4000);
    },
    auth_expired: () => onAuthExpired(),
    auth_state_updated: (info) => setAuthState(info),
    auth_login_success: () => {},
    service_component_progress: (p) => {
      if (!capabilities.backgroundService) return;
      const v = serviceComponentFrom(p);
      if (v) state.serviceComponent = v;
    },
    // "startup_network_probe" belongs to the probe watcher.
  };
}

// Subscribes every handler; returns the function that undoes it.
export function subscribeAll(handlers, onDrop) {
  const offs = Object.entries(handlers).map(([name, fn]) => bridge.on(name, fn));
  bridge.onFileDrop(onDrop);
  return () => {
    for (const off of offs) off();
    bridge.offFileDrop();
  };
}

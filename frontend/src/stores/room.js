// Room actions: join, leave, offers and downloads. The Online page and the
// file-drop handler use them through the "app" context.
import { ref } from 'vue';
import * as bridge from '../bridge.js';
import { isBound, reloadRelayContribution, SAVE_RELAY } from './relay.js';

export function validateRoomKey(key) {
  if (key.length > 20) return '房间号长度不能超过20个字符';
  if (!/^[A-Za-z0-9]+$/.test(key)) return '房间号只能包含字母和数字';
  return '';
}

export function resetRoomState(state) {
  Object.assign(state, {
    joined: false,
    roomReconnecting: false,
    roomRejoinRefused: false,
    groupKey: '',
    offers: [],
    activeTask: null,
    terminatedTasks: [],
    locallyRemovedTaskIds: [],
    members: [],
    departedMembers: [],
    progress: 0,
    speed: '0 KB/s',
  });
}

export function createRoomActions(state, { showToast }) {
  const joiningGroup = ref(false);
  // Raised by every join and leave: an answer that arrives after the room
  // changed is stale and changes nothing.
  let epoch = 0;
  const current = () => {
    const at = epoch;
    const key = state.groupKey;
    return () => at === epoch && state.groupKey === key;
  };
  const stillJoined = () => {
    const same = current();
    return () => same() && state.joined;
  };

  async function joinGroup() {
    const key = state.groupKey;
    if (!key) return;
    if (!state.acceptUsageAgreement) return showToast('请先阅读并同意使用协议', 'error');
    const bad = validateRoomKey(key);
    if (bad) return showToast(bad, 'error');
    state.roomReconnecting = false;
    state.roomRejoinRefused = false;
    joiningGroup.value = true;
    epoch++;
    const same = current();
    try {
      try {
        if (await isBound(SAVE_RELAY)) await bridge.callChecked(SAVE_RELAY, { ...state.relayContribution });
      } catch (e) {
        reloadRelayContribution(state);
        showToast('后台中继设置同步失败，仍继续加入房间: ' + e.message, 'error');
      }
      try {
        const offers = await bridge.call('JoinGroup', key);
        if (!same()) return;
        state.joined = true;
        state.offers = Array.isArray(offers) ? offers : [];
        const joined = stillJoined();
        bridge.call('GetStoragePath').then((p) => joined() && typeof p === 'string' && (state.storagePath = p), () => {});
        bridge.call('GetClientID').then((id) => joined() && typeof id === 'string' && (state.currentClientId = id), () => {});
      } catch (e) {
        if (same()) showToast('加入房间失败: ' + e.message, 'error');
      }
    } finally {
      joiningGroup.value = false;
    }
  }

  function onJoinClick() {
    if (joiningGroup.value || !state.acceptUsageAgreement) return;
    return joinGroup();
  }

  async function leaveGroup() {
    epoch++;
    const same = current();
    await bridge.call('LeaveGroup').catch(() => {});
    if (same()) resetRoomState(state);
  }

  async function changeStoragePath() {
    const p = await bridge.call('SetStoragePath').catch(() => '');
    if (typeof p === 'string' && p) state.storagePath = p;
  }

  // Copies the room key: the shell's clipboard, else the browser's; a refusal is a failure.
  async function copyRoomKey() {
    const ok = await bridge.writeClipboard(state.groupKey);
    if (ok) showToast('房间号已复制', 'success');
    else showToast('复制失败，请手动选择房间号复制', 'error');
    return ok;
  }

  async function selectFile() {
    const still = stillJoined();
    try {
      const offers = await bridge.call('SelectFile');
      if (still() && Array.isArray(offers)) state.offers = offers;
    } catch (e) {
      if (still()) showToast('添加失败，请检查文件是否可读', 'error');
    }
  }

  async function addDroppedFiles(paths) {
    if (!state.joined || !Array.isArray(paths) || paths.length === 0) return;
    const still = stillJoined();
    try {
      const offers = await bridge.call('AddDroppedFiles', paths);
      if (still() && Array.isArray(offers)) state.offers = offers;
    } catch (e) {
      if (still()) showToast('添加失败，请拖入可读取的文件（暂不支持文件夹）', 'error');
    }
  }

  async function revokeFile(offerId) {
    const still = stillJoined();
    const offers = await bridge.call('RevokeFile', offerId).catch(() => null);
    if (still() && Array.isArray(offers)) state.offers = offers;
  }

  async function startDownload(offerId) {
    let answer;
    try {
      answer = await bridge.call('StartDownload', offerId);
    } catch (e) {
      showToast('暂时无法开始下载，请稍后重试', 'error');
      return false;
    }
    if (typeof answer === 'string' && answer.trim() !== '') {
      showToast('下载失败: ' + answer, 'error');
      return false;
    }
    return true;
  }

  return {
    joiningGroup, joinGroup, onJoinClick, leaveGroup, changeStoragePath, copyRoomKey, selectFile, addDroppedFiles,
    revokeFile, startDownload,
  };
}

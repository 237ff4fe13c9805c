// The Online page's offline entry: the room's transfer requests every 6 s
// while the page is shown, and the automatic upload of deliveries of own
// offers (also while hidden), one pass at a time.
import { computed, reactive, ref, watch } from 'vue';
import * as bridge from '../bridge.js';
import { clocks, derivedStatus, incomingRequests, pageVisible, serverNow, startUpload } from './offline.js';

export const REQUEST_POLL_MS = 6000;

export function createOfflineEntry(state, { timers = globalThis } = {}) {
  const view = reactive({ requests: [], listError: false, loading: false });
  const wallNow = ref(clocks.wall());
  let seq = 0;
  let passing = false;
  let closed = false;

  async function reloadRequests() {
    const room = state.groupKey;
    if (!room) return;
    const n = ++seq;
    view.loading = true;
    try {
      const list = await bridge.call('ListOfflineRoomRequests', room);
      if (closed || n !== seq || room !== state.groupKey) return;
      if (!Array.isArray(list)) throw new Error('not a list');
      view.requests = list.filter((r) => r && typeof r === 'object' && typeof r.id === 'string' && r.id !== '' && r.roomKey === room);
      view.listError = false;
    } catch (e) {
      if (closed || n !== seq) return;
      view.requests = [];
      view.listError = true;
    } finally {
      if (n === seq) view.loading = false;
    }
  }

  const ownOffers = () => state.offers.filter((o) => o && o.ownerId === state.currentClientId && state.currentClientId);

  async function uploadPass() {
    if (passing || closed) return;
    const room = state.groupKey;
    const own = ownOffers();
    if (!room || own.length === 0) return;
    passing = true;
    try {
      const list = await bridge.call('ListOfflineRoomDeliveries');
      if (closed || !Array.isArray(list)) return;
      const at = clocks.perf();
      for (const d of list) {
        if (!d || typeof d !== 'object' || d.roomKey !== room || d.direction !== 'sent') continue;
        if (derivedStatus(d, serverNow(d.serverTime, at, at)) !== 'waiting_upload') continue;
        if (!own.some((o) => o.id === d.offerId && o.fileName === d.fileName && o.fileSize === d.sizeBytes)) continue;
        await startUpload(d.id);
      }
    } catch (e) {
      // the next pass tries again
    } finally {
      passing = false;
    }
  }

  function round(fromTimer) {
    wallNow.value = clocks.wall();
    if (!fromTimer || (pageVisible() && !view.loading)) reloadRequests();
    uploadPass();
  }

  const stopWatch = watch(
    () => state.groupKey,
    () => {
      view.requests = [];
      view.listError = false;
      round(false);
    },
  );
  round(false);
  const timer = timers.setInterval(() => round(true), REQUEST_POLL_MS);

  const incoming = computed(() => incomingRequests(view.requests, state, wallNow.value));

  function stop() {
    closed = true;
    stopWatch();
    timers.clearInterval(timer);
  }

  return { view, incoming, reloadRequests, wallNow, stop };
}

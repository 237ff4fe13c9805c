// Loading and saving the relay contribution settings of the shared state.
// Every call first checks that the back end binds the operation.
import * as bridge from '../bridge.js';
import { mergeRelayContribution } from './state.js';

export const LOAD_RELAY = 'GetRelayContributionSettings';
export const SAVE_RELAY = 'SaveRelayContributionSettings';

export async function isBound(name) {
  const ops = await bridge.loadOperations();
  return !!ops && ops.has(name);
}

// A field's number when it holds a positive one, else the fallback.
function positive(v, fallback) {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

// What the settings dialog sends for the values it shows.
export function relaySaveArgs(rc) {
  return {
    canRelay: rc.canRelay === true,
    shareBandwidth: rc.shareBandwidth === true,
    maxSlots: positive(rc.maxSlots, 2),
    alwaysRelay: rc.alwaysRelay === true,
    windowStart: rc.windowStart,
    windowEnd: rc.windowEnd,
    idleBandwidthMbps: positive(rc.idleBandwidthMbps, 20),
    activeBandwidthMbps: positive(rc.activeBandwidthMbps, 10),
  };
}

// Copies the back end's settings into the state; a failure leaves it as it is.
export async function reloadRelayContribution(state) {
  try {
    if (await isBound(LOAD_RELAY)) mergeRelayContribution(state, await bridge.call(LOAD_RELAY));
  } catch (e) {
    // the state keeps what it shows
  }
}

// Saves the dialog's values. On success the settings in force are copied
// in; on failure the state is reloaded and a toast says why. Resolves true
// when saved.
export async function saveRelaySettings(state, showToast) {
  if (!(await isBound(SAVE_RELAY))) return false;
  try {
    mergeRelayContribution(state, await bridge.call(SAVE_RELAY, relaySaveArgs(state.relayContribution)));
    return true;
  } catch (e) {
    console.warn('save relay contribution settings failed:', e.message);
    await reloadRelayContribution(state);
    showToast('中继设置未保存: ' + e.message, 'error');
    return false;
  }
}

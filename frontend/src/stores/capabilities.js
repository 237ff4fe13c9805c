// What this desktop platform can do, as the pages read it.
import { reactive, ref } from 'vue';
import * as bridge from '../bridge.js';

const FLAGS = ['automaticUpdate', 'backgroundService', 'externalPlugins', 'folderSync', 'browserLogin'];

export function capabilityDefaults(platform, architecture = '') {
  const on = platform !== 'darwin';
  const d = { platform, architecture };
  for (const f of FLAGS) d[f] = on;
  return d;
}

function browserPlatform() {
  const nav = globalThis.navigator;
  const p = (nav && (nav.userAgentData?.platform || nav.platform)) || '';
  return /mac/i.test(p) ? 'darwin' : '';
}

export const capabilities = reactive(capabilityDefaults(browserPlatform()));
// True once an answer named the platform: what depends on a feature shows from then on.
export const capabilitiesKnown = ref(false);

let final = false;
let loading = null;

// Applies an answer; true when it named a platform (the view is then final).
export function applyCapabilities(view, answer) {
  if (!answer || typeof answer !== 'object') return false;
  const platform = typeof answer.platform === 'string' ? answer.platform.trim() : '';
  if (!platform) return false;
  const d = capabilityDefaults(platform);
  for (const k of Object.keys(d)) {
    if (k !== 'platform' && typeof answer[k] === typeof d[k]) d[k] = answer[k];
  }
  d.platform = platform;
  Object.assign(view, d);
  return true;
}

async function loadOnce() {
  let answer = null;
  try {
    answer = await bridge.call('GetDesktopCapabilities');
  } catch (e) {
    answer = null;
  }
  if (applyCapabilities(capabilities, answer)) return true;
  try {
    const env = await bridge.environment();
    const asCaps = env && typeof env === 'object' ? { platform: env.platform, architecture: env.arch } : null;
    return applyCapabilities(capabilities, asCaps);
  } catch (e) {
    return false;
  }
}

// Loads the view until one answer names a platform; concurrent callers share one load.
export function loadCapabilities() {
  if (final) return Promise.resolve(capabilities);
  if (!loading) {
    loading = loadOnce().then((ok) => {
      final = ok;
      if (ok) capabilitiesKnown.value = true;
      loading = null;
      return capabilities;
    });
  }
  return loading;
}

// A platform given stands for an answer that named it.
export function resetCapabilitiesForTests(platform = '') {
  final = false;
  loading = null;
  capabilitiesKnown.value = !!platform;
  Object.assign(capabilities, capabilityDefaults(platform));
}

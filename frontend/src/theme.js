// Theme setting ("light", "dark" or "system") kept in local storage and
// applied as the data-theme attribute of the document element.
import { ref } from 'vue';

export const THEME_KEY = 'pelorvane-theme';
const SETTINGS = ['light', 'dark', 'system'];
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function readThemeSetting(storage = globalThis.localStorage) {
  try {
    const v = storage ? storage.getItem(THEME_KEY) : null;
    return SETTINGS.includes(v) ? v : 'light';
  } catch (e) {
    return 'light';
  }
}

function systemPrefersDark(win = globalThis) {
  try {
    return !!(win.matchMedia && win.matchMedia(DARK_QUERY).matches);
  } catch (e) {
    return false;
  }
}

export function resolveTheme(setting, win = globalThis) {
  if (setting === 'dark') return 'dark';
  if (setting === 'system') return systemPrefersDark(win) ? 'dark' : 'light';
  return 'light';
}

// The setting shown by the Settings page.
export const themeSetting = ref(readThemeSetting());

export function applyTheme(setting = readThemeSetting(), doc = globalThis.document) {
  const theme = resolveTheme(setting);
  if (doc && doc.documentElement) doc.documentElement.setAttribute('data-theme', theme);
  return theme;
}

export function saveTheme(setting, storage = globalThis.localStorage) {
  const s = SETTINGS.includes(setting) ? setting : 'light';
  try {
    storage.setItem(THEME_KEY, s);
  } catch (e) {
    // an unwritable store keeps the theme for this page only
  }
  themeSetting.value = s;
  return applyTheme(s);
}

// Re-applies the theme when the system scheme changes and the setting is
// "system"; returns the function that stops listening.
export function watchSystemTheme(win = globalThis) {
  if (!win.matchMedia) return () => {};
  const mq = win.matchMedia(DARK_QUERY);
  const onChange = () => {
    if (readThemeSetting() === 'system') applyTheme('system');
  };
  if (mq.addEventListener) mq.addEventListener('change', onChange);
  else if (mq.addListener) mq.addListener(onChange);
  return () => {
    if (mq.removeEventListener) mq.removeEventListener('change', onChange);
    else if (mq.removeListener) mq.removeListener(onChange);
  };
}

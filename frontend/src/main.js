import { createApp } from 'vue';
import App from './App.vue';
import { loadShellBridge } from './bridge.js';
import { createAppRouter } from './router.js';
import './style.css';
import { applyTheme, watchSystemTheme } from './theme.js';

applyTheme();
watchSystemTheme();
// The shell's bridge first, so that the first navigation's guard can ask the back end.
loadShellBridge().finally(() => {
  createApp(App).use(createAppRouter()).mount('#app');
});

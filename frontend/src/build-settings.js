// Addresses fixed at build time (VITE_PELORVANE_PRODUCT_URL, VITE_PELORVANE_SUPPORT_MAIL).
const env = import.meta.env || {};
export const PRODUCT_URL = env.VITE_PELORVANE_PRODUCT_URL || 'https://pelorvane.example/';
export const SUPPORT_MAIL = env.VITE_PELORVANE_SUPPORT_MAIL || 'support@pelorvane.example';
// The console's login page (where API keys are made) and the key prefix, as
// the back end's settings.
export const consoleURL = 'https://console.pelorvane.com/login?redirect=%2Fpay%2Fapi-key';
export const API_KEY_PREFIX = 'pv-';

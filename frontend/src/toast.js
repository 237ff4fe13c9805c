// One toast at a time and the confirmation dialog, shared by every page.
import { reactive } from 'vue';

export const toast = reactive({ visible: false, text: '', type: 'info', serial: 0 });
let timer = null;

export function showToast(text, type = 'info', duration = 2500, timers = globalThis) {
  if (timer !== null) timers.clearTimeout(timer);
  toast.text = String(text);
  toast.type = type === 'success' || type === 'error' ? type : 'info';
  toast.visible = true;
  toast.serial++;
  timer = timers.setTimeout(() => {
    toast.visible = false;
    timer = null;
  }, duration);
}

export const confirmState = reactive({
  open: false,
  title: '',
  message: '',
  confirmText: '',
  cancelText: '',
  danger: false,
});
let answer = null;

// Resolves true when confirmed, false on cancel, Escape or a backdrop click.
export function confirm(options = {}) {
  if (answer) answer(false);
  Object.assign(confirmState, {
    open: true,
    title: options.title || '请确认操作',
    message: options.message || '',
    confirmText: options.confirmText || '确认',
    cancelText: options.cancelText || '取消',
    danger: !!options.danger,
  });
  return new Promise((resolve) => {
    answer = resolve;
  });
}

export function answerConfirm(value) {
  confirmState.open = false;
  const r = answer;
  answer = null;
  if (r) r(!!value);
}

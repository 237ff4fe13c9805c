// Sending the feedback dialog's record.
import * as bridge from './bridge.js';

export function createFeedbackForm() {
  return { contact: '', content: '', sending: false };
}

export async function sendFeedback(form, state, showToast) {
  if (form.sending) return;
  if (form.contact.trim() === '') return showToast('请输入联系方式', 'error');
  // Only the contact is trimmed; the content is sent as written.
  if (form.content === '') return showToast('请输入反馈内容', 'error');
  form.sending = true;
  try {
    const ok = await bridge.call('SubmitFeedback', form.contact, form.content);
    if (ok === true) {
      showToast('感谢您的反馈！', 'success');
      form.contact = '';
      form.content = '';
      state.showFeedback = false;
    } else {
      showToast('反馈发送失败，请稍后重试', 'error');
    }
  } catch (e) {
    showToast(e.message, 'error', 4000);
  } finally {
    form.sending = false;
  }
}

// A repeated read that never overlaps itself and ends with its component.
import { onBeforeUnmount, onMounted } from 'vue';

export function usePoll(read, everyMs) {
  let timer = null;
  let running = false;
  const state = { closed: false };
  async function round() {
    if (running || state.closed) return;
    running = true;
    try {
      await read();
    } finally {
      running = false;
    }
  }
  onMounted(() => {
    round();
    timer = setInterval(round, everyMs);
  });
  onBeforeUnmount(() => {
    state.closed = true;
    clearInterval(timer);
  });
  return { round, state, isRunning: () => running };
}

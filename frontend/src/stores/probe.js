// The start-up network probe as the page shows it: accepts only newer or
// final statuses and counts down the seconds left while probing.
import { reactive } from 'vue';
import * as bridge from '../bridge.js';

const STATUSES = ['probing', 'completed', 'failed', 'timeout', 'cancelled'];

export function acceptProbeStatus(current, next) {
  if (!next || typeof next !== 'object' || !STATUSES.includes(next.status)) return false;
  if (!Number.isFinite(next.startedAtUnixMs) || !Number.isFinite(next.deadlineUnixMs)) return false;
  if (!current) return true;
  if (next.startedAtUnixMs < current.startedAtUnixMs) return false;
  if (next.startedAtUnixMs === current.startedAtUnixMs && next.status === 'probing' && current.status !== 'probing') {
    return false;
  }
  return true;
}

export function probeSecondsLeft(deadlineUnixMs, nowMs) {
  const s = Math.ceil((deadlineUnixMs - nowMs) / 1000);
  return Math.min(90, Math.max(0, s));
}

export function createProbeWatcher(timers = globalThis, clock = () => Date.now()) {
  const view = reactive({ status: null, now: clock() });
  let off = null;
  let ticker = null;
  let retry = null;
  let stopped = true;

  function offer(next) {
    if (acceptProbeStatus(view.status, next)) {
      view.status = {
        status: next.status,
        startedAtUnixMs: next.startedAtUnixMs,
        deadlineUnixMs: next.deadlineUnixMs,
      };
    }
  }

  async function ask() {
    retry = null;
    if (stopped) return;
    let ok = false;
    const ops = await bridge.loadOperations();
    if (ops && ops.has('GetStartupNetworkProbeStatus')) {
      try {
        offer(await bridge.call('GetStartupNetworkProbeStatus'));
        ok = true;
      } catch (e) {
        ok = false;
      }
    }
    if (!ok && !stopped) retry = timers.setTimeout(ask, 500);
  }

  function start() {
    if (!stopped) return;
    stopped = false;
    off = bridge.on('startup_network_probe', offer);
    ticker = timers.setInterval(() => (view.now = clock()), 1000);
    ask();
  }

  function stop() {
    stopped = true;
    if (off) off();
    if (ticker !== null) timers.clearInterval(ticker);
    if (retry !== null) timers.clearTimeout(retry);
    off = ticker = retry = null;
  }

  // The status line while probing, else "".
  function line() {
    const s = view.status;
    if (!s || s.status !== 'probing') return '';
    return '网络探测中 · 最多剩余 ' + probeSecondsLeft(s.deadlineUnixMs, view.now) + ' 秒';
  }

  return { view, offer, start, stop, line };
}

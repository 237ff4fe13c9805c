import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApp, h, nextTick } from 'vue';
import UpdateIndicator from '../src/components/UpdateIndicator.vue';
import source from '../src/components/UpdateIndicator.vue?raw';
import { fakeRuntime } from './fake-runtime.js';

let app = null;
let el = null;

function mount() {
  el = document.createElement('div');
  document.body.appendChild(el);
  app = createApp({ render: () => h(UpdateIndicator) });
  app.mount(el);
}

const downloading = {
  phase: 'downloading',
  state: 'downloading',
  currentVersion: '2.11.29',
  targetVersion: '2.12.0',
  downloadedBytes: 50 * 1024 * 1024,
  totalBytes: 200 * 1024 * 1024,
  progressKnown: true,
};

const panelOpen = () => el.querySelector('[data-testid="upgrade-progress"]').open;

describe('update indicator', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    if (app) app.unmount();
    app = null;
    document.body.innerHTML = '';
    vi.useRealTimers();
  });

  test('polls once a second, one call at a time, and stops when unmounted', async () => {
    let answer = () => ({ phase: 'idle' });
    const rt = fakeRuntime({ GetUpgradeState: () => answer() });
    const count = () => rt.calls.filter((c) => c[0] === 'GetUpgradeState').length;
    mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(count()).toBe(1);
    expect(el.querySelector('[data-testid="upgrade-progress"]')).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(count()).toBe(2);

    answer = () => downloading;
    await vi.advanceTimersByTimeAsync(1000);
    expect(el.querySelector('[data-testid="upgrade-progress"]')).not.toBeNull();
    expect(el.textContent).toContain('25%');

    // A slow answer holds the next poll back until it is in.
    let release;
    answer = () => new Promise((r) => { release = () => r(downloading); });
    await vi.advanceTimersByTimeAsync(1000);
    const held = count();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count()).toBe(held);
    answer = () => downloading;
    release();
    await vi.advanceTimersByTimeAsync(1000);
    expect(count()).toBe(held + 1);

    // A failed call keeps the last snapshot and says progress comes later.
    answer = () => { throw new Error('busy'); };
    await vi.advanceTimersByTimeAsync(1000);
    expect(el.textContent).toContain('进度稍后刷新，软件可正常使用');
    expect(el.textContent).toContain('25%');

    app.unmount();
    app = null;
    const after = count();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count()).toBe(after);
  });

  test('the panel names the target version', async () => {
    fakeRuntime({ GetUpgradeState: downloading });
    mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(el.querySelector('[data-testid="upgrade-target"]').textContent).toBe('新版本 2.12.0');
  });

  test('no target version, no line', async () => {
    fakeRuntime({ GetUpgradeState: { ...downloading, targetVersion: '' } });
    mount();
    await vi.advanceTimersByTimeAsync(0);
    expect(el.querySelector('[data-testid="upgrade-progress"]')).not.toBeNull();
    expect(el.querySelector('[data-testid="upgrade-target"]')).toBeNull();
  });

  test.each([
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), false],
    ['another key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' })), true],
    ['a click outside', () => document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), false],
    ['a click inside', () => el.querySelector('.panel').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })), true],
  ])('the open panel after %s', async (_, act, staysOpen) => {
    fakeRuntime({ GetUpgradeState: downloading });
    mount();
    await vi.advanceTimersByTimeAsync(0);
    el.querySelector('summary').click();
    await nextTick();
    expect(panelOpen()).toBe(true);
    act();
    await nextTick();
    expect(panelOpen()).toBe(staysOpen);
    // The next poll leaves the panel as it is.
    await vi.advanceTimersByTimeAsync(1000);
    expect(panelOpen()).toBe(staysOpen);
  });

  test('nothing moves under reduced motion', () => {
    const block = source.match(/@media \(prefers-reduced-motion: reduce\) \{([^}]*)\}/);
    expect(block).not.toBeNull();
    expect(block[1]).toMatch(/\.pulse/);
    expect(block[1]).toMatch(/\.sliding/);
    expect(block[1]).toMatch(/animation: none/);
  });
});

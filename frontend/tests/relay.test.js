import { afterEach, describe, expect, test, vi } from 'vitest';
import { createApp, h, nextTick } from 'vue';
import RelaySettingsDialog from '../src/components/dialogs/RelaySettingsDialog.vue';
import { relaySaveArgs } from '../src/stores/relay.js';
import { createAppState, relayContributionDefaults } from '../src/stores/state.js';
import { deferred, fakeRuntime, flush } from './fake-runtime.js';

let mounted = [];
afterEach(() => {
  for (const a of mounted) a.unmount();
  mounted = [];
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

// The dialog as the shell shows it: open while state.showRelaySettings is set.
async function openDialog(state = createAppState()) {
  state.showRelaySettings = true;
  const toasts = [];
  const el = document.createElement('div');
  document.body.appendChild(el);
  const app = createApp({ render: () => (state.showRelaySettings ? h(RelaySettingsDialog) : null) });
  app.provide('app', { state, showToast: (...a) => toasts.push(a) });
  app.mount(el);
  mounted.push(app);
  await flush();
  return { state, toasts };
}

const $ = (sel) => document.body.querySelector(sel);
const field = (name) => $(`input[name=${name}]`);
const texts = () => [...document.body.querySelectorAll('[role=dialog] label > span')].map((s) => s.textContent);

async function type(name, value) {
  const input = field(name);
  input.value = value;
  input.dispatchEvent(new Event('input'));
  await nextTick();
}
async function tick(name) {
  field(name).click();
  await nextTick();
}

const closers = {
  button: () => $('[data-testid=relay-save]').click(),
  x: () => $('[role=dialog] .x').click(),
  backdrop: () => $('.backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })),
};

// What the back end answers: the settings as it stores them.
const stored = (s) => ({ ...s, maxSlots: Math.min(s.maxSlots, 16), idleBandwidthMbps: Math.max(s.idleBandwidthMbps, s.activeBandwidthMbps) });

describe('relay settings dialog', () => {
  test('texts: title, the fields only while "贡献带宽" is ticked, the window only while not always relaying', async () => {
    fakeRuntime({ SaveRelayContributionSettings: stored });
    await openDialog();
    expect($('[role=dialog] h3').textContent).toBe('中继设置');
    expect($('[role=dialog] .x').textContent).toBe('×');
    expect($('[data-testid=relay-intro]').textContent).toMatch(/无法直接连通.*端到端加密.*不会影响你自己的传输.*没关系/s);
    expect(texts()).toEqual(['贡献带宽']);
    expect($('.hint').textContent).toBe('关闭后本机不会出现在中继候选池');
    expect($('.note').textContent).toBe(
      '配置在关闭本面板时自动保存,下次启动生效;如要查看本次启动以来的中继贡献统计, 请打开顶部「🤝 我的贡献」面板。',
    );
    expect($('[data-testid=relay-save]').textContent.trim()).toBe('保存并关闭');

    await tick('canRelay');
    expect(texts()).toEqual([
      '贡献带宽', '允许共享中继带宽', '最大槽位', '闲时带宽 Mb', '非闲时 Mb', '可以一直中继(关闭则只在下面时间段内中继)',
      '开始时间', '结束时间',
    ]);
    expect([field('maxSlots').min, field('maxSlots').max, field('idleBandwidthMbps').min, field('activeBandwidthMbps').min])
      .toEqual(['1', '16', '1', '1']);
    expect([field('windowStart').type, field('windowStart').value, field('windowEnd').value]).toEqual(['time', '00:00', '23:59']);
    await tick('alwaysRelay');
    expect(texts()).not.toContain('开始时间');
    expect(field('windowEnd')).toBeNull();
  });

  // Each case: edits in the dialog, the way it is closed, what is sent, and
  // the shared state afterwards.
  test.each([
    {
      rule: 'a cleared slots field sends 2',
      edit: async () => { await tick('canRelay'); await type('maxSlots', ''); },
      close: 'button',
      sent: { canRelay: true, maxSlots: 2 },
    },
    {
      rule: '0 in the bandwidths sends 20 and 10',
      edit: async () => { await tick('canRelay'); await type('idleBandwidthMbps', '0'); await type('activeBandwidthMbps', '0'); },
      close: 'button',
      sent: { canRelay: true, idleBandwidthMbps: 20, activeBandwidthMbps: 10 },
    },
    {
      rule: 'words in the bandwidths send 20 and 10',
      start: { canRelay: true, idleBandwidthMbps: 'viel', activeBandwidthMbps: 'wenig' },
      close: 'button',
      sent: { canRelay: true, idleBandwidthMbps: 20, activeBandwidthMbps: 10 },
    },
    {
      rule: '"×" saves as the button does',
      edit: async () => { await tick('canRelay'); await tick('shareBandwidth'); await type('maxSlots', '40'); },
      close: 'x',
      sent: { canRelay: true, shareBandwidth: true, maxSlots: 40 },
      after: { canRelay: true, shareBandwidth: true, maxSlots: 16 },
    },
    {
      rule: 'a click beside the dialog saves as the button does',
      edit: async () => { await tick('canRelay'); await tick('alwaysRelay'); await type('idleBandwidthMbps', '5'); },
      close: 'backdrop',
      sent: { canRelay: true, alwaysRelay: true, idleBandwidthMbps: 5 },
      after: { canRelay: true, alwaysRelay: true, idleBandwidthMbps: 10 },
    },
    {
      rule: '"贡献带宽" alone saves a withdrawal',
      edit: () => tick('canRelay'),
      close: 'button',
      sent: { canRelay: true, shareBandwidth: false },
    },
    {
      rule: 'the window as the time fields give it',
      edit: async () => { await tick('canRelay'); await type('windowStart', '08:30'); await type('windowEnd', '18:05'); },
      close: 'x',
      sent: { canRelay: true, windowStart: '08:30', windowEnd: '18:05' },
    },
  ])('$rule', async ({ start = {}, edit, close, sent, after }) => {
    const rt = fakeRuntime({ SaveRelayContributionSettings: stored });
    const state = createAppState();
    Object.assign(state.relayContribution, start);
    const { toasts } = await openDialog(state);
    if (edit) await edit();
    closers[close]();
    await flush();
    expect(rt.callsOf('SaveRelayContributionSettings')).toEqual([
      ['SaveRelayContributionSettings', { ...relayContributionDefaults(), ...sent }],
    ]);
    expect(state.relayContribution).toEqual({ ...relayContributionDefaults(), ...(after || sent) });
    expect(state.showRelaySettings).toBe(false);
    expect(toasts).toEqual([]);
  });

  test('a refused save shows what the back end reports afterwards, warns and toasts, and closes', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const rt = fakeRuntime({
      SaveRelayContributionSettings: () => { throw new Error('relay service is transitioning: starting'); },
      GetRelayContributionSettings: { ...relayContributionDefaults(), maxSlots: 3 },
    });
    const { state, toasts } = await openDialog();
    await tick('canRelay');
    await tick('shareBandwidth');
    await type('maxSlots', '9');
    closers.x();
    await flush();
    expect(rt.callsOf('SaveRelayContributionSettings')).toHaveLength(1);
    expect(state.relayContribution).toEqual({ ...relayContributionDefaults(), maxSlots: 3 });
    expect(toasts).toEqual([['中继设置未保存: relay service is transitioning: starting', 'error']]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(state.showRelaySettings).toBe(false);
  });

  test('a refused save whose reload fails too keeps the edits, toasts and closes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fakeRuntime({
      SaveRelayContributionSettings: () => { throw new Error('persist desktop config: disk full'); },
      GetRelayContributionSettings: () => { throw new Error('gone'); },
    });
    const { state, toasts } = await openDialog();
    await tick('canRelay');
    closers.button();
    await flush();
    expect(state.relayContribution.canRelay).toBe(true);
    expect(toasts).toEqual([['中继设置未保存: persist desktop config: disk full', 'error']]);
    expect(state.showRelaySettings).toBe(false);
  });

  test('while saving the button says "保存中..." and is disabled; closing again saves nothing more', async () => {
    const answer = deferred();
    const rt = fakeRuntime({ SaveRelayContributionSettings: () => answer.promise });
    const { state } = await openDialog();
    closers.button();
    await flush();
    const button = $('[data-testid=relay-save]');
    expect([button.textContent.trim(), button.disabled]).toEqual(['保存中...', true]);
    closers.x();
    closers.backdrop();
    await flush();
    expect(state.showRelaySettings).toBe(true);
    answer.resolve({ ...relayContributionDefaults(), windowEnd: '22:00' });
    await flush();
    expect(rt.callsOf('SaveRelayContributionSettings')).toHaveLength(1);
    expect(state.relayContribution.windowEnd).toBe('22:00');
    expect(state.showRelaySettings).toBe(false);
  });

  test('without the save binding the dialog closes without a call', async () => {
    const rt = fakeRuntime({ GetRelayContributionSettings: relayContributionDefaults() });
    const { state, toasts } = await openDialog();
    closers.x();
    await flush();
    expect(rt.calls).toEqual([]);
    expect([state.showRelaySettings, toasts]).toEqual([false, []]);
  });
});

describe('values sent', () => {
  test.each([
    ['maxSlots', '', 2], ['maxSlots', null, 2], ['maxSlots', -1, 2], ['maxSlots', '7', 7], ['maxSlots', 17, 17],
    ['idleBandwidthMbps', 'abc', 20], ['idleBandwidthMbps', true, 20], ['activeBandwidthMbps', NaN, 10],
    ['activeBandwidthMbps', 2.5, 2.5],
  ])('%s %o sends %o', (key, value, want) => {
    expect(relaySaveArgs({ ...relayContributionDefaults(), [key]: value })[key]).toBe(want);
  });
});

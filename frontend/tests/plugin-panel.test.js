import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApp, h } from 'vue';
import TransportPluginPanel from '../src/components/TransportPluginPanel.vue';
import { setRuntimeForTests } from '../src/bridge.js';
import { deferred, fakeRuntime } from './fake-runtime.js';

let mounted = [];

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
}

async function mount() {
  const el = document.createElement('div');
  document.body.appendChild(el);
  const app = createApp({ render: () => h(TransportPluginPanel) });
  app.mount(el);
  mounted.push(app);
  await settle();
  return el;
}

const rows = (el) => [...el.querySelectorAll('.row')];
const button = (row, text) => [...row.querySelectorAll('button')].find((b) => b.textContent.trim() === text);

function snap(over) {
  return { id: 'etcat', enabled: true, version: '', protocolVersion: 1, state: 'ready', stage: 'integrity',
    activeSessions: 0, localDisabled: false, ...over };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const a of mounted) a.unmount();
  mounted = [];
  document.body.innerHTML = '';
  setRuntimeForTests(null);
  vi.useRealTimers();
});

describe('transport plugin panel', () => {
  test('rows show the state labels, versions, revisions, sessions and the refusal line', async () => {
    const states = ['disabled', 'pending', 'ready', 'running', 'stopped', 'rejected', 'closed', 'odd'];
    const labels = ['已关闭', '准备中', '可用', '使用中', '本次已停止', '暂不可用', '已退出', '未知'];
    fakeRuntime({ GetTransportPluginStatus: states.map((state) => snap({ id: 'p-' + state, state })) });
    const el = await mount();
    expect(el.querySelector('h3').textContent).toBe('可选传输通道');
    expect(el.textContent).toContain('配置随连接自动同步。服务器关闭或本地禁用时不建立新连接；停止会结束当前通道会话并保留断点。');
    expect(rows(el).map((r) => r.querySelector('.first').textContent)).toEqual(
      states.map((s, i) => 'p-' + s + ' · ' + labels[i]));
    expect(rows(el)[0].querySelectorAll('.line')[0].textContent).toBe('版本 未安装 · 配置 0/0 · 0 个活动会话');
    const refusal = '通道未通过配置或安全校验，请检查发布配置。';
    expect(rows(el).filter((r) => r.textContent.includes(refusal)).map((r) => r.dataset.plugin)).toEqual(['p-rejected']);
  });

  test('a full record, and the buttons each state offers', async () => {
    const rt = fakeRuntime({
      GetTransportPluginStatus: [
        snap({ id: 'etcat', version: '1.4.0', appliedRevision: 3, desiredRevision: 4, activeSessions: 2,
          activeVersions: ['1.3.0', '1.4.0'], state: 'running' }),
        snap({ id: 'tailcat', state: 'stopped', enabled: false, localDisabled: true }),
      ],
      SetTransportPluginEnabled: null,
    });
    const el = await mount();
    const [etcat, tailcat] = rows(el);
    expect([...etcat.querySelectorAll('.line')].map((l) => l.textContent)).toEqual([
      '版本 1.4.0 · 配置 3/4 · 2 个活动会话', '活动版本 1.3.0、1.4.0']);
    expect(button(etcat, '本地禁用')).toBeTruthy();
    expect(button(etcat, '停止').disabled).toBe(false);
    expect(button(tailcat, '允许使用')).toBeTruthy();
    expect(button(tailcat, '恢复').disabled).toBe(true);
    expect(button(tailcat, '停止')).toBeUndefined();
    button(tailcat, '允许使用').click();
    await settle();
    expect(rt.callsOf('SetTransportPluginEnabled')).toEqual([['SetTransportPluginEnabled', 'tailcat', true]]);
    button(rows(el)[0], '本地禁用').click();
    await settle();
    expect(rt.callsOf('SetTransportPluginEnabled')[1]).toEqual(['SetTransportPluginEnabled', 'etcat', false]);
  });

  test('stop is disabled for a plugin neither enabled nor in use', async () => {
    fakeRuntime({ GetTransportPluginStatus: [snap({ enabled: false, state: 'disabled' }),
      snap({ id: 'tailcat', enabled: false, activeSessions: 1 })] });
    const el = await mount();
    expect(button(rows(el)[0], '停止').disabled).toBe(true);
    expect(button(rows(el)[1], '停止').disabled).toBe(false);
  });

  test('polls every 2,000 ms until removed; only the newest load counts', async () => {
    const answers = [];
    const rt = fakeRuntime({ GetTransportPluginStatus: () => { const d = deferred(); answers.push(d); return d.promise; } });
    const el = await mount();
    expect(answers.length).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(answers.length).toBe(2);
    answers[1].resolve([snap({ id: 'newest' })]);
    await settle();
    answers[0].resolve([snap({ id: 'older' })]);
    await settle();
    expect(rows(el).map((r) => r.dataset.plugin)).toEqual(['newest']);
    answers[0].reject(new Error('late'));
    mounted.pop().unmount();
    await vi.advanceTimersByTimeAsync(6000);
    expect(rt.callsOf('GetTransportPluginStatus').length).toBe(2);
  });

  test('a failed or missing status says so; a success clears it; refresh reloads at once', async () => {
    const rt = fakeRuntime({});
    const el = await mount();
    expect(el.querySelector('.message').textContent).toBe('通道状态暂不可用，请稍后刷新');
    rt.handlers.GetTransportPluginStatus = [snap({})];
    [...el.querySelectorAll('button')].find((b) => b.textContent.trim() === '刷新').click();
    await settle();
    expect(el.querySelector('.message')).toBeNull();
    expect(rows(el).length).toBe(1);
  });

  test('one action at a time; a failed one shows the panel text, never the method text', async () => {
    const held = deferred();
    const rt = fakeRuntime({
      GetTransportPluginStatus: [snap({}), snap({ id: 'tailcat' })],
      StopTransportPlugin: () => held.promise,
    });
    const el = await mount();
    button(rows(el)[0], '停止').click();
    await settle();
    expect(rows(el).every((r) => [...r.querySelectorAll('button')].every((b) => b.disabled))).toBe(true);
    button(rows(el)[1], '停止').click();
    await settle();
    expect(rt.callsOf('StopTransportPlugin')).toEqual([['StopTransportPlugin', 'etcat']]);
    const loads = rt.callsOf('GetTransportPluginStatus').length;
    held.reject(new Error('通道停止未完成，请稍后重试'));
    await settle();
    expect(rt.callsOf('GetTransportPluginStatus').length).toBe(loads + 1);
    expect(el.querySelector('.message').textContent).toBe('操作未完成，请检查是否已启用以及服务器是否允许使用');
    expect(button(rows(el)[1], '停止').disabled).toBe(false);
  });
});

// The page shown until the front-end build exists: connects the bridge and shows the version.
import * as bridge from '/__pv/bridge.js';

const status = document.getElementById('status');
document.getElementById('minimise').addEventListener('click', () => bridge.WindowMinimise().catch(() => {}));
document.getElementById('close').addEventListener('click', () => bridge.Quit().catch(() => {}));

if (!bridge.available()) {
  status.textContent = '未连接到程序';
} else {
  bridge.whenConnected().then(async () => {
    status.textContent = '已连接';
    document.body.dataset.connected = 'true';
    const names = await bridge.operations().catch(() => []);
    if (names.includes('GetAppVersion')) {
      const v = await bridge.call('GetAppVersion').catch(() => '');
      if (v) document.getElementById('version').textContent = '当前版本:v' + v;
    }
  });
}

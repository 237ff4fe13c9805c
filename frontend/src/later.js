// Features whose back end comes in a later version: what each one is, for
// the page or dialog that stands in for it until then.
export const LATER_NOTE = '此功能将在后续版本推出，敬请期待。';

export const LATER_FEATURES = {
  devices: {
    title: '设备',
    icon: 'device',
    lead: '登录后在这里管理你名下的设备：查看在线状态、重命名或移除设备。',
    bullets: ['我的设备一览', '设备重命名与移除', '本月传输与贡献统计'],
  },
  sync: {
    title: '文件夹同步',
    icon: 'sync',
    lead: '让你几台设备上的文件夹保持一致：改动自动同步，冲突保留两份，旧版本可以找回。',
    bullets: ['多台设备自动同步', '冲突文件保留两份', '历史版本找回'],
  },
  'sync-add': {
    title: '添加文件夹',
    icon: 'folder',
    lead: '选择本机的一个文件夹，与你的其他设备同步。',
    bullets: [],
  },
  plugins: {
    title: '传输插件',
    icon: 'link',
    lead: '用插件扩展传输方式：直连和中继都走不通时，经插件建立的通道传输文件。',
    bullets: [],
  },
};

// The description of a feature; a plain one for a name not in the table.
export function laterFeature(name, fallbackTitle = '') {
  return LATER_FEATURES[name] || { title: fallbackTitle, icon: 'rocket', lead: '', bullets: [] };
}

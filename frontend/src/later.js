// Features whose back end comes in a later version: what each one is, for
// the page or dialog that stands in for it until then.
export const LATER_NOTE = '此功能将在后续版本推出，敬请期待。';

export const LATER_FEATURES = {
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

// Icon drawings on a 24 × 24 grid: stroked paths unless marked fill.
const chevLeft = ['M15 5l-7 7 7 7'];
const chevRight = ['M9 5l7 7-7 7'];
const cross = ['M6 6l12 12', 'M18 6L6 18'];

export const ICONS = {
  rocket: ['M12 2c3 2 5 6 5 10l-2 4H9l-2-4c0-4 2-8 5-10z', 'M9 16l-3 3 1-5', 'M15 16l3 3-1-5', 'M12 9.5a1.5 1.5 0 1 0 0 .01'],
  folder: { fill: true, d: ['M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'] },
  folderOutline: ['M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
  bell: ['M6 16V11a6 6 0 0 1 12 0v5l2 2H4z', 'M10 20a2 2 0 0 0 4 0'],
  cog: ['M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z', 'M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1'],
  user: ['M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M4 21c0-4 4-6 8-6s8 2 8 6'],
  back: chevLeft,
  'chev-left': chevLeft,
  'chev-right': chevRight,
  chev: chevRight,
  x: cross,
  close: cross,
  min: ['M5 12h14'],
  max: ['M5 5h14v14H5z'],
  check: ['M5 12l5 5 9-10'],
  plus: ['M12 5v14', 'M5 12h14'],
  crown: ['M3 8l4 4 5-7 5 7 4-4-2 11H5z'],
  lock: ['M6 11h12v10H6z', 'M8 11V8a4 4 0 0 1 8 0v3'],
  cloudUp: ['M7 18a5 5 0 0 1 0-10 6 6 0 0 1 11 2 4 4 0 0 1-1 8', 'M12 12v8', 'M9 15l3-3 3 3'],
  sync: ['M20 12a8 8 0 0 1-14 5', 'M4 12a8 8 0 0 1 14-5', 'M18 3v4h-4', 'M6 21v-4h4'],
  syncArrows: ['M4 9h13l-3-3', 'M20 15H7l3 3'],
  link: ['M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1', 'M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1'],
  qr: ['M4 4h6v6H4z', 'M14 4h6v6h-6z', 'M4 14h6v6H4z', 'M14 14h2v2h-2zM18 18h2v2h-2zM14 18h2', 'M18 14h2'],
  copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
  trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13'],
  pause: ['M8 5v14', 'M16 5v14'],
  play: { fill: true, d: ['M7 4l13 8-13 8z'] },
  dots: { fill: true, d: ['M5 10.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zM12 10.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3zM19 10.5a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z'] },
  device: ['M3 5h18v11H3z', 'M8 20h8', 'M12 16v4'],
  monitor: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'],
  phone: ['M7 2h10v20H7z', 'M11 18h2'],
  laptop: ['M5 5h14v10H5z', 'M2 19h20l-2-4H4z'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  eye: ['M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z', 'M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z'],
  clock: ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 7v5l3 2'],
  arrowRight: ['M4 12h15', 'M13 6l6 6-6 6'],
  refresh: ['M20 11a8 8 0 1 0-2 5.5', 'M20 4v7h-7'],
  refreshCircle: ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M16 11a4 4 0 1 0-1 3', 'M16 7v4h-4'],
  pin: ['M12 22s7-7 7-12a7 7 0 0 0-14 0c0 5 7 12 7 12z', 'M12 7a3 3 0 1 0 0 6 3 3 0 0 0 0-6z'],
  search: ['M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14z', 'M16 16l5 5'],
  share: ['M18 3a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM6 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM18 15a3 3 0 1 0 0 6 3 3 0 0 0 0-6z', 'M8.6 10.5l6.8-4M8.6 13.5l6.8 4'],
  file: ['M6 2h8l5 5v15H6z', 'M14 2v5h5'],
  zip: ['M6 2h8l5 5v15H6z', 'M14 2v5h5', 'M10 4v2M10 8v2M10 12v2', 'M9 16h2v3H9z'],
  bullhorn: ['M3 10v4h3l9 5V5L6 10z', 'M18 9a4 4 0 0 1 0 6', 'M6 14l1 6h3l-1-5'],
  chart: ['M4 20V4', 'M4 20h16', 'M8 16v-5M12 16V8M16 16v-8'],
  info: ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 11v6', 'M12 7.5v.5'],
  warn: ['M12 3l10 18H2z', 'M12 10v5', 'M12 18v.5'],
  warning: ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 7v6', 'M12 16.5v.5'],
  snail: ['M3 19h15a3 3 0 0 0 3-3v-6', 'M12 17a5 5 0 1 0-5-5 2.5 2.5 0 1 0 5 0', 'M19 10l-1-3M21 10l1-3'],
  bug: ['M8 9a4 4 0 0 1 8 0v5a4 4 0 0 1-8 0z', 'M12 9v9', 'M4 12h4M16 12h4M5 7l3 2M19 7l-3 2M5 18l3-2M19 18l-3-2'],
  chat: ['M4 4h16v12H9l-5 4z', 'M8 9h8M8 12h5'],
};

export const UNKNOWN_ICON = ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.7v.5', 'M12 17v.5'];

export function iconDrawing(name) {
  const d = ICONS[name];
  if (!d) return { fill: false, d: UNKNOWN_ICON };
  return Array.isArray(d) ? { fill: false, d } : d;
}

// Display texts shared by the dialogs and pages.

// B (whole), KB or MB (one decimal), GB (two decimals), steps of 1024.
export function sizeText(bytes) {
  const n = typeof bytes === 'number' && bytes > 0 ? bytes : 0;
  if (n < 1024) return Math.floor(n) + ' B';
  if (n < 1024 ** 2) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 ** 3) return (n / 1024 ** 2).toFixed(1) + ' MB';
  return (n / 1024 ** 3).toFixed(2) + ' GB';
}

// One decimal below 10, none (rounded down) from 10 up, then "%".
export function percentText(p) {
  const v = typeof p === 'number' && Number.isFinite(p) ? p : 0;
  if (v < 10) return v.toFixed(1) + '%'; // 9.96 shows as "10.0%"
  return Math.floor(v) + '%';
}

// Year-month-day of the UTC time when the text parses as a time, else the text.
export function noticeDate(text) {
  if (typeof text !== 'string' || text === '') return text ?? '';
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return text;
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, '0');
  return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate());
}

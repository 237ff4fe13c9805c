// The headless shell's own chooser: one waiting file, folder or message
// dialog of the back end (its ID in the URL), answered in the browser.
const id = Number(new URLSearchParams(location.search).get('id'));
const $ = (sel) => document.getElementById(sel);
let dialog = null;
let current = '';
let busy = false;

async function ask(body) {
  const res = await fetch('/__pv/dialog', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, ...body }),
    credentials: 'same-origin',
  });
  let env = null;
  try {
    env = await res.json();
  } catch (e) {}
  if (!res.ok || !env || typeof env.error === 'string') {
    throw new Error(env && typeof env.error === 'string' ? env.error : `shell answered ${res.status}`);
  }
  return env.result;
}

function closed() {
  if (parent !== window) parent.postMessage({ pelorvaneChooserClosed: id }, location.origin);
}

function showError(text) {
  $('error').textContent = text || '';
}

async function finish(body) {
  if (busy) return;
  busy = true;
  try {
    await ask(body);
    closed();
  } catch (e) {
    showError(e.message);
    if (e.message === 'this dialog is closed') closed();
  } finally {
    busy = false;
  }
}
const cancel = () => finish({ op: 'cancel' });
const choose = (value) => finish({ op: 'answer', value });

const join = (dir, name) => (dir === '/' ? '/' + name : dir + '/' + name);

function sizeText(n) {
  if (n < 1024) return n + ' B';
  if (n < 1024 ** 2) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 ** 3) return (n / 1024 ** 2).toFixed(1) + ' MB';
  return (n / 1024 ** 3).toFixed(2) + ' GB';
}

function select(button, path) {
  for (const b of $('entries').querySelectorAll('button[aria-selected=true]')) b.setAttribute('aria-selected', 'false');
  button.setAttribute('aria-selected', 'true');
  $('path').value = path;
}

// Lists a folder; false when it is none (the listing failed).
async function open(path, { quiet = false } = {}) {
  let listing;
  try {
    listing = await ask({ op: 'list', path, filter: Number($('filter').value || -1) });
  } catch (e) {
    if (!quiet) showError(e.message);
    return false;
  }
  showError('');
  current = listing.path;
  $('path').value = dialog.kind === 'file' ? join(current, '') : current;
  $('up').disabled = !listing.parent;
  $('truncated').hidden = !listing.truncated;
  const list = $('entries');
  list.replaceChildren();
  for (const e of listing.entries) {
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'option');
    b.setAttribute('aria-selected', 'false');
    b.dataset.name = e.name;
    b.dataset.kind = e.dir ? 'directory' : 'file';
    const icon = document.createElement('span');
    icon.textContent = e.dir ? '📁' : '📄';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = e.name;
    b.append(icon, name);
    if (!e.dir) {
      const size = document.createElement('span');
      size.className = 'size';
      size.textContent = sizeText(e.size);
      b.append(size);
    }
    const full = join(current, e.name);
    if (e.dir) b.addEventListener('click', () => open(full));
    else {
      b.addEventListener('click', () => select(b, full));
      b.addEventListener('dblclick', () => choose(full));
    }
    li.append(b);
    list.append(li);
  }
  return true;
}

// "打开" / "选择", and Enter in the path field: a folder typed in a file
// dialog is opened, anything else is the answer.
async function primary() {
  const value = $('path').value.trim();
  if (!value) return;
  if (dialog.kind === 'file') {
    if (!value.endsWith('/') && (await open(value, { quiet: true }))) return;
    if (value.endsWith('/')) {
      await open(value);
      return;
    }
  }
  await choose(value);
}

function button(label, onClick, primaryKind) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (primaryKind) b.className = 'primary';
  b.addEventListener('click', onClick);
  $('actions').append(b);
  return b;
}

async function start() {
  try {
    dialog = await ask({ op: 'get' });
  } catch (e) {
    closed();
    return;
  }
  $('title').textContent = dialog.title;
  document.title = dialog.title || 'Pelorvane';
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      cancel();
    }
  });
  if (dialog.kind === 'message') {
    $('message').hidden = false;
    $('message').textContent = dialog.message;
    let focus = null;
    for (const label of dialog.buttons) {
      const b = button(label, () => choose(label), label === dialog.defaultButton);
      if (label === dialog.defaultButton || !focus) focus = b;
    }
    focus.focus();
    return;
  }
  $('browse').hidden = false;
  if (dialog.filters.length) {
    const select = $('filter');
    dialog.filters.forEach((f, i) => select.append(new Option(f.name + ' (' + f.pattern + ')', String(i))));
    select.hidden = false;
    select.addEventListener('change', () => open(current));
  }
  $('up').addEventListener('click', () => {
    if (current && current !== '/') open(current.slice(0, current.lastIndexOf('/')) || '/');
  });
  $('go').addEventListener('click', () => open($('path').value.trim()));
  $('path').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      primary();
    }
  });
  button('取消', cancel);
  button(dialog.kind === 'file' ? '打开' : '选择', primary, true);
  await open(dialog.startDir);
  if (dialog.kind === 'file' && dialog.defaultFilename) $('path').value = join(current, dialog.defaultFilename);
  $('path').focus();
}

start();

// Rules shared by every view: stored choices, texts, themes, error texts and
// escaping. Nothing here touches the page unless it is handed a document.

export const GENERIC_ERROR = 'Bir hata oluştu. Lütfen tekrar deneyin.';
export const THEME_STORAGE_KEY = 'ty.theme';
export const LOCALE_STORAGE_KEY = 'ty.locale';

function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage refused by the web view: choices are not kept
  }
}

function readStored(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function writeStored(storage, key, value) {
  try {
    if (storage) storage.setItem(key, value);
  } catch {
    // a full or refused storage only loses the choice for later runs
  }
}

// The configured defaults of the runtime status, reduced to the two values
// each choice knows.
export function localeFallback(runtime) {
  return runtime && runtime.locale === 'en' ? 'en' : 'tr';
}

export function themeFallback(runtime) {
  return runtime && runtime.theme === 'light' ? 'light' : 'dark';
}

export function chooseLocale(fallback, storage = pageStorage()) {
  const stored = readStored(storage, LOCALE_STORAGE_KEY);
  return stored === 'tr' || stored === 'en' ? stored : fallback;
}

export function chooseTheme(fallback, storage = pageStorage()) {
  const stored = readStored(storage, THEME_STORAGE_KEY);
  return stored === 'light' || stored === 'dark' ? stored : fallback;
}

export function toggleLocale(current, storage = pageStorage()) {
  const next = current === 'tr' ? 'en' : 'tr';
  writeStored(storage, LOCALE_STORAGE_KEY, next);
  return next;
}

export function toggleTheme(current, storage = pageStorage()) {
  const next = current === 'dark' ? 'light' : 'dark';
  writeStored(storage, THEME_STORAGE_KEY, next);
  return next;
}

export function translate(dictionary, key) {
  if (dictionary && Object.prototype.hasOwnProperty.call(dictionary, key)) {
    const text = dictionary[key];
    if (typeof text === 'string') return text;
  }
  return key;
}

// Custom properties of the root element and the branding field each one takes.
export const PALETTE_PROPERTIES = [
  ['--ty-bg', 'bg'],
  ['--ty-surface', 'surface'],
  ['--ty-surface-alt', 'surfaceAlt'],
  ['--ty-text', 'text'],
  ['--ty-muted', 'muted'],
  ['--ty-border', 'border'],
];
export const SHARED_COLOR_PROPERTIES = [
  ['--ty-primary', 'primary'],
  ['--ty-primary-hover', 'primaryHover'],
  ['--ty-accent', 'accent'],
  ['--ty-success', 'success'],
  ['--ty-warning', 'warning'],
  ['--ty-danger', 'danger'],
];

export function applyTheme(branding, theme, doc = globalThis.document) {
  if (!doc) return;
  const root = doc.documentElement;
  const colors = (branding && branding.colors) || {};
  const palette = (theme === 'light' ? colors.light : colors.dark) || {};
  const write = (property, value) => {
    if (typeof value === 'string' && value !== '') root.style.setProperty(property, value);
  };
  for (const [property, field] of PALETTE_PROPERTIES) write(property, palette[field]);
  for (const [property, field] of SHARED_COLOR_PROPERTIES) write(property, colors[field]);
  root.setAttribute('data-theme', theme);
  if (doc.body) doc.body.setAttribute('data-theme', theme);
}

const STACK_FRAME = /at\s+\S+\s+\(/i;
const FILE_PATH = /\\\\|\/users\/|\/home\/|c:\\/i;
// What reaches the page when a command body fails without handling it: the
// bridge's answer for a call that ended unanswered, or the C++ runtime's words
// when a failure escapes every handler.
const UNHANDLED_FAILURE = /ended without an answer|terminate called/i;
const TECHNICAL_PREFIXES = ['i/o', 'ağ', 'config', 'yapılandırma', 'identity', 'disk', 'os error'];

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error === null || error === undefined) return '';
  if (error instanceof Error || (typeof error === 'object' && 'message' in error)) {
    const message = error.message;
    if (typeof message === 'string' && message !== '') return message;
    return String(error);
  }
  return String(error);
}

function isTechnical(text) {
  if (text === '') return true;
  if (STACK_FRAME.test(text) || FILE_PATH.test(text) || UNHANDLED_FAILURE.test(text)) return true;
  if (/panic/i.test(text)) return true;
  const lower = text.toLowerCase();
  const lowerTr = text.toLocaleLowerCase('tr');
  return TECHNICAL_PREFIXES.some((prefix) => lower.startsWith(prefix) || lowerTr.startsWith(prefix));
}

// The one line shown to the user for a failed command: the back end's own
// sentences pass; technical texts become the generic sentence.
export function sanitizeError(error, dictionary) {
  let text = errorText(error);
  text = text.replace(/^error:\s*/i, '').replace(/^invoke\s+error:\s*/i, '');
  text = text.split(/\r?\n|\r/)[0].trim();
  if (isTechnical(text)) {
    return dictionary ? translate(dictionary, 'error.generic') : GENERIC_ERROR;
  }
  return text;
}

export function escapeText(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

export function escapeAttr(value) {
  return escapeText(value).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

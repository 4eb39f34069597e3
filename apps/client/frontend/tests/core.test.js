import test from 'node:test';
import assert from 'node:assert/strict';
import {
  applyTheme, chooseLocale, chooseTheme, escapeAttr, escapeText, GENERIC_ERROR, localeFallback,
  sanitizeError, themeFallback, toggleLocale, toggleTheme, translate,
} from '../src/core.js';
import { fakeDocument, MemoryStorage } from './fakes.js';

test('locale and theme follow storage, then the configured defaults', () => {
  const cases = [
    // stored locale, stored theme, runtime, expected locale, expected theme
    [null, null, { locale: 'en', theme: 'light' }, 'en', 'light'],
    [null, null, { locale: 'de', theme: 'sepia' }, 'tr', 'dark'],
    [null, null, { locale: 'EN', theme: 'Light' }, 'tr', 'dark'],
    ['en', 'light', { locale: 'tr', theme: 'dark' }, 'en', 'light'],
    ['EN', 'LIGHT', { locale: 'tr', theme: 'dark' }, 'tr', 'dark'],
    ['tr', 'dark', { locale: 'en', theme: 'light' }, 'tr', 'dark'],
    ['', 'blue', null, 'tr', 'dark'],
  ];
  for (const [locale, theme, runtime, wantLocale, wantTheme] of cases) {
    const entries = {};
    if (locale !== null) entries['ty.locale'] = locale;
    if (theme !== null) entries['ty.theme'] = theme;
    const storage = new MemoryStorage(entries);
    assert.equal(chooseLocale(localeFallback(runtime), storage), wantLocale, JSON.stringify(entries));
    assert.equal(chooseTheme(themeFallback(runtime), storage), wantTheme, JSON.stringify(entries));
  }
});

test('toggles flip the choice and store it for the next start', () => {
  const storage = new MemoryStorage();
  assert.equal(toggleLocale('tr', storage), 'en');
  assert.equal(storage.getItem('ty.locale'), 'en');
  assert.equal(toggleLocale('en', storage), 'tr');
  assert.equal(toggleLocale('xx', storage), 'tr');
  assert.equal(toggleTheme('dark', storage), 'light');
  assert.equal(storage.getItem('ty.theme'), 'light');
  assert.equal(toggleTheme('light', storage), 'dark');
  assert.equal(toggleTheme('other', storage), 'dark');
  assert.equal(chooseTheme('light', storage), 'dark');
});

test('a storage that refuses access loses the choice without failing', () => {
  const refusing = {
    getItem() { throw new Error('denied'); },
    setItem() { throw new Error('denied'); },
  };
  assert.equal(chooseLocale('en', refusing), 'en');
  assert.equal(toggleTheme('dark', refusing), 'light');
});

test('translate falls back to the key', () => {
  const dictionary = { 'a.b': 'metin', 'a.empty': '' };
  assert.equal(translate(dictionary, 'a.b'), 'metin');
  assert.equal(translate(dictionary, 'a.empty'), '');
  assert.equal(translate(dictionary, 'a.missing'), 'a.missing');
  assert.equal(translate(dictionary, 'toString'), 'toString');
  assert.equal(translate(null, 'a.b'), 'a.b');
});

test('sanitizeError keeps user sentences and hides technical texts', () => {
  const dictionary = { 'error.generic': 'Something went wrong. Please try again.' };
  const kept = [
    ['Error: Açık oturum yok.', 'Açık oturum yok.'],
    ['error:Açık oturum yok.', 'Açık oturum yok.'],
    ['Invoke error: Bu izin oturumda kapalı.', 'Bu izin oturumda kapalı.'],
    ['Error: invoke   ERROR:  Kanal kilitli.', 'Kanal kilitli.'],
    ['  Şifreli kanal henüz hazır değil.\nikinci satır', 'Şifreli kanal henüz hazır değil.'],
    [new Error('Cihaz bulunamadı.'), 'Cihaz bulunamadı.'],
    [{ message: 'not client' }, 'not client'],
    [42, '42'],
  ];
  for (const [input, expected] of kept) assert.equal(sanitizeError(input, dictionary), expected, String(input));

  const generic = [
    '', null, undefined,
    'disk full', 'Disk dolu', 'identity: bad key file', 'IDENTITY broken',
    'config: missing key', 'Yapılandırma okunamadı', 'YAPILANDIRMA okunamadı', 'Ağ hatası', 'i/o timeout',
    'os error 13', 'thread panicked somewhere', 'PANIC', 'failed at run (src/x.cpp:10)',
    'cannot open /home/user/file', 'C:\\Users\\x', 'share \\\\server\\x', 'open /Users/me',
    'terminate called after throwing an instance of std::bad_alloc',
    'command accept_connection ended without an answer',
  ];
  for (const input of generic) {
    assert.equal(sanitizeError(input, dictionary), 'Something went wrong. Please try again.', String(input));
    assert.equal(sanitizeError(input), GENERIC_ERROR, String(input));
  }
});

test('escaping turns markup into text', () => {
  assert.equal(escapeText('<b>x</b> & "q" \'s\''), '&lt;b&gt;x&lt;/b&gt; &amp; "q" \'s\'');
  assert.equal(escapeAttr('<b a="1" c=\'2\'>&'), '&lt;b a=&quot;1&quot; c=&#39;2&#39;&gt;&amp;');
  assert.equal(escapeText(null), '');
  assert.equal(escapeText(7), '7');
});

test('applyTheme writes the palette of the chosen theme and marks root and body', () => {
  const palette = (prefix) => ({
    bg: `${prefix}-bg`, surface: `${prefix}-s`, surfaceAlt: `${prefix}-sa`,
    text: `${prefix}-t`, muted: `${prefix}-m`, border: `${prefix}-b`,
  });
  const branding = {
    colors: {
      primary: '#1', primaryHover: '#2', accent: '#3', success: '#4', warning: '#5', danger: '#6',
      light: palette('light'), dark: palette('dark'),
    },
  };
  const doc = fakeDocument();
  applyTheme(branding, 'light', doc);
  const values = doc.documentElement.style.values;
  assert.equal(values.get('--ty-bg'), 'light-bg');
  assert.equal(values.get('--ty-surface-alt'), 'light-sa');
  assert.equal(values.get('--ty-border'), 'light-b');
  assert.equal(values.get('--ty-primary-hover'), '#2');
  assert.equal(values.get('--ty-danger'), '#6');
  assert.equal(values.size, 12);
  assert.equal(doc.documentElement.getAttribute('data-theme'), 'light');
  assert.equal(doc.body.getAttribute('data-theme'), 'light');
  applyTheme(branding, 'dark', doc);
  assert.equal(values.get('--ty-text'), 'dark-t');
  assert.equal(doc.body.getAttribute('data-theme'), 'dark');
});

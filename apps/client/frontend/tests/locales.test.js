import test from 'node:test';
import assert from 'node:assert/strict';
import tr, { footer as trFooter } from '../src/locales/tr.js';
import en, { footer as enFooter } from '../src/locales/en.js';

test('both text modules hold the same 248 keys in the same order', () => {
  const trKeys = Object.keys(tr);
  assert.equal(trKeys.length, 248);
  assert.deepEqual(Object.keys(en), trKeys);
  assert.equal(trKeys[0], 'app.role.client');
  assert.equal(trKeys[247], 'viewer.unreachableNote');
  for (const key of trKeys) {
    assert.match(key, /^([a-z]+(\.[a-zA-Z]+)+|footer)$/, key);
    assert.ok(typeof tr[key] === 'string' && tr[key] !== '', `tr ${key}`);
    assert.ok(typeof en[key] === 'string' && en[key] !== '', `en ${key}`);
  }
});

test('placeholders match between the languages', () => {
  for (const key of Object.keys(tr)) {
    const holders = (text) => (text.match(/\{[a-z]+\}/g) || []).sort().join();
    assert.equal(holders(en[key]), holders(tr[key]), key);
  }
  assert.match(tr['client.remoteBrowse'], /\{path\}/);
  assert.match(en['chat.typing'], /\{name\}/);
});

test('the footer export is the footer text', () => {
  assert.equal(trFooter, tr.footer);
  assert.equal(enFooter, en.footer);
  assert.equal(tr.footer, 'Kullanıcı onayı olmadan uzak bağlantı kurulmaz.');
  assert.equal(en['error.generic'], 'Something went wrong. Please try again.');
  assert.equal(tr['chat.typing'].replace('{name}', tr['chat.peerViewer']), 'Operatör yazıyor');
  assert.equal(en['chat.typing'].replace('{name}', en['chat.peerViewer']), 'Operator is typing');
});

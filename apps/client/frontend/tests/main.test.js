import test from 'node:test';
import assert from 'node:assert/strict';
import { chooseView } from '../src/main.js';

test('only the exact "#chat" fragment starts the chat view', () => {
  const cases = [['#chat', 'chat'], ['', 'client'], ['#Chat', 'client'], ['#chat2', 'client'], ['#', 'client']];
  for (const [hash, view] of cases) assert.equal(chooseView(hash), view, hash);
});

test('the built page script loads as one module with the same interface', { skip: !process.env.TY_PAGE_BUNDLE }, async () => {
  const bundle = await import(process.env.TY_PAGE_BUNDLE);
  for (const name of ['chooseView', 'sanitizeError', 'escapeAttr', 'ChatFloat', 'ClientView', 'startTitleBar', 'loadLocale']) {
    assert.ok(name in bundle, name);
  }
  assert.equal(bundle.chooseView('#chat'), 'chat');
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { createLocaleLoader, readStartData } from '../src/bridge.js';

test('readStartData asks for the three records at once', async () => {
  const asked = [];
  const call = (name) => {
    asked.push(name);
    const replies = {
      get_branding: { branding: { shortName: 'Kavdo' }, source: 'embedded:config/branding.json' },
      get_app_info: { os: 'linux', debug: false },
      get_runtime_status: { locale: 'en', theme: 'light' },
    };
    return Promise.resolve(replies[name]);
  };
  const start = await readStartData(call);
  assert.deepEqual(asked.sort(), ['get_app_info', 'get_branding', 'get_runtime_status']);
  assert.equal(start.branding.shortName, 'Kavdo');
  assert.equal(start.brandingSource, 'embedded:config/branding.json');
  assert.equal(start.runtime.locale, 'en');
});

test('readStartData rejects with the first failure', async () => {
  const call = (name) =>
    name === 'get_app_info' ? Promise.reject('not ready') : new Promise(() => {});
  await assert.rejects(readStartData(call), (error) => error === 'not ready');
});

test('each text module is loaded once', async () => {
  const imported = [];
  const load = createLocaleLoader(async (path) => {
    imported.push(path);
    return { default: { path } };
  });
  const first = await load('en');
  assert.equal(await load('en'), first);
  assert.equal((await load('tr')).path, '/assets/tr-Dwf0I8fo.js');
  assert.equal((await load('de')).path, '/assets/tr-Dwf0I8fo.js');
  assert.deepEqual(imported, ['/assets/en-BGYXEzu3.js', '/assets/tr-Dwf0I8fo.js']);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import tr from '../src/locales/tr.js';
import en from '../src/locales/en.js';
import { ALL_PERMISSIONS, clientViewHtml, gridValues, remoteBrowseHtml, SCREEN_ONLY, serverLine,
  transferRowsHtml } from '../src/client_templates.js';

const NONE = { screen: false, mouse: false, keyboard: false, files: false, clipboard: false, chat: false, admin: false };

function status(overrides = {}) {
  return {
    displayId: '123 456 789', status: 'waiting', pendingRequest: null,
    canAccept: false, canReject: false, canDisconnect: false, channelEncrypted: false,
    screenSharing: false, secureSessionId: null, permissions: { ...NONE }, ...overrides,
  };
}

function view(overrides = {}) {
  const s = overrides.status || status();
  return {
    status: s, dictionary: tr, locale: 'tr', theme: 'dark', info: { os: 'linux', debug: false },
    branding: { shortName: 'Kavdo' }, elevation: { supported: true, elevated: false },
    directoryState: 'idle', endedNote: null, remoteFolder: null, transfers: [], clipboard: null,
    grid: gridValues(s, null), ...overrides,
  };
}

const has = (html, id) => html.includes(`id="${id}"`);
const checked = (html, id) => new RegExp(`id="${id}"[^>]*checked`).test(html);
const disabled = (html, id) => new RegExp(`id="${id}"[^>]*disabled`).test(html);

test('the grid starts fully ticked for a new request and keeps unsaved ticks', () => {
  const incoming = status({ status: 'incoming', permissions: { ...SCREEN_ONLY } });
  assert.equal(gridValues(incoming, null), ALL_PERMISSIONS);
  const edits = { ...ALL_PERMISSIONS, mouse: false };
  assert.equal(gridValues(incoming, edits), edits);
  const accepted = status({ status: 'accepted', permissions: { ...NONE, screen: true, files: true } });
  assert.equal(gridValues(accepted, null), accepted.permissions);
  assert.equal(gridValues(status({ permissions: null }), null), SCREEN_ONLY);

  const html = clientViewHtml(view({ status: incoming, grid: edits }));
  assert.ok(checked(html, 'permAdmin'));
  assert.ok(!checked(html, 'permMouse'));
});

test('cards follow the status and the granted permissions', () => {
  const waiting = clientViewHtml(view());
  assert.ok(has(waiting, 'secCode') && has(waiting, 'secActions') && has(waiting, 'secAdmin'));
  for (const id of ['secRequest', 'permGrid', 'filePanel', 'secClipboard', 'openChatBtn', 'injectBtn', 'secMac']) {
    assert.ok(!has(waiting, id), id);
  }
  for (const id of ['acceptBtn', 'rejectBtn', 'disconnectBtn']) assert.ok(disabled(waiting, id), id);

  const incoming = clientViewHtml(view({ status: status({
    status: 'incoming', canAccept: true, canReject: true,
    pendingRequest: { requestId: 'r', viewerLabel: 'Destek', createdUnixMs: 1, testOnly: true },
  }) }));
  assert.ok(has(incoming, 'secRequest') && has(incoming, 'permGrid') && !has(incoming, 'updatePermsBtn'));
  assert.ok(incoming.includes(tr['client.requestTestNote']));
  assert.ok(!disabled(incoming, 'acceptBtn') && !disabled(incoming, 'rejectBtn') && disabled(incoming, 'disconnectBtn'));

  const grant = { ...NONE, screen: true, files: true, chat: true };
  const accepted = clientViewHtml(view({ status: status({
    status: 'accepted', canDisconnect: true, channelEncrypted: true, screenSharing: true,
    secureSessionId: '0123456789abcdef0123456789abcdef', permissions: grant,
  }) }));
  assert.ok(has(accepted, 'updatePermsBtn') && has(accepted, 'filePanel') && has(accepted, 'remoteBrowse'));
  assert.ok(has(accepted, 'openChatBtn') && !has(accepted, 'secClipboard'));
  assert.ok(accepted.includes('>01234567<') && !accepted.includes('0123456789'));
  assert.ok(accepted.includes(tr['client.channelReady']) && accepted.includes(tr['client.screenSharing']));
});

test('debug, macOS and elevation decide their cards', () => {
  const html = clientViewHtml(view({ info: { os: 'macos', debug: true }, elevation: { supported: true, elevated: true } }));
  assert.ok(has(html, 'injectBtn') && has(html, 'secMac'));
  assert.ok(html.includes(tr['client.adminOn']) && !has(html, 'restartAdminBtn'));
  assert.ok(!has(clientViewHtml(view({ elevation: { supported: false, elevated: false } })), 'secAdmin'));
});

test('badges, server line and toggles', () => {
  const cases = [['online', 'dot-success', 'client.serverOnline'], ['unreachable', 'dot-danger', 'client.serverUnreachable'],
    ['rejected', 'dot-danger', 'client.serverRejected'], ['unconfigured', 'dot-accent', 'client.serverUnconfigured'],
    ['idle', 'dot-accent', 'client.serverIdle'], ['strange', 'dot-accent', 'client.serverIdle']];
  for (const [state, dot, key] of cases) assert.deepEqual(serverLine(state), { dot, key });

  const english = clientViewHtml(view({ dictionary: en, locale: 'en', theme: 'light' }));
  assert.match(english, /id="langToggle">TR</);
  assert.ok(english.includes(`id="themeToggle">${en['theme.dark']}<`));
  assert.ok(english.includes(en['client.statusWaiting']) && english.includes('badge-accent'));
  const turkish = clientViewHtml(view());
  assert.match(turkish, /id="langToggle">EN</);
  assert.ok(turkish.includes(`id="themeToggle">${tr['theme.light']}<`));
  const ended = clientViewHtml(view({ endedNote: 'client.sessionEndedExpired' }));
  assert.ok(ended.includes(tr['client.sessionEndedExpired']));
});

test('values from the back end are shown as text, never as markup', () => {
  const evil = '<img src=x onerror="alert(1)"><b>x</b>';
  const html = clientViewHtml(view({
    status: status({ displayId: evil, status: 'accepted', secureSessionId: '<script>', permissions: { ...ALL_PERMISSIONS },
      pendingRequest: { requestId: 'r', viewerLabel: evil, createdUnixMs: 1, testOnly: false } }),
    branding: { shortName: evil },
    transfers: [{ transferId: 'x" onclick="y', name: evil, size: 10, bytesDone: 5, direction: 'receive',
      status: 'offered', speedBps: 1, etaSecs: 1, path: evil, error: evil, byRemote: true }],
    clipboard: { direction: 'receive', status: '<i>odd</i>', preview: evil, chars: 3, error: evil },
    remoteFolder: evil,
  }));
  assert.ok(!html.includes('<img src=x'));
  assert.ok(!html.includes('<b>x'));
  assert.ok(!html.includes('<script>'));
  assert.ok(!html.includes('<i>odd'));
  assert.ok(!html.includes('x" onclick'));
  assert.ok(html.includes('&lt;b&gt;x&lt;/b&gt;'));
});

test('transfer rows show status, numbers, progress and the right buttons', () => {
  const rows = transferRowsHtml([
    { transferId: 't1', name: '', size: 0, bytesDone: 0, direction: 'send', status: 'offered', speedBps: 0, etaSecs: 0, path: null, error: null, byRemote: true },
    { transferId: 't2', name: 'b.bin', size: 100, bytesDone: 150, direction: 'receive', status: 'transferring', speedBps: 2_621_440, etaSecs: 125, path: null, error: null, byRemote: false },
    { transferId: 't3', name: 'c', size: 1536, bytesDone: 1536, direction: 'send', status: 'weird', speedBps: 0, etaSecs: 0, path: null, error: null, byRemote: false },
  ], tr);
  const [first, second, third] = rows.split('<div class="transfer" ').slice(1);
  assert.ok(first.includes('>—<') && first.includes(tr['files.statusOffered']) && first.includes(tr['files.remoteDownloaded']));
  assert.ok(first.includes('width:0%') && first.includes('data-action="accept"') && first.includes('data-action="reject"'));
  assert.ok(second.includes('width:100%') && second.includes('2.5 MB/s') && second.includes(`${tr['files.eta']} 2m 5s`));
  assert.ok(second.includes('data-action="cancel"') && !second.includes(tr['files.remoteUploaded']));
  assert.ok(third.includes('>weird<') && !third.includes('data-action') && third.includes('1.5 KB / 1.5 KB'));
  assert.ok(transferRowsHtml([], en).includes(en['files.empty']));
});

test('the remote folder line names the roots for an empty path', () => {
  assert.equal(remoteBrowseHtml(null, tr), tr['client.remoteBrowseIdle']);
  assert.ok(remoteBrowseHtml('', tr).includes('Bu bilgisayar'));
  assert.ok(remoteBrowseHtml('/srv/<x>', en).includes('/srv/&lt;x&gt;'));
});

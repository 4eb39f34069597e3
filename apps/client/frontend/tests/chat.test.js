import test from 'node:test';
import assert from 'node:assert/strict';
import tr from '../src/locales/tr.js';
import { ChatFloat, closesChat } from '../src/chat.js';
import { FakeTime } from './fakes.js';

function makeChat(invoke = () => Promise.resolve(null)) {
  const time = new FakeTime();
  const calls = [];
  const chat = new ChatFloat(
    { messages: () => tr, self: 'client', onClose: () => calls.push(['close']) },
    {
      invoke: (name, args) => {
        calls.push([name, args]);
        return invoke(name, args);
      },
      now: time.now,
      setTimeout: time.setTimeout,
      clearTimeout: time.clearTimeout,
    },
  );
  const signals = () => calls.filter(([name]) => name === 'send_chat_signal').map(([, args]) => args.kind);
  return { chat, time, calls, signals };
}

test('typing signals: one at once, then at most one per 2.5 s, idle 4 s after the last key', () => {
  const { chat, time, signals } = makeChat();
  chat.inputChanged('m');
  assert.deepEqual(signals(), ['typing']);
  time.advance(1000);
  chat.inputChanged('me');
  time.advance(1000);
  chat.inputChanged('mer');
  assert.deepEqual(signals(), ['typing']);
  time.advance(3999);
  assert.deepEqual(signals(), ['typing']);
  time.advance(1);
  assert.deepEqual(signals(), ['typing', 'idle']);
  chat.inputChanged('merh');
  assert.deepEqual(signals(), ['typing', 'idle', 'typing'], 'after idle the next key signals at once');
});

test('continuous typing for 10 s signals at 0, 2.5, 5 and 7.5 s', () => {
  const { chat, time, signals } = makeChat();
  for (let ms = 0; ms < 10_000; ms += 100) {
    chat.inputChanged('x'.repeat(ms / 100 + 1));
    time.advance(100);
  }
  assert.deepEqual(signals(), ['typing', 'typing', 'typing', 'typing']);
  time.advance(3900);
  assert.deepEqual(signals().at(-1), 'idle');
});

test('erasing the text sends idle at once', () => {
  const { chat, time, signals } = makeChat();
  chat.inputChanged('a');
  chat.inputChanged('   ');
  assert.deepEqual(signals(), ['typing', 'idle']);
  chat.inputChanged('b');
  assert.deepEqual(signals(), ['typing', 'idle', 'typing']);
  time.advance(10_000);
  assert.deepEqual(signals(), ['typing', 'idle', 'typing', 'idle']);
});

test('sending trims the text and lists nothing until the event arrives', async () => {
  const { chat, calls } = makeChat();
  chat.inputChanged('   ');
  await chat.send();
  assert.ok(!calls.some(([name]) => name === 'send_chat_message'), 'blank text is not sent');
  chat.inputChanged('  merhaba \n');
  await chat.send();
  assert.deepEqual(calls.filter(([name]) => name === 'send_chat_message'), [['send_chat_message', { text: 'merhaba' }]]);
  assert.equal(chat.unsent, '');
  assert.equal(chat.items.length, 0);
  const sent = { messageId: 'm1', sender: 'client', text: 'merhaba', timestampUnixMs: 1, status: 'sent', error: null };
  chat.onMessage(sent);
  chat.onMessage({ ...sent });
  assert.equal(chat.items.length, 1);
});

test('a failed send keeps the text and shows a filtered error', async () => {
  const { chat } = makeChat((name) => (name === 'send_chat_message' ? Promise.reject('Error: Bu izin oturumda kapalı.') : Promise.resolve(null)));
  chat.inputChanged('selam');
  await chat.send();
  assert.equal(chat.unsent, 'selam');
  assert.equal(chat.error, 'Bu izin oturumda kapalı.');
  const technical = makeChat(() => Promise.reject('panic: lost'));
  technical.chat.inputChanged('x');
  await technical.chat.send();
  assert.equal(technical.chat.error, tr['error.generic']);
});

test('denied and failed messages show their error and are not listed', () => {
  const { chat } = makeChat();
  chat.onMessage({ messageId: 'd', sender: 'client', text: 'x', status: 'denied', error: 'Bu izin oturumda kapalı.' });
  assert.equal(chat.items.length, 0);
  assert.equal(chat.error, 'Bu izin oturumda kapalı.');
  chat.onMessage({ messageId: 'f', sender: 'viewer', text: 'x', status: 'failed', error: null });
  assert.equal(chat.error, '');
  chat.onMessage({ sender: 'viewer', text: 'no id', status: 'received' });
  assert.equal(chat.items.length, 0);
});

test('peer typing goes off after 6 s, or at once when the peer writes', () => {
  const { chat, time } = makeChat();
  chat.onTyping(true);
  time.advance(5000);
  chat.onTyping(true);
  time.advance(5999);
  assert.equal(chat.peerTyping, true, 'a new signal restarts the period');
  time.advance(1);
  assert.equal(chat.peerTyping, false);
  chat.onTyping(true);
  chat.onMessage({ messageId: 'own', sender: 'client', text: 'x', status: 'sent' });
  assert.equal(chat.peerTyping, true, 'an own message leaves the line on');
  chat.onMessage({ messageId: 'p', sender: 'viewer', text: 'x', status: 'received' });
  assert.equal(chat.peerTyping, false);
});

test('message texts are shown as text', () => {
  const { chat } = makeChat();
  chat.setItems([{ messageId: 'x', sender: 'viewer', text: '<img src=x onerror=alert(1)>', timestampUnixMs: '0', status: 'received' }]);
  const html = chat.listHtml();
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;'));
  assert.ok(html.includes('theirs') && !html.includes('bubble-time'));
  assert.ok(new ChatFloat({ messages: () => tr, self: 'client' }).listHtml().includes(tr['chat.empty']));
});

test('the chat window closes when the session or the chat grant ends', () => {
  const perms = (chat) => ({ screen: true, mouse: false, keyboard: false, files: false, clipboard: false, chat, admin: false });
  const cases = [
    [{ status: 'accepted', permissions: null }, false],
    [{ status: 'accepted', permissions: perms(true) }, false],
    [{ status: 'accepted', permissions: perms(false) }, true],
    [{ status: 'waiting', permissions: perms(true) }, true],
    [{ status: 'incoming' }, true],
    [null, true],
  ];
  for (const [status, closes] of cases) assert.equal(closesChat(status), closes, JSON.stringify(status));
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { appendChatMessage, formatBytes, formatClock, formatEta, mergeTransfer, progressPercent } from '../src/format.js';

test('formatBytes steps by 1024', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
    [2_621_440, '2.5 MB'], [1024 ** 3, '1.00 GB'], [3.5 * 1024 ** 3, '3.50 GB'], [undefined, '0 B']];
  for (const [input, expected] of cases) assert.equal(formatBytes(input), expected);
});

test('formatEta shows a dash, seconds, or minutes and seconds', () => {
  const cases = [[0, '—'], [-5, '—'], [59, '59s'], [60, '1m 0s'], [125, '2m 5s'], [undefined, '—']];
  for (const [input, expected] of cases) assert.equal(formatEta(input), expected);
});

test('progress is empty without a size and never passes 100', () => {
  assert.equal(progressPercent(50, 0), 0);
  assert.equal(progressPercent(150, 100), 100);
  assert.equal(progressPercent(1, 3), 33);
  assert.equal(progressPercent(2, 3), 67);
});

test('mergeTransfer updates in place and keeps what the update leaves empty', () => {
  const first = { transferId: 'a', name: 'report.pdf', size: 100, bytesDone: 0, path: '/tmp/r', byRemote: true, status: 'offered' };
  const other = { transferId: 'b', name: 'b.txt', size: 5, path: null, byRemote: false, status: 'pending' };
  let list = mergeTransfer([], other);
  list = mergeTransfer(list, first);
  assert.deepEqual(list.map((t) => t.transferId), ['a', 'b'], 'a new transfer goes first');

  list = mergeTransfer(list, { transferId: 'a', name: '', size: 0, bytesDone: 40, path: null, byRemote: false, status: 'transferring' });
  assert.deepEqual(list[0], { transferId: 'a', name: 'report.pdf', size: 100, bytesDone: 40, path: '/tmp/r', byRemote: true, status: 'transferring' });
  assert.equal(list.length, 2);

  list = mergeTransfer(list, { transferId: 'b', name: 'renamed.txt', size: 9, path: '/x', byRemote: true, status: 'completed' });
  assert.deepEqual([list[1].name, list[1].size, list[1].path, list[1].byRemote], ['renamed.txt', 9, '/x', true]);

  assert.equal(mergeTransfer(list, { name: 'no id' }), list);
  assert.equal(mergeTransfer(list, null), list);
});

test('appendChatMessage ignores duplicates and keeps the last 100', () => {
  let items = [];
  items = appendChatMessage(items, { messageId: 'm1', text: 'a' });
  assert.equal(appendChatMessage(items, { messageId: 'm1', text: 'again' }), items);
  assert.equal(appendChatMessage(items, { text: 'no id' }), items);
  for (let i = 2; i <= 101; i++) items = appendChatMessage(items, { messageId: `m${i}` });
  assert.equal(items.length, 100);
  assert.equal(items[0].messageId, 'm2');
  assert.equal(items[99].messageId, 'm101');
});

test('formatClock reads numbers and digit strings alike', () => {
  const at = Date.UTC(2026, 0, 2, 3, 4, 5);
  assert.notEqual(formatClock(at), '');
  assert.equal(formatClock(String(at)), formatClock(at));
  assert.match(formatClock(at), /\d{2}\D\d{2}/);
  for (const none of [0, -1, '0', '12a', NaN, Infinity, null, undefined, {}]) assert.equal(formatClock(none), '', String(none));
});

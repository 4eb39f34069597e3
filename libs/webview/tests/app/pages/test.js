// Scenarios of the framework tests; the window's URL hash names one.
const ty = window.__TY__;
const [scenario, extra] = location.hash.slice(1).split(':');
const report = (args) => ty.call('report', args);

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: e, type: typeof e };
  }
}

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

const scenarios = {
  async screenshot() {
    await frames();
    await report({ step: 'painted' });
  },

  async bridge() {
    const order = [1, 2, 3, 4, 5].map((i) => ty.call('seq', { i }));
    await Promise.all(order);
    await report({
      echo: await settle(ty.call('echo', { text: 'merhaba', n: 5, extra: [1] })),
      fail: await settle(ty.call('fail', {})),
      unknown: await settle(ty.call('no_such_command', {})),
      wrongType: await settle(ty.call('echo', { text: 5, n: 1 })),
      nullText: await settle(ty.call('echo', { text: null, n: 1 })),
      missing: await settle(ty.call('echo', { n: 1 })),
      bytes: await settle(ty.call('echo', new Uint8Array([1, 2, 3]))),
      task: await settle(ty.call('task', {})),
      order: await ty.call('seq_log', {}),
      orderedKeys: Object.keys(await ty.call('ordered', {})),
    });
  },

  async events() {
    const dropped = await ty.listen('tick', () => report({ window: 'unlistened handler ran' }));
    await ty.listen('tick', (e) => {
      report({ window: ty.currentWindow.label, event: e.event, payload: e.payload,
               keys: Object.keys(e.payload) });
    });
    await dropped();
    await ty.call('ready', {});
  },

  async policy() {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const cross = await settle(fetch('http://127.0.0.1:' + extra + '/'));
    const missing = await fetch('/missing.js');
    const present = await fetch('/test.js');
    const dataImage = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(true);
      img.onerror = () => resolve(false);
      img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
    });
    await report({
      step: 'checked',
      inlineRan: window.inlineRan === true,
      crossOriginFetch: cross.ok,
      missingStatus: missing.status,
      presentStatus: present.status,
      presentType: present.headers.get('content-type'),
      presentPolicy: present.headers.get('content-security-policy'),
      dataImage,
      violations,
    });
    const opened = window.open('http://127.0.0.1:' + extra + '/popup');
    await report({ step: 'leaving', opened: opened !== null });
    location.href = 'http://127.0.0.1:' + extra + '/away';
    await ty.listen('still-there', () => report({ step: 'alive', href: location.href }));
    await report({ step: 'listening' });
  },

  async permissions() {
    await report({
      setSize: await settle(ty.call('plugin:window|set_size', { width: 200, height: 200 })),
      minimize: await settle(ty.currentWindow.minimize()),
      isMaximized: await settle(ty.currentWindow.isMaximized()),
      emit: await settle(ty.emit('x', {})),
    });
  },

  async storage_write() {
    localStorage.setItem('ty.theme', 'dark');
    await report({ step: 'written' });
  },

  async storage_read() {
    await report({ window: ty.currentWindow.label, theme: localStorage.getItem('ty.theme') });
  },

  async drag() {
    document.getElementById('bar').addEventListener('mousedown', () => report({ step: 'pressed' }));
    await ty.currentWindow.onResized((e) => {
      if (e.payload.width === 450) report({ step: 'resized', size: e.payload });
    });
    await frames();
    await report({ step: 'ready' });
  },

  async close() {
    await frames();
    await ty.currentWindow.close();
  },

  async quit() {
    await ty.call('quit', { code: 7 });
  },
};

window.addEventListener('DOMContentLoaded', () => {
  const run = scenarios[scenario];
  if (run) run().catch((e) => report({ error: String(e) }));
});

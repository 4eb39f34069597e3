// Scenarios of the application layer's window tests; the URL hash names one.
const ty = window.__TY__;
const scenario = location.hash.slice(1);
const report = (args) => ty.call('report', args);

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: e, type: typeof e };
  }
}

const once = (event) => new Promise((resolve) => ty.listen(event, (e) => resolve(e.payload)));

const scenarios = {
  async bridge() {
    await report({
      step: 'bridge',
      appInfo: await settle(ty.call('get_app_info', {})),
      status: await settle(ty.call('get_client_status', {})),
      notViewer: await settle(ty.call('get_viewer_state', {})),
      wrongType: await settle(ty.call('connect_to_device', { targetId: 5 })),
      unknown: await settle(ty.call('Ping_backend', {})),
      nullPermissions: await settle(ty.call('update_connection_permissions', { permissions: null })),
      inject: await settle(ty.call('inject_test_connection_request', {})),
      hide: await settle(ty.call('hide_chat_window', {})),
      bytes: await settle(ty.call('get_elevation_status', new Uint8Array([1, 2]))),
    });
  },

  // The main window of the chat scenario.
  async windows() {
    await ty.listen('client-status', (e) =>
      report({ step: 'event', window: 'main', status: e.payload.status }));
    const hideNow = once('go-hide');
    await report({ step: 'ready' });
    await ty.call('show_chat_window', {});
    await hideNow;
    await ty.call('hide_chat_window', {});
    await report({ step: 'hidden' });
    await ty.call('show_chat_window', {});
    await report({ step: 'reshown' });
  },

  // The chat window's page.
  async chat() {
    await ty.listen('client-status', (e) =>
      report({ step: 'event', window: 'chat', status: e.payload.status }));
    await report({ step: 'chat-loaded' });
  },

  async close() {
    await report({ step: 'ready' });
  },

  async slow() {
    const download = settle(ty.call('download_and_verify_update', {}));
    let downloadDone = false;
    download.then(() => { downloadDone = true; });
    const ping = await settle(ty.call('ping_backend', {}));
    await report({ step: 'pinged', ping, downloadDone });
  },
};

window.addEventListener('DOMContentLoaded', () => {
  const run = scenarios[scenario];
  if (run) run().catch((e) => report({ step: 'error', error: String(e) }));
});

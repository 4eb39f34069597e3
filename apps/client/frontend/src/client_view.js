// The client view of the main window: draws the connection status and the
// records the back end sends, and turns the person's clicks into commands.
import { applyTheme, chooseLocale, chooseTheme, localeFallback, sanitizeError, themeFallback,
  toggleLocale, toggleTheme, translate } from './core.js';
import { invoke, listen, loadLocale, readStartData } from './bridge.js';
import { mergeTransfer } from './format.js';
import { clientViewHtml, errorCardHtml, gridValues, PERMISSION_BOXES, remoteBrowseHtml, serverLine,
  showsRequest, transferRowsHtml } from './client_templates.js';

const CLIENT_EVENTS = ['client-status', 'directory-status', 'file-transfer', 'clipboard-share',
  'remote-browse', 'session-ended'];

// The ticks of the grid as a Permissions record; all false without a grid.
export function readPermissionGrid(doc = globalThis.document) {
  const permissions = {};
  for (const [field, id] of PERMISSION_BOXES) {
    const box = doc.getElementById(id);
    permissions[field] = Boolean(box && box.checked);
  }
  return permissions;
}

export class ClientView {
  constructor(container, deps = {}) {
    this.container = container;
    this.doc = container.ownerDocument;
    this.invoke = deps.invoke || invoke;
    this.listen = deps.listen || listen;
    this.loadLocale = deps.loadLocale || loadLocale;
    this.storage = deps.storage;
    this.start = null;
    this.locale = 'tr';
    this.theme = 'dark';
    this.dictionary = null;
    this.status = null;
    this.edits = null;
    this.endedNote = null;
    this.directoryState = 'idle';
    this.remoteFolder = null;
    this.transfers = [];
    this.clipboard = null;
    this.elevation = null;
    this.unlisten = [];
  }

  t(key) {
    return translate(this.dictionary, key);
  }

  async run() {
    try {
      this.start = await readStartData(this.invoke);
    } catch (error) {
      this.container.innerHTML = errorCardHtml('Altyapı hatası', sanitizeError(error));
      return;
    }
    this.locale = chooseLocale(localeFallback(this.start.runtime), this.storage);
    this.theme = chooseTheme(themeFallback(this.start.runtime), this.storage);
    this.dictionary = await this.loadLocale(this.locale);
    try {
      this.status = await this.invoke('get_client_status', {});
    } catch (error) {
      this.container.innerHTML = errorCardHtml('Kimlik hatası', sanitizeError(error));
      return;
    }
    this.elevation = await this.invoke('get_elevation_status', {}).catch(() => ({ supported: false, elevated: false }));
    this.transfers = await this.invoke('list_file_transfers', {}).then(
      (list) => (Array.isArray(list) ? list : []),
      () => [],
    );
    applyTheme(this.start.branding, this.theme, this.doc);
    await this.subscribe();
    const directory = await this.invoke('get_directory_status', {}).catch(() => null);
    if (directory && typeof directory.state === 'string') this.directoryState = directory.state;
    this.doc.defaultView?.addEventListener('beforeunload', () => this.unsubscribe());
    await this.render();
  }

  async subscribe() {
    const handlers = {
      'client-status': (payload) => {
        this.status = payload;
        this.render();
      },
      'directory-status': (payload) => this.onDirectoryStatus(payload),
      'file-transfer': (payload) => this.onFileTransfer(payload),
      'clipboard-share': (payload) => {
        this.clipboard = payload;
        this.render();
      },
      'remote-browse': (payload) => this.onRemoteBrowse(payload),
      'session-ended': (payload) => {
        const reason = payload && payload.reason;
        this.endedNote = reason === 'expired' ? 'client.sessionEndedExpired' : 'client.sessionEndedRemote';
        this.render();
      },
    };
    for (const name of CLIENT_EVENTS) {
      const stop = await this.listen(name, (event) => handlers[name](event ? event.payload : undefined));
      this.unlisten.push(stop);
    }
  }

  unsubscribe() {
    for (const stop of this.unlisten.splice(0)) {
      try {
        stop();
      } catch {
        // the page is going away
      }
    }
  }

  byId(id) {
    return this.doc.getElementById(id);
  }

  onDirectoryStatus(payload) {
    if (payload && typeof payload.state === 'string') this.directoryState = payload.state;
    const text = this.byId('directoryStatus');
    if (!text) {
      this.render();
      return;
    }
    const line = serverLine(this.directoryState);
    text.textContent = this.t(line.key);
    const dot = this.byId('nvServerDot');
    if (dot) dot.className = `dot ${line.dot}`;
  }

  onFileTransfer(payload) {
    this.transfers = mergeTransfer(this.transfers, payload);
    const list = this.byId('fileList');
    if ((payload && payload.status === 'offered') || !list) {
      this.render();
      return;
    }
    list.innerHTML = transferRowsHtml(this.transfers, this.dictionary);
  }

  onRemoteBrowse(payload) {
    this.remoteFolder = typeof payload === 'string' ? payload : '';
    const line = this.byId('remoteBrowse');
    if (line) line.innerHTML = remoteBrowseHtml(this.remoteFolder, this.dictionary);
  }

  async render() {
    this.dictionary = await this.loadLocale(this.locale);
    applyTheme(this.start.branding, this.theme, this.doc);
    const title = this.start.branding && this.start.branding.clientWindowTitle;
    if (typeof title === 'string') this.doc.title = title;
    const status = this.status;
    if (!showsRequest(status)) this.edits = null;
    if (status.status !== 'waiting') this.endedNote = null;
    if (status.status !== 'accepted') this.remoteFolder = null;
    const scroller = this.byId('nvMain');
    const scrollTop = scroller ? scroller.scrollTop : 0;
    this.container.innerHTML = clientViewHtml({
      status,
      dictionary: this.dictionary,
      locale: this.locale,
      theme: this.theme,
      info: this.start.info,
      branding: this.start.branding,
      elevation: this.elevation,
      directoryState: this.directoryState,
      endedNote: this.endedNote,
      remoteFolder: this.remoteFolder,
      transfers: this.transfers,
      clipboard: this.clipboard,
      grid: gridValues(status, this.edits),
    });
    const main = this.byId('nvMain');
    if (main) main.scrollTop = scrollTop;
    this.attachHandlers();
  }

  on(id, handler) {
    const element = this.byId(id);
    if (element) element.addEventListener('click', handler);
  }

  attachHandlers() {
    const grid = this.byId('permGrid');
    if (grid) grid.addEventListener('change', () => { this.edits = readPermissionGrid(this.doc); });
    this.on('themeToggle', () => {
      this.theme = toggleTheme(this.theme, this.storage);
      this.render();
    });
    this.on('langToggle', () => {
      this.locale = toggleLocale(this.locale, this.storage);
      this.render();
    });
    this.on('acceptBtn', () => this.runCommand('accept_connection', { permissions: readPermissionGrid(this.doc) }));
    this.on('updatePermsBtn', () =>
      this.runCommand('update_connection_permissions', { permissions: readPermissionGrid(this.doc) }));
    this.on('rejectBtn', () => this.runCommand('reject_connection'));
    this.on('disconnectBtn', () => this.runCommand('disconnect_connection'));
    this.on('injectBtn', () => this.runCommand('inject_test_connection_request'));
    this.on('restartAdminBtn', async () => {
      try {
        await this.invoke('restart_as_admin', {});
      } catch (error) {
        const line = this.byId('adminError');
        if (line) line.textContent = sanitizeError(error, this.dictionary);
      }
    });
    this.on('sendFileBtn', () => this.settleThenRender(this.invoke('start_file_send', {})));
    const panel = this.byId('filePanel');
    if (panel) {
      panel.addEventListener('click', (event) => {
        const button = event.target instanceof Element ? event.target.closest('button[data-action]') : null;
        if (!button) return;
        const transferId = button.getAttribute('data-transfer-id') || '';
        const action = button.getAttribute('data-action');
        const command = action === 'accept' ? 'accept_file_transfer'
          : action === 'reject' ? 'reject_file_transfer' : 'cancel_file_transfer';
        this.settleThenRender(this.invoke(command, { transferId }));
      });
    }
    this.on('pushClipboardBtn', () => this.settleThenRender(this.invoke('push_clipboard_text', {})));
    this.on('requestClipboardBtn', () => this.settleThenRender(this.invoke('request_remote_clipboard', {})));
    this.on('openChatBtn', () => { this.invoke('show_chat_window', {}).catch(() => {}); });
  }

  settleThenRender(pending) {
    return pending.then(() => this.render(), () => this.render());
  }

  async runCommand(command, args = {}) {
    try {
      const status = await this.invoke(command, args);
      this.status = status;
      this.edits = null;
      await this.render();
    } catch (error) {
      const line = this.byId('clientError');
      if (line) line.textContent = sanitizeError(error, this.dictionary);
    }
  }
}

export async function startClientView(doc = globalThis.document, deps = {}) {
  const container = doc.getElementById('app');
  if (!container) throw new Error('#app missing');
  const view = new ClientView(container, deps);
  await view.run();
  return view;
}

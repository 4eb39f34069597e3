// The chat window: one floating panel driven by ChatFloat, which serves either
// side of a session (`self` names the local side).
import { applyTheme, chooseLocale, chooseTheme, escapeAttr, escapeText, localeFallback,
  sanitizeError, themeFallback, translate } from './core.js';
import { invoke, listen, loadLocale, readStartData } from './bridge.js';
import { appendChatMessage, formatClock } from './format.js';
import { BRAND_MARK } from './client_templates.js';
import { icon } from './icons.js';

export const PEER_TYPING_TIMEOUT_MS = 6000;
export const TYPING_SIGNAL_INTERVAL_MS = 2500;
export const TYPING_IDLE_MS = 4000;
export const COMPOSER_MAX_CHARS = 2000;
const COMPOSER_MAX_HEIGHT_PX = 110;

export class ChatFloat {
  // context: {messages: () => dictionary, self: "client" | "viewer", onClose}
  // deps: {invoke, now, setTimeout, clearTimeout} (replaced in tests)
  constructor(context, deps = {}) {
    this.context = context;
    this.invoke = deps.invoke || invoke;
    this.now = deps.now || (() => Date.now());
    this.setTimer = deps.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimeout || ((id) => clearTimeout(id));
    this.items = [];
    this.unsent = '';
    this.error = '';
    this.peerTyping = false;
    this.lastTypingSignal = 0;
    this.peerTypingTimer = null;
    this.idleTimer = null;
    this.root = null;
  }

  t(key) {
    return translate(this.context.messages(), key);
  }

  peerLabel() {
    return this.t(this.context.self === 'viewer' ? 'chat.peerClient' : 'chat.peerViewer');
  }

  setItems(list) {
    this.items = Array.isArray(list) ? list.slice() : [];
    this.paintList();
  }

  onMessage(message) {
    if (!message) return;
    if (message.status === 'denied' || message.status === 'failed') {
      this.error = typeof message.error === 'string' ? message.error : '';
      this.paintList();
      return;
    }
    this.items = appendChatMessage(this.items, message);
    if (message.sender !== this.context.self) this.setPeerTyping(false);
    this.paintList();
  }

  onTyping(active) {
    if (this.peerTypingTimer !== null) this.clearTimer(this.peerTypingTimer);
    this.peerTypingTimer = null;
    this.setPeerTyping(Boolean(active));
    if (active) {
      this.peerTypingTimer = this.setTimer(() => {
        this.peerTypingTimer = null;
        this.setPeerTyping(false);
      }, PEER_TYPING_TIMEOUT_MS);
    }
  }

  setPeerTyping(on) {
    this.peerTyping = on;
    const line = this.root && this.root.querySelector('.chat-typing');
    if (line) line.hidden = !on;
  }

  sendSignal(kind) {
    if (kind === 'idle') this.lastTypingSignal = 0;
    Promise.resolve(this.invoke('send_chat_signal', { kind })).catch(() => {});
  }

  cancelIdleTimer() {
    if (this.idleTimer !== null) this.clearTimer(this.idleTimer);
    this.idleTimer = null;
  }

  // Called on every input in the composer with its text.
  inputChanged(text) {
    this.unsent = text;
    this.cancelIdleTimer();
    if (text.trim() === '') {
      this.sendSignal('idle');
      return;
    }
    const now = this.now();
    if (this.lastTypingSignal === 0 || now - this.lastTypingSignal >= TYPING_SIGNAL_INTERVAL_MS) {
      this.lastTypingSignal = now;
      this.sendSignal('typing');
    }
    this.idleTimer = this.setTimer(() => {
      this.idleTimer = null;
      this.sendSignal('idle');
    }, TYPING_IDLE_MS);
  }

  async send() {
    const text = this.unsent.trim();
    if (text === '') return;
    this.cancelIdleTimer();
    this.lastTypingSignal = 0;
    try {
      await this.invoke('send_chat_message', { text });
      this.unsent = '';
      this.error = '';
      const composer = this.composer();
      if (composer) {
        composer.value = '';
        composer.style.height = '';
      }
    } catch (error) {
      this.error = sanitizeError(error, this.context.messages());
    }
    this.paintList();
    this.focusInput();
  }

  composer() {
    return this.root ? this.root.querySelector('.chat-input') : null;
  }

  focusInput() {
    const composer = this.composer();
    if (composer) composer.focus();
  }

  listHtml() {
    let html = '';
    if (this.items.length === 0) {
      html = `<div class="chat-empty"><p>${escapeText(this.t('chat.empty'))}</p><p class="chat-empty-hint">${escapeText(this.t('chat.hint'))}</p></div>`;
    } else {
      html = this.items.map((item) => {
        const mine = item.sender === this.context.self;
        const clock = formatClock(item.timestampUnixMs);
        return `<div class="bubble ${mine ? 'mine' : 'theirs'}"><div class="bubble-text">${escapeText(item.text)}</div>` +
          (clock ? `<div class="bubble-time">${escapeText(clock)}</div>` : '') + '</div>';
      }).join('');
    }
    if (this.error) html += `<p class="chat-error">${escapeText(this.error)}</p>`;
    return html;
  }

  paintList() {
    const list = this.root && this.root.querySelector('.chat-list');
    if (!list) return;
    list.innerHTML = this.listHtml();
    list.scrollTop = list.scrollHeight;
  }

  panelHtml() {
    const title = escapeText(this.t('chat.title'));
    const close = escapeAttr(this.t('chat.close'));
    const send = escapeAttr(this.t('chat.send'));
    const typing = escapeText(this.t('chat.typing')).split('{name}').join(escapeText(this.peerLabel()));
    return (
      `<section class="chat-panel" role="dialog" aria-label="${escapeAttr(this.t('chat.title'))}">` +
      '<header class="chat-header" data-ty-drag-region>' +
      `<img class="chat-mark" src="${BRAND_MARK}" alt="" data-ty-drag-region>` +
      '<div class="chat-titles" data-ty-drag-region>' +
      `<strong data-ty-drag-region>${title}</strong>` +
      `<span class="chat-peer" data-ty-drag-region><span class="online-dot"></span>${escapeText(this.peerLabel())}</span>` +
      '</div>' +
      `<button type="button" class="chat-close" data-chat-action="close" title="${close}" aria-label="${close}">${icon('close', 16)}</button>` +
      '</header>' +
      `<div class="chat-list">${this.listHtml()}</div>` +
      `<div class="chat-typing" aria-live="polite"${this.peerTyping ? '' : ' hidden'}>` +
      `<span class="typing-dots"><span></span><span></span><span></span></span> ${typing}</div>` +
      '<div class="chat-composer">' +
      `<textarea class="chat-input" rows="1" maxlength="${COMPOSER_MAX_CHARS}" placeholder="${escapeAttr(this.t('chat.placeholder'))}">${escapeText(this.unsent)}</textarea>` +
      `<button type="button" class="btn btn-primary chat-send" data-chat-action="send" title="${send}" aria-label="${send}">${icon('send', 18)}</button>` +
      '</div></section>'
    );
  }

  mount(element) {
    this.root = element;
    element.innerHTML = this.panelHtml();
    if (!element.dataset.chatHandlers) {
      element.dataset.chatHandlers = '1';
      element.addEventListener('click', (event) => {
        const target = event.target instanceof Element ? event.target.closest('[data-chat-action]') : null;
        if (!target) return;
        if (target.getAttribute('data-chat-action') === 'close') this.context.onClose();
        else this.send();
      });
      element.addEventListener('input', (event) => {
        const composer = event.target;
        if (!(composer instanceof Element) || !composer.classList.contains('chat-input')) return;
        composer.style.height = 'auto';
        composer.style.height = `${Math.min(composer.scrollHeight, COMPOSER_MAX_HEIGHT_PX)}px`;
        this.inputChanged(composer.value);
      });
      element.addEventListener('keydown', (event) => {
        const composer = event.target;
        if (!(composer instanceof Element) || !composer.classList.contains('chat-input')) return;
        if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
          event.preventDefault();
          this.send();
        }
      });
    }
    const list = element.querySelector('.chat-list');
    if (list) list.scrollTop = list.scrollHeight;
  }
}

// A client status after which the chat window has no business being open.
export function closesChat(status) {
  if (!status || status.status !== 'accepted') return true;
  return Boolean(status.permissions) && status.permissions.chat !== true;
}

export async function startChatView(doc = globalThis.document, deps = {}) {
  const container = doc.getElementById('app');
  if (!container) return null;
  const call = deps.invoke || invoke;
  const subscribe = deps.listen || listen;
  const load = deps.loadLocale || loadLocale;
  doc.documentElement.classList.add('chat-window');
  doc.body.classList.add('chat-window');
  let start;
  try {
    start = await readStartData(call);
  } catch {
    return null;
  }
  const locale = chooseLocale(localeFallback(start.runtime), deps.storage);
  const theme = chooseTheme(themeFallback(start.runtime), deps.storage);
  applyTheme(start.branding, theme, doc);
  const dictionary = await load(locale);
  const chat = new ChatFloat({
    messages: () => dictionary,
    self: 'client',
    onClose: () => { Promise.resolve(call('hide_chat_window', {})).catch(() => {}); },
  }, { invoke: call });
  const history = await call('list_chat_messages', {}).catch(() => []);
  chat.setItems(history);
  const host = doc.createElement('div');
  host.id = 'chatWindowHost';
  container.replaceChildren(host);
  chat.mount(host);
  await subscribe('chat-message', (event) => chat.onMessage(event.payload));
  await subscribe('chat-typing', (event) => chat.onTyping(Boolean(event.payload && event.payload.active)));
  await subscribe('client-status', (event) => {
    if (closesChat(event.payload)) chat.context.onClose();
  });
  return chat;
}

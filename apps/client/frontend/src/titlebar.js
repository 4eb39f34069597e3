// The title bar that the frameless main window draws for itself: brand mark,
// title and the minimize, maximize and close buttons. Its labels are fixed.
import { escapeAttr, escapeText } from './core.js';
import { currentWindow } from './bridge.js';
import { BRAND_MARK } from './client_templates.js';
import { icon } from './icons.js';

export const TITLEBAR_LABELS = {
  minimize: 'Simge durumuna küçült',
  maximize: 'Ekranı kapla',
  close: 'Kapat',
};

export function titleBarHtml(title) {
  const button = (action, name) =>
    `<button type="button" class="titlebar-btn titlebar-${action}" data-window-action="${action}" ` +
    `title="${escapeAttr(TITLEBAR_LABELS[action])}" aria-label="${escapeAttr(TITLEBAR_LABELS[action])}">${icon(name, 14)}</button>`;
  return (
    `<img class="titlebar-mark" src="${BRAND_MARK}" alt="" data-ty-drag-region>` +
    `<span class="titlebar-title" data-ty-drag-region>${escapeText(title)}</span>` +
    '<span class="titlebar-fill" data-ty-drag-region></span>' +
    button('minimize', 'minimize') + button('maximize', 'maximize') + button('close', 'close')
  );
}

export function startTitleBar(doc = globalThis.document, win = currentWindow()) {
  doc.documentElement.classList.add('custom-frame');
  doc.body.classList.add('custom-frame');
  const header = doc.createElement('header');
  header.className = 'titlebar';
  header.setAttribute('data-ty-drag-region', '');
  header.innerHTML = titleBarHtml(doc.title);
  doc.body.insertBefore(header, doc.body.firstChild);

  const titleText = header.querySelector('.titlebar-title');
  const maximizeButton = header.querySelector('[data-window-action="maximize"]');

  header.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-window-action]') : null;
    if (!button || !win) return;
    const action = button.getAttribute('data-window-action');
    const done = action === 'minimize' ? win.minimize()
      : action === 'maximize' ? win.toggleMaximize() : win.close();
    Promise.resolve(done).catch(() => {});
  });

  const titleElement = doc.querySelector('title');
  if (titleElement && typeof MutationObserver !== 'undefined') {
    new MutationObserver(() => { titleText.textContent = doc.title; })
      .observe(titleElement, { childList: true, characterData: true, subtree: true });
  }

  const showMaximized = async () => {
    let maximized = false;
    try {
      maximized = win ? (await win.isMaximized()) === true : false;
    } catch {
      maximized = false;
    }
    doc.body.classList.toggle('maximized', maximized);
    maximizeButton.innerHTML = icon(maximized ? 'restore' : 'maximize', 14);
  };
  showMaximized();
  if (win) win.onResized(() => showMaximized()).catch(() => {});
  return header;
}

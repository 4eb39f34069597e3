// HTML of the client view, built from its state. Every value that comes from
// the back end goes through escapeText or escapeAttr.
import { escapeAttr, escapeText, translate } from './core.js';
import { formatBytes, formatEta, progressPercent } from './format.js';
import { icon } from './icons.js';

export const BRAND_MARK = '/kavdo-mark.png';

export const SCREEN_ONLY = Object.freeze({
  screen: true, mouse: false, keyboard: false, files: false, clipboard: false, chat: false, admin: false,
});
export const ALL_PERMISSIONS = Object.freeze({
  screen: true, mouse: true, keyboard: true, files: true, clipboard: true, chat: true, admin: true,
});

// Field of Permissions, checkbox id, text key; in the grid's order.
export const PERMISSION_BOXES = [
  ['screen', 'permScreen', 'client.permScreen'],
  ['mouse', 'permMouse', 'client.permMouse'],
  ['keyboard', 'permKeyboard', 'client.permKeyboard'],
  ['files', 'permFiles', 'client.permFiles'],
  ['clipboard', 'permClipboard', 'client.permClipboard'],
  ['chat', 'permChat', 'client.permChat'],
  ['admin', 'permAdmin', 'client.permAdmin'],
];

export function grantedPermissions(status) {
  return (status && status.permissions) || SCREEN_ONLY;
}

export function showsRequest(status) {
  return Boolean(status) && (status.status === 'incoming' || status.status === 'accepted');
}

// What the grid shows: the person's unsaved ticks, else every box for a new
// request, else what the session grants.
export function gridValues(status, edits) {
  if (edits) return edits;
  if (status && status.status === 'incoming') return ALL_PERMISSIONS;
  return grantedPermissions(status);
}

const STATUS_BADGES = {
  incoming: ['badge-warning', 'client.statusIncoming'],
  accepted: ['badge-success', 'client.statusAccepted'],
};

const SERVER_LINES = {
  online: ['dot-success', 'client.serverOnline'],
  unreachable: ['dot-danger', 'client.serverUnreachable'],
  rejected: ['dot-danger', 'client.serverRejected'],
  unconfigured: ['dot-accent', 'client.serverUnconfigured'],
};

export function serverLine(state) {
  const [dot, key] = SERVER_LINES[state] || ['dot-accent', 'client.serverIdle'];
  return { dot, key };
}

const TRANSFER_STATUS_KEYS = {
  offered: 'files.statusOffered',
  pending: 'files.statusPending',
  transferring: 'files.statusTransferring',
  completed: 'files.statusCompleted',
  cancelled: 'files.statusCancelled',
  rejected: 'files.statusRejected',
  failed: 'files.statusFailed',
  denied: 'files.statusDenied',
};

const CLIPBOARD_STATUS_KEYS = {
  sent: 'clip.statusSent',
  applied: 'clip.statusApplied',
  requested: 'clip.statusRequested',
  denied: 'clip.statusDenied',
  failed: 'clip.statusFailed',
};

function statusWord(keys, dictionary, status) {
  return Object.prototype.hasOwnProperty.call(keys, status)
    ? translate(dictionary, keys[status])
    : String(status ?? '');
}

export function remoteBrowseHtml(remoteFolder, dictionary) {
  const t = (key) => translate(dictionary, key);
  if (remoteFolder === null || remoteFolder === undefined) return escapeText(t('client.remoteBrowseIdle'));
  const shown = remoteFolder === '' ? t('fm.roots') : remoteFolder;
  const [before, ...rest] = t('client.remoteBrowse').split('{path}');
  if (rest.length === 0) return escapeText(before);
  return escapeText(before) + `<span class="path">${escapeText(shown)}</span>` + escapeText(rest.join(shown));
}

function transferActions(transfer, t) {
  const id = escapeAttr(transfer.transferId);
  const button = (action, kind, key) =>
    `<button type="button" class="btn btn-small ${kind}" data-action="${action}" data-transfer-id="${id}">${escapeText(t(key))}</button>`;
  if (transfer.status === 'offered') {
    return button('accept', 'btn-primary', 'files.accept') + button('reject', 'btn-danger', 'files.reject');
  }
  if (transfer.status === 'pending' || transfer.status === 'transferring') {
    return button('cancel', 'btn-danger', 'files.cancel');
  }
  return '';
}

export function transferRowsHtml(transfers, dictionary) {
  const t = (key) => translate(dictionary, key);
  if (!transfers || transfers.length === 0) return `<p class="muted empty">${escapeText(t('files.empty'))}</p>`;
  return transfers
    .map((transfer) => {
      const percent = progressPercent(Number(transfer.bytesDone) || 0, Number(transfer.size) || 0);
      const origin = transfer.byRemote
        ? `<div class="transfer-origin">${escapeText(t(transfer.direction === 'send' ? 'files.remoteDownloaded' : 'files.remoteUploaded'))}</div>`
        : '';
      const numbers =
        `${formatBytes(transfer.bytesDone)} / ${formatBytes(transfer.size)} · ` +
        `${formatBytes(transfer.speedBps)}/s · ${t('files.eta')} ${formatEta(transfer.etaSecs)}`;
      const path = transfer.path ? `<div class="transfer-path">${escapeText(transfer.path)}</div>` : '';
      const error = transfer.error ? `<div class="transfer-error">${escapeText(transfer.error)}</div>` : '';
      const actions = transferActions(transfer, t);
      return (
        `<div class="transfer" data-transfer-id="${escapeAttr(transfer.transferId)}">` +
        `<div class="transfer-head"><span class="transfer-name">${escapeText(transfer.name || '—')}</span>` +
        `<span class="transfer-status">${escapeText(statusWord(TRANSFER_STATUS_KEYS, dictionary, transfer.status))}</span></div>` +
        origin +
        `<div class="transfer-numbers">${escapeText(numbers)}</div>` +
        `<div class="progress"><div class="progress-fill" style="width:${percent}%"></div></div>` +
        path + error +
        (actions ? `<div class="transfer-actions">${actions}</div>` : '') +
        '</div>'
      );
    })
    .join('');
}

function filesCardHtml(view, t) {
  return (
    '<section class="card" id="secFiles">' +
    `<p class="remote-browse" id="remoteBrowse">${remoteBrowseHtml(view.remoteFolder, view.dictionary)}</p>` +
    '<div class="file-panel" id="filePanel">' +
    `<h2>${escapeText(t('files.title'))}</h2>` +
    `<p class="muted">${escapeText(t('files.hint'))}</p>` +
    `<button type="button" class="btn btn-primary" id="sendFileBtn">${escapeText(t('files.send'))}</button>` +
    `<div class="file-list" id="fileList">${transferRowsHtml(view.transfers, view.dictionary)}</div>` +
    '</div></section>'
  );
}

function clipboardCardHtml(view, t) {
  const share = view.clipboard;
  let body = `<p class="muted">${escapeText(t('clip.empty'))}</p>`;
  if (share) {
    body =
      `<p class="clip-line">${escapeText(statusWord(CLIPBOARD_STATUS_KEYS, view.dictionary, share.status))} · ` +
      `${escapeText(String(share.chars ?? 0))} ${escapeText(t('clip.chars'))}</p>` +
      (share.preview ? `<pre class="clip-preview">${escapeText(share.preview)}</pre>` : '') +
      (share.error ? `<p class="error-line">${escapeText(share.error)}</p>` : '');
  }
  return (
    '<section class="card" id="secClipboard">' +
    `<h2>${escapeText(t('clip.title'))}</h2>` +
    `<p class="muted">${escapeText(t('clip.hint'))}</p>` +
    '<div class="button-row">' +
    `<button type="button" class="btn btn-primary" id="pushClipboardBtn">${escapeText(t('clip.send'))}</button>` +
    `<button type="button" class="btn" id="requestClipboardBtn">${escapeText(t('clip.request'))}</button>` +
    '</div>' + body + '</section>'
  );
}

function chatCardHtml(t) {
  return (
    '<section class="card" id="secChat">' +
    `<h2>${icon('chat')} ${escapeText(t('chat.title'))}</h2>` +
    `<p class="muted">${escapeText(t('chat.windowHint'))}</p>` +
    `<button type="button" class="btn btn-primary" id="openChatBtn">${escapeText(t('chat.openWindow'))}</button>` +
    '</section>'
  );
}

function permissionGridHtml(values, t) {
  const boxes = PERMISSION_BOXES.map(
    ([field, id, key]) =>
      `<label class="perm" for="${id}"><input type="checkbox" id="${id}" data-perm="${field}"` +
      `${values[field] ? ' checked' : ''}> <span>${escapeText(t(key))}</span></label>`,
  ).join('');
  return (
    '<div class="perm-grid" id="permGrid">' +
    `<p class="perm-title">${escapeText(t('client.permTitle'))}</p>` +
    `<div class="perm-boxes">${boxes}</div>` +
    `<p class="muted small">${escapeText(t('client.permHint'))}</p>` +
    '</div>'
  );
}

function requestCardHtml(view, t) {
  const status = view.status;
  const pending = status.pendingRequest;
  const accepted = status.status === 'accepted';
  let html = '<section class="card card-request" id="secRequest">';
  html += `<h2>${icon('bell')} ${escapeText(t('client.requestTitle'))}</h2>`;
  html += `<p>${escapeText(t('client.requestBody'))}</p>`;
  if (pending) html += `<p class="viewer-label">${escapeText(pending.viewerLabel)}</p>`;
  if (pending && pending.testOnly) html += `<p class="note">${escapeText(t('client.requestTestNote'))}</p>`;
  html += permissionGridHtml(view.grid, t);
  if (accepted) {
    const sessionId = typeof status.secureSessionId === 'string' ? status.secureSessionId.slice(0, 8) : '';
    html +=
      `<p class="note">${escapeText(t('client.requestAcceptedNote'))}</p>` +
      `<p>${escapeText(t('client.sessionLine'))}</p>` +
      `<p>${escapeText(t(status.channelEncrypted ? 'client.channelReady' : 'client.channelWait'))}</p>` +
      (status.screenSharing ? `<p>${escapeText(t('client.screenSharing'))}</p>` : '') +
      `<p class="session-id mono">${escapeText(sessionId)}</p>` +
      `<button type="button" class="btn" id="updatePermsBtn">${escapeText(t('client.permUpdate'))}</button>`;
  }
  return html + '</section>';
}

function codeCardHtml(view, t) {
  const status = view.status;
  const [badgeClass, badgeKey] = STATUS_BADGES[status.status] || ['badge-accent', 'client.statusWaiting'];
  const server = serverLine(view.directoryState);
  return (
    '<section class="card card-code" id="secCode">' +
    `<h2>${icon('link')} ${escapeText(t('client.codeLabel'))}</h2>` +
    `<div class="code-row">${icon('monitor', 26)}<span class="connection-code mono" id="connectionCode">${escapeText(status.displayId)}</span></div>` +
    `<p class="muted small">${escapeText(t('client.copyHint'))}</p>` +
    `<span class="badge ${badgeClass}" id="statusBadge"><span class="badge-dot"></span>${escapeText(t(badgeKey))}</span>` +
    (view.endedNote ? `<p class="ended-note" id="sessionEndedNote">${escapeText(t(view.endedNote))}</p>` : '') +
    `<p class="server-line"><span class="dot ${server.dot}" id="nvServerDot"></span>` +
    `<span id="directoryStatus">${escapeText(t(server.key))}</span></p>` +
    '</section>'
  );
}

function macCardHtml(t) {
  return (
    '<section class="card" id="secMac">' +
    `<h2>${escapeText(t('client.macPermissionsTitle'))}</h2>` +
    `<p>${escapeText(t('client.macScreenRecording'))}</p>` +
    `<p>${escapeText(t('client.macAccessibility'))}</p>` +
    `<p class="muted">${escapeText(t('client.macPermissionsWhy'))}</p>` +
    '</section>'
  );
}

function actionCardHtml(view, t) {
  const status = view.status;
  const disabled = (flag) => (flag === true ? '' : ' disabled');
  return (
    '<section class="card" id="secActions"><div class="button-row">' +
    `<button type="button" class="btn btn-primary" id="acceptBtn"${disabled(status.canAccept)}>${escapeText(t('client.accept'))}</button>` +
    `<button type="button" class="btn btn-danger" id="rejectBtn"${disabled(status.canReject)}>${escapeText(t('client.reject'))}</button>` +
    `<button type="button" class="btn" id="disconnectBtn"${disabled(status.canDisconnect)}>${escapeText(t('client.disconnect'))}</button>` +
    '</div>' +
    (view.info && view.info.debug === true
      ? `<button type="button" class="btn btn-small" id="injectBtn">${escapeText(t('client.injectTest'))}</button>`
      : '') +
    '<p class="error-line" id="clientError"></p></section>'
  );
}

function adminCardHtml(view, t) {
  const elevation = view.elevation;
  if (!elevation || elevation.supported !== true) return '';
  let html = `<section class="card" id="secAdmin"><h2>${icon('key')} ${escapeText(t('client.adminTitle'))}</h2>`;
  if (elevation.elevated) {
    html += `<p>${escapeText(t('client.adminOn'))}</p>`;
  } else {
    html +=
      `<p>${escapeText(t('client.adminOff'))}</p>` +
      `<button type="button" class="btn" id="restartAdminBtn">${icon('shield')} ${escapeText(t('client.adminRestart'))}</button>` +
      '<p class="error-line" id="adminError"></p>';
  }
  return html + '</section>';
}

function brandPanelHtml(view, t) {
  const shortName = (view.branding && view.branding.shortName) || '';
  const tile = (name, title, body) =>
    `<div class="tile" aria-hidden="true"><span class="tile-icon">${icon(name, 22)}</span>` +
    `<div><h3>${escapeText(t(title))}</h3><p>${escapeText(t(body))}</p></div></div>`;
  return (
    '<aside class="brand-panel">' +
    '<div class="brand-head">' +
    `<img class="brand-mark" src="${BRAND_MARK}" alt="">` +
    `<div class="brand-names"><div class="brand-name" lang="en">${escapeText(shortName)}</div>` +
    `<div class="brand-role">${escapeText(t('app.role.client'))}</div></div></div>` +
    '<div class="tiles">' +
    tile('check', 'nvc.consentTitle', 'nvc.consentBody') +
    tile('shield', 'nv.secureTitle', 'nv.secureBody') +
    tile('power', 'nvc.stopTitle', 'nvc.stopBody') +
    '</div></aside>'
  );
}

// view: {status, dictionary, locale, theme, info, branding, elevation,
//        directoryState, endedNote, remoteFolder, transfers, clipboard, grid}
export function clientViewHtml(view) {
  const t = (key) => translate(view.dictionary, key);
  const status = view.status;
  const accepted = status.status === 'accepted';
  const granted = grantedPermissions(status);
  let main =
    '<div class="top-bar">' +
    `<button type="button" class="btn btn-small" id="themeToggle">${escapeText(t(view.theme === 'dark' ? 'theme.light' : 'theme.dark'))}</button>` +
    `<button type="button" class="btn btn-small" id="langToggle">${view.locale === 'tr' ? 'EN' : 'TR'}</button>` +
    '</div>';
  main += codeCardHtml(view, t);
  if (view.info && view.info.os === 'macos') main += macCardHtml(t);
  if (showsRequest(status)) main += requestCardHtml(view, t);
  if (accepted && granted.files) main += filesCardHtml(view, t);
  if (accepted && granted.clipboard) main += clipboardCardHtml(view, t);
  if (accepted && granted.chat) main += chatCardHtml(t);
  main += actionCardHtml(view, t);
  main += adminCardHtml(view, t);
  main += `<footer class="footer">${escapeText(t('footer'))}</footer>`;
  return `<div class="client-grid"><main class="main-column" id="nvMain">${main}</main>${brandPanelHtml(view, t)}</div>`;
}

export function errorCardHtml(heading, text) {
  return `<section class="card card-error"><h2>${escapeText(heading)}</h2><p>${escapeText(text)}</p></section>`;
}

// Entry of the page: the chat window's address ends in "#chat"; every other
// address gets the title bar and the client view, started side by side.
import { startChatView } from './chat.js';
import { startClientView } from './client_view.js';
import { startTitleBar } from './titlebar.js';

export function chooseView(hash) {
  return hash === '#chat' ? 'chat' : 'client';
}

function startPage() {
  if (chooseView(window.location.hash) === 'chat') {
    startChatView(document).catch((error) => console.error(error));
    return;
  }
  try {
    startTitleBar(document);
  } catch (error) {
    console.error(error);
  }
  startClientView(document).catch((error) => console.error(error));
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', startPage, { once: true });
  } else {
    startPage();
  }
}

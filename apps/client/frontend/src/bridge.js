// The page's way to the back end: named commands, events and the window,
// through the interface the web-view framework injects as window.__TY__.

function frameworkApi() {
  return globalThis.__TY__;
}

export function invoke(command, args = {}) {
  const api = frameworkApi();
  if (!api) return Promise.reject('bridge unavailable');
  return api.call(command, args);
}

// Resolves with a function that ends the subscription.
export function listen(event, handler) {
  const api = frameworkApi();
  if (!api) return Promise.reject('bridge unavailable');
  return api.listen(event, handler);
}

export function currentWindow() {
  const api = frameworkApi();
  return api ? api.currentWindow : null;
}

export async function readStartData(call = invoke) {
  const [brandingReply, info, runtime] = await Promise.all([
    call('get_branding', {}),
    call('get_app_info', {}),
    call('get_runtime_status', {}),
  ]);
  return {
    branding: brandingReply ? brandingReply.branding : null,
    brandingSource: brandingReply ? brandingReply.source : '',
    info,
    runtime,
  };
}

export const LOCALE_MODULES = {
  tr: '/assets/tr-Dwf0I8fo.js',
  en: '/assets/en-BGYXEzu3.js',
};

// A loader that fetches each text module once and hands out its dictionary.
export function createLocaleLoader(importModule) {
  const loaded = new Map();
  return function load(locale) {
    const path = locale === 'en' ? LOCALE_MODULES.en : LOCALE_MODULES.tr;
    if (!loaded.has(path)) {
      const pending = importModule(path).then((module) => module.default);
      pending.catch(() => loaded.delete(path)); // a failed load may be tried again
      loaded.set(path, pending);
    }
    return loaded.get(path);
  };
}

export const loadLocale = createLocaleLoader((path) => import(path));

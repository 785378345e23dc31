/*
 * Records the page's console calls, uncaught errors and network requests in two arrays on window,
 * and supplies the expressions that empty them. A flag on window makes a second run in the same
 * page return at once, so nothing is wrapped twice. Each wrapper passes the call on to the
 * original method, and a rejected fetch is noted and then rethrown, so the page still sees its
 * error. Both arrays drop their oldest line at 500, so a late drain loses the earliest entries.
 */
#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::console {

// Capturing must never break the page: a value whose string form throws is written as a
// placeholder, and the console's own method always runs.
const std::string_view kConsoleHook = R"JS((() => {
  if (window.__tavloConsoleHooked) return;
  window.__tavloConsoleHooked = true;
  const log = window.__tavloLog = [];
  const net = window.__tavloNet = [];
  const push = (list, line) => {
    if (list.length >= 500) list.shift();
    list.push(line);
  };
  const text = (v) => {
    if (typeof v === 'string') return v;
    try {
      return JSON.stringify(v);
    } catch (e) {
      try { return String(v); } catch (e2) { return '[?]'; }
    }
  };
  const now = () => performance.now();
  for (const m of ['log', 'info', 'warn', 'error', 'debug']) {
    const orig = console[m];
    console[m] = function (...args) {
      push(log, '[' + m + '] ' + args.map(text).join(' '));
      if (typeof orig === 'function') return orig.apply(console, args);
    };
  }
  window.addEventListener('error', (ev) => {
    let line = '[pageerror] ' + (ev.message || 'Script error');
    if (ev.filename) line += ' @ ' + ev.filename + ':' + ev.lineno;
    push(log, line);
  });
  window.addEventListener('unhandledrejection', (ev) => push(log, '[unhandledrejection] ' + text(ev.reason)));
  if (typeof window.fetch === 'function') {
    const orig = window.fetch;
    window.fetch = function (input, init) {
      const url = typeof input === 'string' ? input : (input && input.url) || '';
      const method = String((init && init.method) || (input && input.method) || 'GET').toUpperCase();
      const t0 = now();
      return orig.apply(window, arguments).then((res) => {
        let line = method + ' ' + url + ' -> ' + res.status + ' (' + Math.round(now() - t0) + 'ms';
        if (res.headers && typeof res.headers.get === 'function') line += ', ' + (res.headers.get('content-type') || '');
        push(net, line + ')');
        return res;
      }, (err) => {
        push(net, method + ' ' + url + ' -> 失败: ' + (err && err.message ? err.message : text(err)));
        throw err;
      });
    };
  }
  if (typeof window.XMLHttpRequest === 'function') {
    const proto = XMLHttpRequest.prototype;
    const open = proto.open, send = proto.send;
    proto.open = function (method, url) {
      this.__tavloM = method;
      this.__tavloU = url;
      this.__tavloT = now();
      return open.apply(this, arguments);
    };
    proto.send = function () {
      const xhr = this;
      xhr.addEventListener('loadend', () => push(net, (xhr.__tavloM || 'GET') + ' ' + (xhr.__tavloU || '') +
          ' -> ' + xhr.status + ' (' + Math.round(now() - (xhr.__tavloT || now())) + 'ms)'));
      return send.apply(this, arguments);
    };
  }
})())JS";

// splice(0) empties the array in place and returns its lines, so each line is handed out once and
// the hook keeps pushing to the same array. null means the hook has not run in this page; an empty
// array means nothing new was logged.
const std::string_view kDrainConsole =
    "(Array.isArray(window.__tavloLog) ? window.__tavloLog.splice(0) : null)";
// Follows the same null and empty rules; a request appears only after it has finished or failed,
// because its line is pushed then.
const std::string_view kDrainNetwork =
    "(Array.isArray(window.__tavloNet) ? window.__tavloNet.splice(0) : null)";

}  // namespace tavlo::console

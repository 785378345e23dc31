#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::console {

// Frames are read through contentDocument: null for another origin, and an access error where a
// browser throws instead; either way the frame is noted and skipped, never a failure.
const std::string_view kOutlineScript = R"JS((() => {
  const frameDoc = (f) => { try { return f.contentDocument; } catch (e) { return null; } };
  if (!window.__tavloDeepQuery) {
    const search = (root, sel) => {
      const hit = root.querySelector(sel);
      if (hit) return hit;
      for (const el of root.querySelectorAll('*')) {
        if (!el.shadowRoot) continue;
        const found = search(el.shadowRoot, sel);
        if (found) return found;
      }
      for (const f of root.querySelectorAll('iframe')) {
        const d = frameDoc(f);
        if (!d) continue;
        const found = search(d, sel);
        if (found) return found;
      }
      return null;
    };
    window.__tavloDeepQuery = (sel) => search(document, sel);
  }
  const sweep = (root) => {
    for (const el of root.querySelectorAll('*')) {
      el.removeAttribute('data-tavlo-ref');
      if (el.shadowRoot) sweep(el.shadowRoot);
      if (el.localName === 'iframe') {
        const d = frameDoc(el);
        if (d) sweep(d);
      }
    }
  };
  sweep(document);
  const root = document.body || document.documentElement;
  if (!root) return '(空页面)';

  const MAX_LINES = 800, MAX_DEPTH = 18;
  const INTERACTIVE = new Set(['a', 'button', 'input', 'select', 'textarea', 'summary', 'label']);
  const LANDMARK = new Set(['main', 'nav', 'header', 'footer', 'aside', 'form', 'table', 'article', 'section']);
  const HEADING = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6']);
  const TEXT = new Set(['p', 'li', 'td', 'th', 'blockquote', 'pre', 'dd', 'dt', 'figcaption', 'code']);
  const ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'tab', 'menuitem', 'option', 'combobox',
    'textbox', 'searchbox', 'switch', 'slider', 'treeitem', 'tablist', 'dialog']);
  const SKIP = new Set(['script', 'style', 'noscript', 'template', 'svg']);
  const lines = [];
  let overflowed = false;
  let refs = 0;

  const squeeze = (s) => String(s).replace(/\s+/g, ' ').trim();
  const indent = (depth) => '  '.repeat(depth);
  const roleOf = (el, tag) => {
    const role = el.getAttribute('role');
    if (role) return role;
    if (tag === 'a' && el.hasAttribute('href')) return 'link';
    if (tag === 'button' || tag === 'summary') return 'button';
    if (tag === 'img') return 'image';
    if (tag === 'select') return 'combobox';
    if (tag === 'textarea') return 'textbox';
    if (tag === 'input') {
      const type = (el.getAttribute('type') || 'text').toLowerCase();
      if (type === 'checkbox' || type === 'radio') return type;
      if (['submit', 'button', 'file', 'reset'].includes(type)) return 'button';
      return 'textbox';
    }
    if (HEADING.has(tag)) return 'heading';
    return tag;
  };
  const nameOf = (el, tag) => {
    let name = '';
    for (const attr of ['aria-label', 'alt', 'placeholder', 'title']) {
      const v = el.getAttribute(attr);
      if (v && squeeze(v)) { name = v; break; }
    }
    if (!squeeze(name) && (tag === 'input' || tag === 'textarea')) name = el.value || '';
    if (!squeeze(name)) name = el.innerText || '';
    if (!squeeze(name)) name = el.getAttribute('value') || '';
    name = squeeze(name);
    return name.length > 100 ? name.slice(0, 100) + '…' : name;
  };
  const styleOf = (el) => (el.ownerDocument.defaultView || window).getComputedStyle(el);

  const walkChildren = (el, tag, depth) => {
    if (tag === 'iframe') {
      let d;
      try {
        d = el.contentDocument;
      } catch (e) {
        lines.push(indent(depth) + '- iframe "(跨域,不可注入)"');
        return;
      }
      if (d && d.body) {
        for (const c of d.body.children) walk(c, depth);
      } else {
        lines.push(indent(depth) + '- iframe "(跨域或未加载,不可注入)"');
      }
      return;
    }
    for (const c of el.children) walk(c, depth);
    if (el.shadowRoot) for (const c of el.shadowRoot.children) walk(c, depth);
  };
  const walk = (el, depth) => {
    if (overflowed || lines.length >= MAX_LINES) {
      overflowed = true;
      return;
    }
    const tag = el.localName;
    if (SKIP.has(tag) || el.getAttribute('aria-hidden') === 'true') return;
    const style = styleOf(el);
    if (style.display === 'none' || style.visibility === 'hidden') return;
    const role = el.getAttribute('role');
    const interactive = !el.hasAttribute('disabled') && (INTERACTIVE.has(tag) || el.hasAttribute('onclick') ||
      el.isContentEditable || (role !== null && ROLES.has(role)));
    if (!(interactive || LANDMARK.has(tag) || HEADING.has(tag) || tag === 'img' || TEXT.has(tag))) {
      walkChildren(el, tag, depth);
      return;
    }
    let line = indent(depth) + '- ' + roleOf(el, tag);
    const name = nameOf(el, tag);
    if (name) line += ' "' + name.replace(/"/g, "'") + '"';
    if (interactive) {
      const ref = 'e' + (++refs);
      el.setAttribute('data-tavlo-ref', ref);
      line += ' [ref=' + ref + ']';
    }
    lines.push(line);
    if (tag === 'select' || tag === 'input' || tag === 'textarea' || depth >= MAX_DEPTH) return;
    walkChildren(el, tag, depth + 1);
  };
  walk(root, 0);
  if (overflowed) lines.push('…(内容超出快照上限,可用 tavlo_browser_evaluate 精查)');
  return lines.join('\n');
})())JS";

}  // namespace tavlo::console

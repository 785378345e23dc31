/*
 * Builds the JavaScript expressions that act on page elements, each an immediately invoked
 * function returning an object with an ok field. An element argument is already a JavaScript
 * string literal, as JsRefOrSelector makes it, and is pasted in as it stands, while raw text goes
 * through base::JsonQuote first. Find writes the opening that looks the element up and kEnd closes
 * the function, so the statements between them can rely on el being present.
 */
#include <charconv>
#include <string>

#include "base/json.h"
#include "tavlo/plugins/console/js/page_scripts.h"

namespace tavlo::console {

namespace {

// The head of every element script: the selector as data, the search (the deep query once an
// outline installed it, else the top document) and the element, or the failure object.
std::string Find(std::string_view element, std::string_view missing) {
  // Leaves the arrow function open, so a caller must append kEnd. The missing argument is script
  // source evaluated after sel is set, which is why the failure objects can name sel.
  return "(() => {\n"
         "  const sel = " + std::string(element) + ";\n"
         "  const q = window.__tavloDeepQuery || ((s) => document.querySelector(s));\n"
         "  const el = q(sel);\n"
         "  if (!el) return " + std::string(missing) + ";\n";
}

const char kMissingRenew[] = "{ok: false, error: '元素不存在: ' + sel + '(页面已变化?请重新 tavlo_browser_snapshot)'}";
const char kEnd[] = "})()";

std::string Flag(bool b) { return b ? "true" : "false"; }

// Plain decimal, never an exponent: 600, -12.5.
std::string Decimal(double v) {
  // Room for the shortest fixed form of any finite double: the largest have 309 digits before the
  // point, the smallest about 324 after it.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace

std::string JsRefOrSelector(std::string_view ref, std::string_view selector) {
  // A ref wins when both are given: e5 becomes the quoted selector for data-tavlo-ref="e5", the
  // attribute the outline script sets. An empty result means neither was given.
  if (!ref.empty()) return base::JsonQuote("[data-tavlo-ref=\"" + std::string(ref) + "\"]");
  if (!selector.empty()) return base::JsonQuote(selector);
  return "";
}

std::string ClickExpr(std::string_view element, bool double_click) {
  // The script's click() fires only the click event and its default action, so mousedown and
  // mouseup are dispatched by hand before it, for pages that listen to those.
  return Find(element, kMissingRenew) +
         "  el.scrollIntoView({block: 'center'});\n"
         "  const o = {bubbles: true, cancelable: true};\n"
         "  el.dispatchEvent(new MouseEvent('mousedown', o));\n"
         "  el.dispatchEvent(new MouseEvent('mouseup', o));\n"
         "  el.click();\n"
         "  if (" + Flag(double_click) + ") el.dispatchEvent(new MouseEvent('dblclick', o));\n"
         "  return {ok: true, tag: el.tagName.toLowerCase(), name: String(el.innerText || el.value || '').slice(0, 60)};\n" +
         kEnd;
}

std::string TypeExpr(std::string_view element, std::string_view text, bool submit) {
  // The value is set through the prototype's setter because frameworks such as React shadow the
  // property on the element and would otherwise see no change when the input event arrives. The
  // text replaces the old value. For submit, requestSubmit runs validation and the submit event;
  // an element without a form gets Enter key events instead.
  return Find(element, "{ok: false, error: '元素不存在: ' + sel + '(可重新 tavlo_browser_snapshot)'}") +
         "  el.scrollIntoView({block: 'center'});\n"
         "  el.focus();\n"
         "  const text = " + base::JsonQuote(text) + ";\n"
         "  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;\n"
         "  const desc = Object.getOwnPropertyDescriptor(proto, 'value');\n"
         "  if (desc && desc.set) desc.set.call(el, text); else el.value = text;\n"
         "  el.dispatchEvent(new Event('input', {bubbles: true}));\n"
         "  el.dispatchEvent(new Event('change', {bubbles: true}));\n"
         "  if (" + Flag(submit) + ") {\n"
         "    if (el.form && typeof el.form.requestSubmit === 'function') {\n"
         "      el.form.requestSubmit();\n"
         "    } else {\n"
         "      for (const t of ['keydown', 'keypress', 'keyup']) {\n"
         "        el.dispatchEvent(new KeyboardEvent(t, {key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true}));\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "  return {ok: true};\n" +
         kEnd;
}

std::string HoverExpr(std::string_view element) {
  return Find(element, "{ok: false, error: '元素不存在: ' + sel}") +
         "  el.scrollIntoView({block: 'center'});\n"
         "  el.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));\n"
         "  el.dispatchEvent(new MouseEvent('mouseenter', {bubbles: false}));\n"
         "  el.dispatchEvent(new MouseEvent('mousemove', {bubbles: true}));\n"
         "  return {ok: true};\n" +
         kEnd;
}

std::string SelectExpr(std::string_view element, std::string_view values_json) {
  // Has its own opening because its failure object also carries matched and the element must be a
  // select. Each wanted string takes the first option whose value or trimmed label equals it. One
  // match is enough for ok: wanting ["a", "x"] with only "a" present returns matched ["a"].
  return "(() => {\n"
         "  const sel = " + std::string(element) + ";\n"
         "  const want = " + std::string(values_json) + ";\n"
         "  const q = window.__tavloDeepQuery || ((s) => document.querySelector(s));\n"
         "  const el = q(sel);\n"
         "  if (!el || el.tagName !== 'SELECT') return {ok: false, matched: [], error: '元素不存在或不是下拉框: ' + sel};\n"
         "  const matched = [];\n"
         "  for (const w of want) {\n"
         "    for (const o of el.options) {\n"
         "      if (o.value === w || o.text.trim() === w) {\n"
         "        o.selected = true;\n"
         "        matched.push(w);\n"
         "        break;\n"
         "      }\n"
         "    }\n"
         "  }\n"
         "  if (!matched.length) return {ok: false, matched: [], error: '没有匹配的选项: ' + " +
         base::JsonQuote(values_json) + "};\n"
         "  el.dispatchEvent(new Event('input', {bubbles: true}));\n"
         "  el.dispatchEvent(new Event('change', {bubbles: true}));\n"
         "  return {ok: true, matched};\n" +
         kEnd;
}

std::string ScrollExpr(std::string_view direction, std::string_view element, double amount) {
  // With an element, direction and amount are ignored and the element is brought into view.
  if (!element.empty()) {
    return Find(element, kMissingRenew) +
           "  el.scrollIntoView({block: 'center'});\n"
           "  return {ok: true};\n" +
           kEnd;
  }
  // Down is the default, also for an unknown direction; with amount 600, "up" gives dx 0 and dy
  // -600, "left" gives dx -600 and dy 0.
  double dx = 0, dy = amount;
  if (direction == "up") dy = -amount;
  if (direction == "left") dx = -amount, dy = 0;
  if (direction == "right") dx = amount, dy = 0;
  return "(() => {\n"
         "  window.scrollBy({left: " + Decimal(dx) + ", top: " + Decimal(dy) +
         ", behavior: 'instant' in window ? 'instant' : 'auto'});\n"
         "  let inner = 0;\n"
         "  for (const el of document.querySelectorAll('*')) {\n"
         "    const oy = getComputedStyle(el).overflowY;\n"
         "    if ((oy === 'auto' || oy === 'scroll') && el.scrollTop > inner) inner = el.scrollTop;\n"
         "  }\n"
         "  return {ok: true, win: window.scrollY, inner};\n" +
         kEnd;
}

std::string WaitExpr(std::string_view text, std::string_view url) {
  // Checks once and returns at once, so waiting means evaluating it repeatedly. An empty text or
  // url counts as met, and while the page has no body a text condition is not met.
  return "(() => {\n"
         "  const text = " + base::JsonQuote(text) + ", url = " + base::JsonQuote(url) + ";\n"
         "  const textOk = text === '' || (!!document.body && document.body.innerText.includes(text));\n"
         "  const urlOk = url === '' || location.href.includes(url);\n"
         "  return {ok: textOk && urlOk, url: location.href};\n" +
         std::string(kEnd);
}

}  // namespace tavlo::console

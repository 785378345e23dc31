// The programs the desktop runs inside pages of the browser panel, as JavaScript text.
//
// The console hook is installed by the panel view at document start, top frame only; it keeps the
// page's console output, page errors and fetch/XHR requests in two page lists (at most 500 lines
// each, oldest dropped first). Everything else here is one expression for Manager::Eval, whose
// wrapper awaits it and turns its value into the evaluation envelope; the scripts never build the
// envelope themselves and do not catch their own exceptions (a selector that does not parse comes
// back as the wrapper's "执行异常: …").
//
// Values from tool arguments (selectors, texts, key names, the wanted options) enter the scripts
// only as JSON literals, so in the page they are data, never code; numbers and flags enter as
// plain literals. Pure functions of their arguments: call from any thread.
//
// Page state the scripts share: __tavloConsoleHooked, __tavloLog, __tavloNet (the hook),
// __tavloDeepQuery (the outline script: a CSS selector -> the first match across open shadow roots
// and readable frames), and the data-tavlo-ref="eN" attributes of the last outline. A new page
// starts with none of them; before the first outline the element scripts search the top document
// alone with querySelector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::console {

// The console hook (a self-guarding statement; running it twice in a page changes nothing).
extern const std::string_view kConsoleHook;

// The outline: installs the deep query, numbers the page's interactive elements e1, e2, … (the
// earlier outline's references removed) and answers the text outline; "(空页面)" without body and
// root element, "" when nothing is visible, at most 800 element lines and then
// "…(内容超出快照上限,可用 tavlo_browser_evaluate 精查)".
extern const std::string_view kOutlineScript;

// The console list and the network list, each taken whole and emptied in one step (null when the
// page has no hook).
extern const std::string_view kDrainConsole;
extern const std::string_view kDrainNetwork;

// The element expression of a tool's ref or selector: the JSON literal of the selector
// [data-tavlo-ref="REF"] (ref inserted as it is) when ref is not empty, else of selector; "" when
// both are empty (the tool then refuses the call). The element scripts below take it as `element`.
std::string JsRefOrSelector(std::string_view ref, std::string_view selector);

// Element scripts. Each answers an object: {ok: true, …} or {ok: false, error: "元素不存在: " +
// selector + …} for a missing element (selector being the text `element` stands for).
//   click:  {ok, tag, name} (name: first 60 UTF-16 units of the rendered text, else the value)
//   type:   {ok}; submit asks the element's form to requestSubmit, else sends Enter key events
//   hover:  {ok}
//   select: {ok, matched}; values_json is a JSON list literal of the wanted values (null when the
//           tool got none: the script then throws); {ok: false, matched: [], error} when the
//           element is no SELECT ("元素不存在或不是下拉框: …") or nothing matched ("没有匹配的选项: " +
//           values_json)
//   scroll: ScrollExpr with an element: {ok} after scrolling it to the centre; with element ""
//           the window scrolls by amount pixels in direction ("up", "left", "right", anything
//           else as "down") and answers {ok, win, inner} (the window's and the largest inner
//           vertical scroll position). Defaults of the amount are the caller's.
std::string ClickExpr(std::string_view element, bool double_click);
std::string TypeExpr(std::string_view element, std::string_view text, bool submit);
std::string HoverExpr(std::string_view element);
std::string SelectExpr(std::string_view element, std::string_view values_json);
std::string ScrollExpr(std::string_view direction, std::string_view element, double amount);

// The wait script: {ok: the body's rendered text contains text (or text is empty) and the
// address contains url (or url is empty), url: location.href}.
std::string WaitExpr(std::string_view text, std::string_view url);

// The key text trimmed, lower-cased and split at every "+", empty pieces dropped.
std::vector<std::string> SplitCombo(std::string_view text);

// The key script of a key or combination ("Enter", "ctrl+a", "cmd+shift+t"): keydown, keypress
// and keyup on the focused element (else the body), answering {ok: true, target: its tag name}.
// Errors: "按键为空", "未知修饰键 \"X\"(可用 ctrl/alt/shift/cmd)", "未知按键 \"X\"(可用
// enter/esc/tab/arrowdown 等或单字符)".
base::Result<std::string> PressKeyExpr(std::string_view key);

}  // namespace tavlo::console

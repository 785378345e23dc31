// Page evaluations of the browser tools: the envelope {ok, value, error} that every Eval of the
// browser view answers, decoded. Called with the browser lock held.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "tavlo/plugins/console/server.h"

namespace tavlo::console {

// The value of a successful evaluation; Eval's own error unchanged; "求值结果解析失败: ..." for an
// envelope that does not parse; the envelope's error text when not ok.
base::Result<base::Json> BrowserEval(Server& s, const std::string& expression);
// BrowserEval, then JsonText of the value.
base::Result<std::string> EvalText(Server& s, const std::string& expression);
// null as "null", a text as it is, anything else as compact JSON with sorted keys.
std::string JsonText(const base::Json& value);
// The object an action script answers when its "ok" is true; else its "error" text or "动作未生效".
base::Result<base::Json> EvalActionResult(Server& s, const std::string& expression);

}  // namespace tavlo::console

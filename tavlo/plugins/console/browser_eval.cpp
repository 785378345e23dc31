/*
 * Decodes what the browser view answers to an evaluation. The envelope is opened in one place, and
 * the other readers build on its value, either turning it into text or checking the result an
 * action script reports about itself.
 */
#include "tavlo/plugins/console/browser_eval.h"

namespace tavlo::console {

base::Result<base::Json> BrowserEval(Server& s, const std::string& expression) {
  auto envelope = s.deps().browser->Eval(expression);
  if (!envelope) return base::Err(envelope.error());
  auto doc = base::ParseJson(*envelope);
  if (!doc || !doc->is_object()) {
    base::Error cause = doc ? base::Error("envelope is not an object") : doc.error();
    return base::Err(base::Wrap(cause, "求值结果解析失败"));
  }
  auto ok = doc->find("ok");
  // Success needs a boolean true: a missing "ok", or 1, counts as failure. A success without
  // "value" yields null.
  if (ok != doc->end() && ok->is_boolean() && ok->get<bool>()) {
    auto value = doc->find("value");
    return value == doc->end() ? base::Json() : *value;
  }
  auto error = doc->find("error");
  return base::Err(base::Error(error != doc->end() && error->is_string() ? error->get<std::string>() : ""));
}

std::string JsonText(const base::Json& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return value.get<std::string>();
  return base::WriteJson(value);
}

base::Result<std::string> EvalText(Server& s, const std::string& expression) {
  auto v = BrowserEval(s, expression);
  if (!v) return base::Err(v.error());
  return JsonText(*v);
}

// Two layers of "ok" are checked: the envelope's says the script ran, the value's own says the
// action took effect.
base::Result<base::Json> EvalActionResult(Server& s, const std::string& expression) {
  auto v = BrowserEval(s, expression);
  if (!v) return base::Err(v.error());
  if (!v->is_object()) return base::Errf("页面脚本返回了非对象结果");
  auto ok = v->find("ok");
  if (ok != v->end() && ok->is_boolean() && ok->get<bool>()) return *v;
  auto error = v->find("error");
  if (error != v->end() && error->is_string() && !error->get<std::string>().empty()) {
    return base::Err(base::Error(error->get<std::string>()));
  }
  return base::Errf("动作未生效");
}

}  // namespace tavlo::console

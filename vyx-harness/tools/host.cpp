/*
 * Turns questions into JSON and back, gives the fixed replies of a host that has no user, and
 * reads typed or sent answers as labels and texts. Question and option travel as a pair: a key
 * written by ToJson must be read by the matching FromJson, or it is lost on the way back. The
 * answer helpers keep no state, and a reply they cannot use gives an empty string or list, not an
 * error.
 */
#include "vyx-harness/tools/host.h"

#include <charconv>

#include "base/text.h"
#include "vyx-harness/tools/args.h"

namespace vyx::tools {

// The label is written even when empty, so a reader finds that key in every option.
base::OrderedJson ToJson(const Option& option) {
  base::OrderedJson j = base::OrderedJson::object();
  j["label"] = option.label;
  if (!option.description.empty()) j["description"] = option.description;
  return j;
}

base::OrderedJson ToJson(const Question& question) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = question.id;
  j["question"] = question.question;
  if (!question.header.empty()) j["header"] = question.header;
  if (!question.options.empty()) {
    base::OrderedJson options = base::OrderedJson::array();
    for (const auto& o : question.options) options.push_back(ToJson(o));
    j["options"] = std::move(options);
  }
  if (question.multi_select) j["multi_select"] = true;
  return j;
}

base::Status FromJson(const base::Json& json, Option* out) {
  // Null passes on to the field reads; a list, text or number stops here, with its kind named in
  // the message.
  if (!json.is_null() && !json.is_object()) {
    return base::Errf("cannot decode {} into an option object", JsonKindName(json));
  }
  VYX_RETURN_IF_ERROR(ReadField(json, "label", &out->label));
  VYX_RETURN_IF_ERROR(ReadField(json, "description", &out->description));
  return base::Ok();
}

base::Status FromJson(const base::Json& json, Question* out) {
  if (!json.is_null() && !json.is_object()) {
    return base::Errf("cannot decode {} into a question object", JsonKindName(json));
  }
  // The fields are filled in place, so after an error out may hold part of the question.
  VYX_RETURN_IF_ERROR(ReadField(json, "id", &out->id));
  VYX_RETURN_IF_ERROR(ReadField(json, "question", &out->question));
  VYX_RETURN_IF_ERROR(ReadField(json, "header", &out->header));
  VYX_RETURN_IF_ERROR(ReadRecords(json, "options", &out->options));
  VYX_RETURN_IF_ERROR(ReadField(json, "multi_select", &out->multi_select));
  return base::Ok();
}

bool Defers(Host* host) {
  // The cast gives null both for a null host and for one of another type, so neither needs a check
  // of its own.
  auto* deferred = dynamic_cast<DeferredHost*>(host);
  return deferred != nullptr && deferred->DeferInteractions();
}

EscalationDecision NoopHost::ApproveEscalation(const base::Context&, std::string_view, std::string_view,
                                               std::string_view, std::string_view) {
  return EscalationDecision{.approved = auto_approve_, .grant_dir = ""};
}

ApproveDecision NoopHost::ApprovePlan(const base::Context&, std::string_view) {
  if (auto_approve_) return ApproveDecision{.approved = true, .feedback = ""};
  return ApproveDecision{.approved = false, .feedback = std::string(kPlanRefusal)};
}

ApproveDecision NoopHost::ApproveTool(const base::Context&, std::string_view, std::string_view) {
  if (auto_approve_) return ApproveDecision{.approved = true, .feedback = ""};
  return ApproveDecision{.approved = false, .feedback = std::string(kToolRefusal)};
}

base::Result<Answers> NoopHost::AskUser(const base::Context&, const std::vector<Question>&) {
  return base::Err(base::Error(std::string(kNoUser)));
}

void NoopHost::NotifyEvent(std::string_view kind, std::string_view text) {
  // Calling an empty std::function would throw, hence the test. The callback runs on the notifying
  // thread without a lock.
  if (on_event_) on_event_(kind, text);
}

std::string OptionByIndex(const std::vector<Option>& options, std::string_view answer) {
  std::string trimmed = base::TrimSpace(answer);
  std::string_view digits = trimmed;
  // An optional sign: "+2" names the second option, any negative number names none.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a minus sign but no plus, which is why only the plus is stripped above.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing must use up the whole text: "2a" yields 2 but stops at the "a". Empty and overflowing
  // input set ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return "";
  if (n < 1 || n > int64_t(options.size())) return "";
  return options[size_t(n - 1)].label;
}

std::vector<std::string> SplitOptionParts(std::string_view answer) {
  static const std::vector<std::string_view> kSeps = {" ", ",", ";", "、", "，", "；", "\n"};
  std::vector<std::string> parts;
  std::string cur;
  size_t i = 0;
  while (i < answer.size()) {
    bool matched = false;
    for (std::string_view sep : kSeps) {
      // The full-width separators take several bytes in UTF-8, so whole substrings are compared
      // and i moves on by the separator's length.
      if (answer.substr(i, sep.size()) == sep) {
        // In "a ,b" the space stores "a"; the comma then finds cur empty and stores nothing.
        if (!cur.empty()) parts.push_back(std::move(cur));
        cur.clear();
        i += sep.size();
        matched = true;
        break;
      }
    }
    if (!matched) cur.push_back(answer[i++]);
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

std::string AnswerText(const Answers& answers, const std::string& id) {
  auto it = answers.find(id);
  if (it == answers.end()) return "";
  const base::Json& v = it->second;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    // A list of texts; a list whose first element is not a text is "any other kind".
    if (v.empty()) return "";
    // One element of another kind spoils the whole list: ["x", 3] gives "", not "x".
    for (const auto& e : v) {
      if (!e.is_string()) return "";
    }
    return v.front().get<std::string>();
  }
  return "";
}

base::Result<std::string> MarshalAnswers(const Answers& answers) {
  base::Json obj = base::Json::object();
  for (const auto& [id, value] : answers) obj[id] = value;
  return base::WriteJson(obj);
}

}  // namespace vyx::tools

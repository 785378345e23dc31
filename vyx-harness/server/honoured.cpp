/*
 * Screens a create request before its turn. RefuseUnhonoured goes through the fields in a fixed
 * order and returns at the first one it must refuse, leaving CheckToolChoice and CheckText to
 * judge the two that arrive as raw JSON text. ConversationOf parses a third raw field on its own
 * and shares no state with the screening.
 */
#include "vyx-harness/server/honoured.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/server/api.h"

namespace vyx::server {
namespace {

// The code is the same for every refusal; param tells the caller which field to change, dotted for
// a member, as in "text.format".
base::Status Refuse(std::string message, std::string param) {
  return base::Err(MakeApiError("invalid_request", std::move(message), std::move(param)));
}

// The text of a member of a JSON object, "" when absent or not a text.
std::string TextOf(const base::Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Lets through an absent choice, "auto", "none", and allowed_tools whose mode is "auto" or left
// out. So {"type": "allowed_tools", "tools": [...]} passes, while "required" is refused with its
// name quoted in the message.
base::Status CheckToolChoice(std::string_view raw) {
  std::string trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return base::Ok();
  // The field is JSON text, so a string choice still has its quotes here: "auto" with them parses,
  // the bare word auto is a parse error.
  auto choice = base::ParseJson(trimmed);
  if (!choice) return Refuse("tool_choice: " + choice.error().Message(), "tool_choice");
  // Handed to fmt::format as an argument, not as part of the format string, so its braces are
  // written once. The message in CheckText is itself a format string and must double them.
  constexpr char kHow[] = " is not supported by this server: the model is never made to call a tool; use \"auto\", "
                          "\"none\" or {\"type\": \"allowed_tools\", \"mode\": \"auto\", \"tools\": [...]}";
  if (choice->is_string()) {
    std::string mode = choice->get<std::string>();
    if (mode == "auto" || mode == "none") return base::Ok();
    return Refuse(fmt::format("tool_choice {}{}", base::Quote(mode), kHow), "tool_choice");
  }
  // TextOf gives "" for anything but an object, so null, a number or an array ends in the last
  // refusal, as type "".
  std::string type = TextOf(*choice, "type");
  if (type == "allowed_tools") {
    std::string mode = TextOf(*choice, "mode");
    if (mode.empty() || mode == "auto") return base::Ok();
    return Refuse(fmt::format("tool_choice allowed_tools with mode {}{}", base::Quote(mode), kHow), "tool_choice");
  }
  return Refuse(fmt::format("tool_choice of type {}{}", base::Quote(type), kHow), "tool_choice");
}

base::Status CheckText(std::string_view raw) {
  std::string trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return base::Ok();
  auto text = base::ParseJson(trimmed);
  if (!text) return Refuse("text: " + text.error().Message(), "text");
  // Must come before the lookups below, which make sense only on an object.
  if (!text->is_object()) return Refuse("text must be an object", "text");
  // A null format counts as left out. Any other value needs type "text": a bare string such as
  // "markdown" has no type member and is refused as type "".
  if (auto format = text->find("format"); format != text->end() && !format->is_null()) {
    std::string type = TextOf(*format, "type");
    if (type != "text") {
      return Refuse(fmt::format("text.format of type {} is not supported by this server: answers are plain text; "
                                "leave text.format out or set it to {{\"type\": \"text\"}}",
                                base::Quote(type)),
                    "text.format");
    }
  }
  if (std::string verbosity = TextOf(*text, "verbosity"); !verbosity.empty()) {
    return Refuse(fmt::format("text.verbosity {} is not supported by this server: leave it out", base::Quote(verbosity)),
                  "text.verbosity");
  }
  return base::Ok();
}

}  // namespace

// Only the first refusal is reported: a request with both a forced tool_choice and a temperature
// hears of tool_choice alone, and of temperature once that is mended. Moving a check changes which
// error such a request gets.
base::Status RefuseUnhonoured(const CreateRequest& request) {
  if (request.tools) {
    for (size_t i = 0; i < request.tools->size(); ++i) {
      const std::string& type = (*request.tools)[i].type;
      if (type == "function") continue;
      // The index counts from 0: a function tool followed by one of another type is reported as
      // tools[1].
      return Refuse(fmt::format("tools[{}]: tools of type {} are not supported by this server: only \"function\" "
                                "tools, which the caller runs; the agent's own tools and tool servers are "
                                "configured on the server (/v1/agent/plugins)",
                                i, base::Quote(type)),
                    "tools");
    }
  }
  VYX_RETURN_IF_ERROR(CheckToolChoice(request.tool_choice));
  if (request.parallel_tool_calls == false) {
    return Refuse("parallel_tool_calls false is not supported by this server: a reply of the model may call several "
                  "tools; leave it out",
                  "parallel_tool_calls");
  }
  constexpr char kSampling[] = " is not supported by this server: the model samples with its provider's settings; "
                               "leave it out";
  // The std::string is needed: two character arrays cannot be joined with +.
  if (request.temperature) return Refuse(std::string("temperature") + kSampling, "temperature");
  if (request.top_p) return Refuse(std::string("top_p") + kSampling, "top_p");
  if (request.max_output_tokens) {
    return Refuse("max_output_tokens is not supported by this server: an answer is as long as the model makes it "
                  "(max_tool_calls limits a turn's tool steps); leave it out",
                  "max_output_tokens");
  }
  VYX_RETURN_IF_ERROR(CheckText(request.text));
  // Only the pair is refused; store false passes for a turn that is not in the background.
  if (request.background && request.store == false) {
    return Refuse("store false cannot be combined with background: a background result is only read through GET "
                  "/v1/responses/{id}, which needs it stored",
                  "store");
  }
  return base::Ok();
}

// Both "c1" and {"id": "c1"} give c1.
base::Result<std::string> ConversationOf(const CreateRequest& request) {
  std::string trimmed = base::TrimSpace(request.conversation);
  if (trimmed.empty()) return std::string();
  auto value = base::ParseJson(trimmed);
  // A parse error is not returned as such: malformed text, a number, null and an object without a
  // text id all fall through to the one message at the end.
  if (value && value->is_string()) return value->get<std::string>();
  if (value && value->is_object()) {
    auto id = value->find("id");
    if (id != value->end() && id->is_string()) return id->get<std::string>();
  }
  return base::Err(MakeApiError("invalid_request", "conversation must be a conversation id or {\"id\": ...}",
                                "conversation"));
}

}  // namespace vyx::server

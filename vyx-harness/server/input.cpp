/*
 * Sorts the raw `input` of a create request into user text, images, answers to paused calls and
 * history messages. ParseInput tells a string from a list, decodes every item, then walks the
 * items in order; message contents and call outputs go through ParseContentParts, which passes
 * image parts to ImageDataURL. The walk remembers the ids of function calls so that an output for
 * one of them is refused. The first error ends the parse, and no partial result is returned.
 */
#include "vyx-harness/server/input.h"

#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/ors/records.h"
#include "vyx-harness/term/clip.h"

namespace vyx::server {
namespace {

// Decides just the form of the value: an unterminated string also answers true and is refused
// later by DecodeString.
bool StartsWithQuote(std::string_view raw) {
  std::string trimmed = base::TrimSpace(raw);
  return !trimmed.empty() && trimmed[0] == '"';
}

// A JSON string value, decoded straight into its text: an input text may be tens of megabytes.
base::Result<std::string> DecodeString(std::string_view raw) {
  // When this direct decoder gives nothing, the full parser takes over and supplies the error: its
  // own for malformed text, or the kind of value found, such as a number.
  if (std::optional<std::string> text = base::ParseJsonString(raw)) return std::move(*text);
  VYX_ASSIGN_OR_RETURN(base::Json v, base::ParseJson(raw));
  if (!v.is_string()) return base::Errf("cannot unmarshal {} into string", base::JsonKind(v));
  // Moved out of the local value, since a copy would double the memory of a very large text.
  return std::move(v.get_ref<std::string&>());
}

// Returns a view into the caller's text, so nothing is copied and the result must not outlive it.
std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// For "data:image/png;base64,aGk=" the result is "image/png" and "aGk=". The ";base64" mark is not
// required: the data is checked as base64 with or without it, and "data:," gives an empty type and
// empty data.
base::Result<tools::Image> ImageDataURL(std::string_view url) {
  if (!base::HasPrefix(url, "data:")) {
    return base::Errf("input_image only supports data URLs (got {})", base::Quote(term::ClipRunes(url, 64)));
  }
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return base::Errf("malformed data URL");
  // 5 is the length of "data:". The prefix holds no comma, so comma is at least 5 and the
  // subtraction cannot wrap.
  std::string_view media = url.substr(5, comma - 5);
  // ";base64" has 7 characters, so a type part made of nothing else becomes empty.
  if (media.size() > 6 && base::HasSuffix(media, ";base64")) media.remove_suffix(7);
  std::string_view data = url.substr(comma + 1);
  // Padding is required, which the shared decoder does not insist on.
  size_t significant = 0;
  // Line breaks may wrap base64 and do not count toward its groups of four: "aGk" has 3 characters
  // and fails, "aGk=" has 4 and passes.
  for (char c : data) significant += (c != '\r' && c != '\n');
  if (significant % 4 != 0) return base::Errf("decode image: illegal base64 data at input byte {}", data.size());
  // Decoded for the check alone; the encoded text is what gets returned, with its line breaks.
  auto decoded = base::Base64Decode(data);
  if (!decoded) return base::Errf("decode image: {}", decoded.error().Message());
  return tools::Image{std::string(media), std::string(data)};
}

// An unread part type is not an error here. ParseInput refuses it in a user message and ignores it
// in an assistant message or a call's output.
base::Result<ParsedContent> ParseContentParts(std::string_view raw) {
  ParsedContent out;
  if (base::TrimSpace(raw).empty()) return out;
  if (StartsWithQuote(raw)) {
    VYX_ASSIGN_OR_RETURN(out.text, DecodeString(raw));
    return out;
  }
  VYX_ASSIGN_OR_RETURN(auto elements, base::RawJsonElements(raw, "list of content parts"));
  for (std::string_view element : elements) {
    ors::ContentPart part;
    VYX_RETURN_IF_ERROR(ors::FromJson(element, &part));
    if (part.type == "text" || part.type == "input_text" || part.type == "output_text") {
      out.text += part.text;
    } else if (part.type == "input_image") {
      VYX_ASSIGN_OR_RETURN(tools::Image image, ImageDataURL(part.image_url));
      out.images.push_back(std::move(image));
    } else if (out.skipped.empty()) {
      out.skipped = part.type;
    }
  }
  return out;
}

base::Result<ParsedInput> ParseInput(const CreateRequest& request) {
  // Raw JSON: only JSON's own white space can surround it.
  std::string_view raw = TrimJsonSpace(request.input);
  // The JSON string "" is two quotes, not blank, so it passes and gives an empty user text.
  if (raw.empty() || raw == "null") return base::Errf("input is required");
  ParsedInput out;
  if (raw[0] == '"') {
    auto text = DecodeString(raw);
    if (!text) return base::Errf("input: {}", text.error().Message());
    out.text = std::move(*text);
    return out;
  }
  auto elements = base::RawJsonElements(raw, "list of input items");
  if (!elements) return base::Errf("input: {}", elements.error().Message());
  // Every item is decoded before the first is interpreted, so a malformed last item is reported
  // ahead of, say, a bad image URL in the first.
  std::vector<ors::InputItem> items;
  for (std::string_view element : *elements) {
    ors::InputItem item;
    if (auto st = ors::FromJson(element, &item); !st) return base::Errf("input: {}", st.error().Message());
    items.push_back(std::move(item));
  }
  std::vector<std::string> texts;
  std::set<std::string> calls;  // call ids of the input's own function_call items
  for (ors::InputItem& it : items) {
    // Standard clients send a message in its short form, a role and a content without a type.
    if (it.type.empty() && !it.role.empty() && !it.content.empty()) it.type = "message";
    // A message of another role, such as system, matches no branch and is dropped without an
    // error, as is an item of an unknown type.
    if (it.type == "message" && (it.role == "user" || it.role == "assistant")) {
      VYX_ASSIGN_OR_RETURN(ParsedContent content, ParseContentParts(it.content));
      if (it.role == "assistant") {
        llm::Message m;
        m.role = "assistant";
        // Images and skipped parts of an assistant message are not kept, but an invalid image URL
        // in it has already failed the input.
        m.content = std::move(content.text);
        out.history.push_back(std::move(m));
        continue;
      }
      if (!content.skipped.empty()) {
        return base::Errf("input: content part type {} is not supported (a user message takes input_text and "
                          "input_image)",
                          base::Quote(content.skipped));
      }
      // Empty texts are left out so that the join adds no stray line break.
      if (!content.text.empty()) texts.push_back(std::move(content.text));
      for (auto& image : content.images) out.images.push_back(std::move(image));
    } else if (it.type == "reasoning") {
      llm::Message m;
      m.role = "assistant";
      for (const auto& part : it.summary) m.reasoning += part.text;
      out.history.push_back(std::move(m));
    } else if (it.type == "function_call") {
      llm::Message m;
      m.role = "assistant";
      // Recorded as the walk goes, so an output is compared with the calls that precede it in the
      // list.
      calls.insert(it.call_id);
      m.tool_calls.push_back(llm::ToolCall{it.call_id, "function", llm::FunctionCall{it.name, it.arguments}});
      out.history.push_back(std::move(m));
    } else if (it.type == "vyx:input_result" || it.type == "function_call_output") {
      // A client that keeps its own history sends a call with its answer: that is the record of a
      // turn gone by, which this server keeps itself, not the answer to a paused call.
      if (calls.count(it.call_id) != 0) {
        return base::Errf("input: the {} item of call_id {} answers a function_call sent in the same input: this "
                          "server keeps a conversation's history itself, so a call and its output are not sent "
                          "again; continue the conversation with previous_response_id (or conversation) and send only "
                          "the new items, or replace its history with vyx:history",
                          it.type, base::Quote(it.call_id));
      }
      agent::ResumeInput r;
      r.call_id = it.call_id;
      if (!base::TrimSpace(it.output).empty()) {
        VYX_ASSIGN_OR_RETURN(ParsedContent content, ParseContentParts(it.output));
        r.output = std::move(content.text);  // images of an output are dropped
      }
      // A function_call_output carries its output alone; answers, approval, feedback or dismiss
      // sent with it are ignored.
      if (it.type == "vyx:input_result") {
        r.answers = std::move(it.answers);
        r.approved = it.approved;
        r.feedback = it.feedback;
        r.dismiss = it.dismiss;
      }
      out.resume.push_back(std::move(r));
    }
  }
  // Messages are separated by a line break, parts of one message are not: "a" followed by a
  // message of parts "b" and "c" gives "a\nbc".
  out.text = base::Join(texts, "\n");
  return out;
}

}  // namespace vyx::server

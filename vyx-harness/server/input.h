// Reading the "input" of a create request: user texts and images, answers to the calls of a
// paused turn, and messages appended to the history. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vyx-harness/agent/pause.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/server/wire.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::server {

struct ParsedInput {
  std::string text;                          // the user texts joined with "\n"
  std::vector<tools::Image> images;
  std::vector<agent::ResumeInput> resume;    // answers to paused calls
  std::vector<llm::Message> history;         // assistant messages, reasoning and calls to append
};

// The input as a JSON string (the user text) or a list of input items; an item with a role and a
// content but no type is a message. Errors: "input is
// required" (absent, blank or null), "input: " and the decoder's message, the error of a
// message's content unchanged, or a user message's part of a type that is not read (a file, a
// sound): "input: content part type %q is not supported (...)", rather than a turn without it.
base::Result<ParsedInput> ParseInput(const CreateRequest& request);

struct ParsedContent {
  std::string text;  // the texts of the parts joined without separator
  std::vector<tools::Image> images;
  std::string skipped;  // the type of the first part skipped, if any
};

// A content value: empty, a JSON string, or a list of content parts ("text", "input_text" and
// "output_text" give text, "input_image" an image through ImageDataURL, others are skipped).
base::Result<ParsedContent> ParseContentParts(std::string_view raw);

// A data URL's media type (";base64" cut off when the type part is longer than 6 bytes) and its
// data, which must be standard base64 with padding and is returned still encoded. Errors:
// "malformed data URL", "decode image: ...", and for any other URL "input_image only supports data
// URLs (got %q)" with the URL cut to 64 characters and "…".
base::Result<tools::Image> ImageDataURL(std::string_view url);

}  // namespace vyx::server

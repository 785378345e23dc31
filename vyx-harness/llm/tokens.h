// Rough token estimates, used where a provider reports no usage and for the compaction threshold,
// and the one-line clipping of tool arguments. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyx-harness/llm/message.h"

namespace vyx::llm {

// Han, Hiragana and Katakana characters count one token, the space character U+0020 nothing, every
// other character (an invalid byte included) a quarter; the sum is rounded down once at the end.
int64_t EstimateTokens(std::string_view text);
// Sum over the messages of the estimates of the content and of each tool call's name and argument
// text (each rounded on its own). Roles, parts, reasoning, ids and names are not counted.
int64_t EstimateMessagesTokens(const std::vector<Message>& messages);
// The same for one message.
int64_t EstimateMessageTokens(const Message& message);

// The argument text as a person reads it: each \u escape that stands for a visible character is
// written as that character (providers that escape every non-ASCII character would otherwise show
// "\u5199\u6587"). Escapes of controls, format and separator characters, quotes, backslashes and
// lone surrogates stay as written, so they remain visible text and the JSON keeps its shape.
std::string DecodeVisibleEscapes(std::string_view text);

// DecodeVisibleEscapes of the text, trimmed of white space; when it has more than n characters,
// its first n characters followed by "...". n is never negative.
std::string CompactArgs(std::string_view text, int n);

// True for characters of the Han, Hiragana and Katakana scripts.
bool IsCjkScriptRune(char32_t r);

}  // namespace vyx::llm

// The session file: version, system text, prompt cache key and the history's message records,
// JSON indented by one space without a final line feed. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "vyx-harness/llm/message.h"

namespace vyx::store {

// A restored session. The system text is not among the messages; the caller restores it.
struct LoadedSession {
  std::vector<llm::Message> messages;
  std::string system;
  std::string cache_key;
  uint64_t sequence = 0;  // the file's "sequence"; 0 for files without one
  std::string path;  // the file it was read from (LoadSessionFull); "" when there was none
  base::FileVersion version;  // of the file as it was read, when there was one
};

// The file's bytes for a history: "version" 1, "sequence" (when not 0: the file's place among the
// sessions of its folder, see store.h), "system" (the content of the last message with role
// "system", when not empty), "cache_key" (when not empty) and "messages" (every non-system message
// as {"role", "content", "content_parts", "reasoning", "tool_calls", "tool_call_id", "name"},
// empty ones left out but "role"; finish reasons are not stored).
std::string EncodeSession(const std::vector<llm::Message>& messages, std::string_view cache_key,
                          uint64_t sequence = 0);

// How many bytes at the start of a session file hold its "sequence", when it has one.
inline constexpr size_t kSequenceHeadBytes = 64;
// The "sequence" of a session file whose first bytes are head, as EncodeSession writes it (the
// member after "version"); 0 when it has none there.
uint64_t SequenceInHead(std::string_view head);

// The SHA-256 (hex) of the records of the first `count` non-system messages (all when count is
// larger) as EncodeSession writes them: equal for a history and for what its file reads back, and
// for a history and every longer one that begins with it, whatever the system text and key.
std::string MessagesDigest(const std::vector<llm::Message>& messages, size_t count = size_t(-1));

// How a file of EncodeSession with at least one message record ends.
inline constexpr std::string_view kSessionFileEnd = "\n ]\n}";
// What takes the place of kSessionFileEnd in such a file when messages are added to its history:
// their records, then the end again, so that the file reads as EncodeSession of the longer
// history. None of them may be a system message (its text heads the file: that history is
// written whole).
std::string EncodeAddedRecords(std::span<const llm::Message> added);

// Reads a session file's text. Wrong JSON is an error "解析会话 PATH: cause" (path names the file
// in the message only). A file without messages reads as nothing at all, even when it holds a
// system text or a cache key.
base::Result<LoadedSession> DecodeSession(std::string_view text, std::string_view path);

}  // namespace vyx::store

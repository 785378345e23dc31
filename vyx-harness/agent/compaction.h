// Compaction: the history of an agent replaced by its system message and one user message that
// carries a model-written summary of the conversation. The transcript and summary functions are
// also used on their own (the responses server's compaction route). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/llm/message.h"

namespace vyx::agent {

inline constexpr int64_t kDefaultCompactThreshold = 100000;
// The marker of the user message that carries a compaction summary.
inline constexpr std::string_view kSummaryMarker = "[conversation summary] ";
// The system message of the summary call.
extern const std::string_view kSummarizeInstruction;

// One "ROLE: CONTENT\n" piece per non-system message (an empty content reads "<ROLE parts=N>"),
// and the number of pieces.
std::pair<std::string, int> BuildTranscript(const std::vector<llm::Message>& messages);

// One non-streaming call without tools that summarises the transcript. Fails with "compact: %w"
// around the call's error, or "compact: empty summary".
base::Result<std::string> SummarizeTranscript(const base::Context& ctx, llm::Client& client,
                                              const std::string& transcript);

// Trims, unwraps <summary>...</summary> and removes one leading "Summary:"-like prefix.
std::string NormalizeSummary(std::string_view text);

// The staged delegation notice (stage 1, or the later one) for count inline gathering calls.
std::string DelegateStageNotice(int stage, int count);

}  // namespace vyx::agent

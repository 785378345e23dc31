/*
 * Turns the model's JSON arguments into a checked list of questions, puts them to the host and
 * returns the answers as text. Arguments are checked before a host is looked up, so malformed ones
 * fail even in a session without a user. Both registrations use the same tool name: one installs
 * the asking handler, the other a handler that refuses without reading its arguments.
 */
#include "vyx-harness/tools/question_tool.h"

#include "base/text.h"

namespace vyx::tools {
namespace {

struct AskArgs {
  std::vector<Question> questions;
};

base::Status FromJson(const base::Json& json, AskArgs* out) { return ReadRecords(json, "questions", &out->questions); }

}  // namespace

base::Result<std::vector<Question>> PrepareQuestions(std::string_view arguments) {
  AskArgs args;
  VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
  if (args.questions.empty()) return base::Errf("questions array is required");
  // Surplus questions are dropped before the checks below, so with six questions a blank id in the
  // fifth does not fail the call.
  if (args.questions.size() > kMaxQuestions) args.questions.resize(kMaxQuestions);
  for (size_t i = 0; i < args.questions.size(); ++i) {
    Question& q = args.questions[i];
    if (base::TrimSpace(q.id).empty() || base::TrimSpace(q.question).empty()) {
      return base::Errf("question {}: id and question are both required", i);
    }
    if (q.options.size() > kMaxOptions) q.options.resize(kMaxOptions);
  }
  return std::move(args.questions);
}

Handler AskUserHandler(HostGetter host_getter) {
  return [host_getter = std::move(host_getter)](const base::Context& ctx,
                                                std::string_view arguments) -> base::Result<Result> {
    VYX_ASSIGN_OR_RETURN(std::vector<Question> questions, PrepareQuestions(arguments));
    // The host is fetched anew for each call, and the shared_ptr keeps it alive until AskUser has
    // returned.
    std::shared_ptr<Host> host = host_getter ? host_getter() : nullptr;
    if (!host) {
      return base::Errf("no interactive user is available in this session; proceed without asking and state assumptions");
    }
    auto answers = host->AskUser(ctx, questions);
    if (!answers) return base::Errf("the user could not answer: {}", answers.error().Message());
    VYX_ASSIGN_OR_RETURN(std::string text, MarshalAnswers(*answers));
    return TextResult(std::move(text));
  };
}

base::Status RegisterAskUser(Registry& registry, HostGetter host) {
  return registry.Register("ask_user_question", AskUserHandler(std::move(host)));
}

base::Status RegisterAskUserDenied(Registry& registry) {
  return registry.Register("ask_user_question", [](const base::Context&, std::string_view) -> base::Result<Result> {
    return base::Err(base::Error(std::string(kAskUserSubagentRefusal)));
  });
}

}  // namespace vyx::tools

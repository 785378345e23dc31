/*
 * Turns an agent's questions and approval requests into WeChat messages to one sender and reads
 * that sender's next text as the answer. Approvals pass through Confirm, which wants an exact
 * choice, while AskUser puts its questions one after another; both rely on AskOne, which registers
 * with the mux, sends the text and waits. AskOne sends with the token stored last, so SetTurnToken
 * has to come before a turn's questions. mu_ guards that token, the messages consumed as answers
 * and the steer callback.
 */
#include "vyx-harness/weixin/host.h"

#include <utility>

#include <fmt/format.h>

#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/weixin/routing.h"

namespace vyx::weixin {
namespace {

constexpr int kDetailRunes = 800;
// Confirm compares the answer with these labels as literals, so a label changed here must change
// there too. Their order sets the numbers the sender sees: 1 for 批准, 2 for 拒绝.
const std::vector<tools::Option> kApprovalOptions = {{"批准", ""}, {"拒绝", ""}};

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::string FormatQuestion(const std::string& question, const std::vector<tools::Option>& options, bool multi) {
  std::string out = "❓ " + question + "\n";
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& o = options[i];
    out += o.description.empty() ? fmt::format("{}. {}\n", i + 1, o.label)
                                 : fmt::format("{}. {} — {}\n", i + 1, o.label, o.description);
  }
  if (options.empty()) {
    out += "请直接回复内容";
  } else if (multi) {
    out += "请回复编号(多个用逗号分隔)、选项文字或自定义内容";
  } else {
    out += "请回复编号、选项文字或自定义内容";
  }
  return out;
}

// Tries the option number, then the whole label ignoring ASCII case, then, with by_contains, a
// label that holds the text or is held in it. The first hit in list order wins; "" means no match.
// For a label "Blue", the reply "blue" matches in the second step, "Blue please" only in the
// third.
std::string MatchOption(const std::vector<tools::Option>& options, std::string_view text, bool by_contains) {
  std::string t = base::TrimSpace(text);
  if (std::string picked = tools::OptionByIndex(options, t); !picked.empty()) return picked;
  std::string lower = base::ToLowerAscii(t);
  for (const auto& o : options) {
    if (base::ToLowerAscii(o.label) == lower) return o.label;
  }
  // An empty needle is found in every string, so empty text would otherwise pick the first option.
  if (!by_contains || t.empty()) return "";
  for (const auto& o : options) {
    if (Contains(o.label, t) || Contains(t, o.label)) return o.label;
  }
  return "";
}

// A single choice or free text gives a string, a multiple choice an array. Parts that match
// nothing are left out when another part matches; when none does, the whole reply becomes the one
// element.
base::Json MatchAnswer(const std::string& reply, const std::vector<tools::Option>& options, bool multi) {
  if (options.empty()) return reply;
  if (multi) {
    std::vector<std::string> labels;
    for (const auto& part : tools::SplitOptionParts(reply)) {
      if (std::string m = MatchOption(options, part); !m.empty()) labels.push_back(std::move(m));
    }
    if (labels.empty()) return base::Json::array({reply});
    return labels;
  }
  std::string m = MatchOption(options, reply);
  return m.empty() ? base::Json(reply) : base::Json(m);
}

// mux and pool are borrowed, not owned: both must outlive every question asked through this host.
WeixinHost::WeixinHost(std::shared_ptr<Client> bot, UserMux* mux, AgentPool* pool, std::string from_id,
                       base::Context daemon)
    : bot_(std::move(bot)), mux_(mux), pool_(pool), from_id_(std::move(from_id)), daemon_(std::move(daemon)) {}

WeixinHost::~WeixinHost() = default;

void WeixinHost::SetTurnToken(std::string token) {
  base::MutexLock lock(mu_);
  token_ = std::move(token);
}

std::vector<Piece> WeixinHost::TakeAnswers() {
  base::MutexLock lock(mu_);
  // Leaves the list empty, so each answer is handed out once.
  return std::exchange(answers_, {});
}

void WeixinHost::SetOnSteerTaken(std::function<void(const std::string&)> f) {
  base::MutexLock lock(mu_);
  on_steer_taken_ = std::move(f);
}

void WeixinHost::SteerTaken(const std::string& text) {
  std::function<void(const std::string&)> f;
  {
    base::MutexLock lock(mu_);
    // Copied under the lock but called after it is released, so a callback that calls back into
    // this host does not meet a held mu_.
    f = on_steer_taken_;
  }
  if (f) f(text);
}

base::Result<base::Json> WeixinHost::AskOne(const base::Context& ctx, const std::string& question,
                                            const std::vector<tools::Option>& options, bool multi, bool approval) {
  // The question ends with the caller's context and with the daemon's (an escalation's context
  // never ends by itself).
  auto [ask_ctx, cancel] = base::WithCancel(ctx);
  auto on_daemon_end = daemon_.OnDone(cancel);
  // The value in asking_ is the turn to ask. end_ask is declared after release and so runs before
  // it: this question has left the mux before its turn is given back.
  if (auto st = asking_.Send(ask_ctx, 0); !st) return base::Err(st.error());
  base::ScopeExit release([this] { (void)asking_.TryRecv(); });

  // Messages without text that come meanwhile are no answer: they go on once the question ends,
  // ahead of those that came after them.
  std::vector<Piece> passed_on;
  // Registered before the question is sent, so that even an immediate reply finds the channel.
  std::shared_ptr<base::Chan<Piece>> answers = mux_->BeginAsk(from_id_);
  base::ScopeExit end_ask([this, &passed_on] { mux_->EndAsk(from_id_, std::move(passed_on)); });
  std::string token;
  {
    base::MutexLock lock(mu_);
    token = token_;
  }
  if (auto st = bot_->SendMessage(ask_ctx, from_id_, token, FormatQuestion(question, options, multi)); !st) {
    return base::Err(base::Error::WithCause("发送问题到微信失败: " + st.error().Message(), st.error()));
  }
  app::Out(app::Neutralize(fmt::format("❓ 已发起到微信的提问: {}\n", question)));

  const auto limit = CurrentTuning().answer_wait;
  auto [wait_ctx, cancel_wait] = base::WithTimeout(ask_ctx, limit);
  std::string reply;
  for (;;) {
    auto piece = answers->Recv(wait_ctx);
    if (!piece) {
      // wait_ctx also ends when ask_ctx does, so ask_ctx is checked first: a cancelled task
      // returns its own error, and only a real timeout tells the agent to go on with assumptions.
      if (auto st = ask_ctx.Check(); !st) return base::Err(st.error());
      return base::Err(base::Error(
          fmt::format("等待用户回复超时({}),请自行做合理假设继续", base::DurationText(limit))));
    }
    // An image or a file alone is no answer.
    reply = base::TrimSpace(piece->text);
    if (reply.empty()) {
      passed_on.push_back(std::move(*piece));
      continue;
    }
    base::MutexLock lock(mu_);
    // The whole piece is kept for TakeAnswers, including one that turns out below to open a new
    // session.
    answers_.push_back(std::move(*piece));
    break;
  }
  if (IsNewSession(reply)) {
    pool_->Retire(from_id_);
    return base::Err(base::Error("用户开启了新会话,当前任务取消"));
  }
  app::Out(app::Neutralize(fmt::format("💬 微信回复提问: {}\n", reply)));
  // Approvals skip the contains step: "不批准" (not approved) contains "批准" and would otherwise count
  // as consent.
  if (approval) {
    std::string m = MatchOption(options, reply, false);
    return m.empty() ? base::Json(reply) : base::Json(m);
  }
  return MatchAnswer(reply, options, multi);
}

tools::ApproveDecision WeixinHost::Confirm(const base::Context& ctx, const std::string& title,
                                           std::string_view detail) {
  std::string question = title;
  if (!detail.empty()) question += "\n" + term::ClipRunes(detail, kDetailRunes);
  auto answer = AskOne(ctx, question, kApprovalOptions, false, true);
  // A timeout, a failed send, a cancelled context and a new session all end here as a refusal.
  if (!answer) {
    app::Out(app::Neutralize(fmt::format("审批等待失败(按拒绝处理): {}\n", answer.error().Message())));
    return {false, ""};
  }
  std::string text = answer->is_string() ? answer->get<std::string>() : "";
  if (text == "批准") return {true, ""};
  if (text == "拒绝") return {false, ""};
  // Any other text refuses too, and is passed along as the sender's words.
  return {false, text};
}

tools::EscalationDecision WeixinHost::ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                                        std::string_view /*target*/, std::string_view mode,
                                                        std::string_view reason) {
  auto d = Confirm(ctx, fmt::format("🔒 工具 {} 请求越权执行(模式 {})", tool, mode), reason);
  return {d.approved, ""};
}

tools::ApproveDecision WeixinHost::ApprovePlan(const base::Context& ctx, std::string_view plan) {
  return Confirm(ctx, "📋 计划审批(批准后退出计划模式开始执行)", plan);
}

tools::ApproveDecision WeixinHost::ApproveTool(const base::Context& ctx, std::string_view tool,
                                               std::string_view arguments) {
  return Confirm(ctx, fmt::format("🔒 审批执行工具 {}", tool), arguments);
}

base::Result<tools::Answers> WeixinHost::AskUser(const base::Context& ctx,
                                                 const std::vector<tools::Question>& questions) {
  tools::Answers answers;
  for (const auto& q : questions) {
    if (auto st = ctx.Check(); !st) return base::Err(st.error());
    auto a = AskOne(ctx, q.question, q.options, q.multi_select, false);
    // The first failure ends the whole round, and answers already collected are dropped with it.
    if (!a) return base::Err(a.error());
    answers[q.id] = std::move(*a);
  }
  return answers;
}

}  // namespace vyx::weixin

/*
 * Turns an agent's question or approval into a form, and the user's keys into its reply. TuiHost
 * puts the call in a shared request record, posts it on the event queue and waits on the record's
 * own reply queue. On the event loop HostRequest lines requests up, OpenNext opens them through
 * FormFor, and AskKey edits the form until FinishQuestion reports the last answer; CloseForm then
 * calls done, which sends the reply. CloseHost dismisses what is left. List popups stand apart
 * from this path and report through on_done.
 */
#include "vyx-harness/tui/forms.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/display.h"
#include "vyx-harness/tui/frame.h"

namespace vyx::tui {

namespace {

constexpr std::string_view kFreeRow = "✎ 自定义输入";

std::string CutText(std::string_view s) { return term::ClipRunes(s, kFormTextCut); }

tools::Question OneChoice(std::string id, std::string text, std::vector<tools::Option> options) {
  tools::Question q;
  q.id = std::move(id);
  q.question = std::move(text);
  q.options = std::move(options);
  return q;
}

// -1 means that no single option was chosen: FinishQuestion stores it for typed and ticked
// answers, and an id without an entry reads the same, so a missing answer cannot pass for option
// 0.
int Picked(const std::map<std::string, int>& picked, const std::string& id) {
  auto it = picked.find(id);
  return it == picked.end() ? -1 : it->second;
}

std::string AnswerText(const tools::Answers& answers, const std::string& id) {
  auto it = answers.find(id);
  return it != answers.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

// "src/a.cpp" gives "src" and a bare "a.cpp" gives ".", so the result is not empty for either.
// EscForm relies on that: an empty folder there means that no grant row was offered.
std::string Folder(std::string_view path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::unique_ptr<AskForm> ToolForm(std::shared_ptr<ToolApproveRequest> req) {
  auto f = std::make_unique<AskForm>();
  f->head = "工具审批";
  f->qs = {OneChoice("approve", "工具 " + req->name + " · 参数:\n" + CutText(req->args), {{"批准执行", ""}, {"拒绝", ""}})};
  // The callback holds its own share of req, so the reply queue still exists if the requester gave
  // up and returned while the form was open.
  f->done = [req](const tools::Answers& answers, const std::map<std::string, int>& picked,
                  const std::optional<base::Error>& err) {
    tools::ApproveDecision d;
    if (err) {
      d.feedback = "（用户关闭了工具审批，未给反馈）";
    } else {
      int p = Picked(picked, "approve");
      // Option 0 approves and option 1 refuses without feedback; -1 means the user typed an
      // answer, which refuses and travels back as feedback.
      d.approved = p == 0;
      if (p == -1) d.feedback = AnswerText(answers, "approve");
    }
    (void)req->resp.TrySend(std::move(d));
  };
  return f;
}

std::unique_ptr<AskForm> EscForm(std::shared_ptr<EscRequest> req) {
  auto f = std::make_unique<AskForm>();
  f->head = "沙箱升级审批";
  std::string text = "工具 " + req->tool + " 申请越权（模式 " + req->mode + "）";
  if (!req->key.empty()) text += "\n参数:\n" + CutText(req->key);
  if (!req->justification.empty()) text += "\n理由: " + req->justification;
  std::vector<tools::Option> opts = {{"批准，仅此一次", "放行这一次越权操作"}};
  std::string folder;
  if (req->tool == "write" || req->tool == "edit") {
    folder = Folder(req->key);
    opts.push_back({"批准，并授权目录 " + folder, "保存到工作区 .vyx，仅本工作区生效，之后该目录下写操作不再询问"});
  }
  opts.push_back({"拒绝", "本次操作不放行（其他操作不受影响）"});
  f->qs = {OneChoice("approve_escalation", std::move(text), std::move(opts))};
  f->done = [req, folder](const tools::Answers&, const std::map<std::string, int>& picked,
                          const std::optional<base::Error>& err) {
    tools::EscalationDecision d;
    // The meaning of a row depends on its position. With the grant row, 1 is the grant and 2 the
    // refusal; without it, 1 is the refusal, and the empty folder keeps it from counting as a
    // grant. A typed answer is -1 and approves nothing.
    int p = err ? -1 : Picked(picked, "approve_escalation");
    if (p == 0) d.approved = true;
    if (p == 1 && !folder.empty()) {
      d.approved = true;
      d.grant_dir = folder;
    }
    (void)req->resp.TrySend(std::move(d));
  };
  return f;
}

std::unique_ptr<AskForm> PlanForm(std::shared_ptr<PlanRequest> req) {
  auto f = std::make_unique<AskForm>();
  f->head = "计划审批";
  tools::Question q = OneChoice("approve_plan", req->plan,
                                {{"批准，按计划执行", "退出计划模式并开始执行"},
                                 {"继续计划", "不批准；用 ✎ 行输入反馈后重新提交"}});
  q.header = "计划审批";
  f->qs = {std::move(q)};
  // A plan has two reply queues, and ApprovePlan waits on approve and then on feedback. Every path
  // must therefore fill both, even an approval whose feedback is empty.
  f->done = [req](const tools::Answers& answers, const std::map<std::string, int>& picked,
                  const std::optional<base::Error>& err) {
    bool approved = false;
    std::string feedback;
    if (err) {
      feedback = "（用户关闭了计划审批，未给反馈；请继续规划或询问）";
    } else {
      int p = Picked(picked, "approve_plan");
      approved = p == 0;
      if (p == -1) feedback = AnswerText(answers, "approve_plan");
    }
    (void)req->approve.TrySend(approved);
    (void)req->feedback.TrySend(std::move(feedback));
  };
  return f;
}

std::unique_ptr<AskForm> QuestionForm(std::shared_ptr<AskRequest> req) {
  auto f = std::make_unique<AskForm>();
  f->qs = req->qs;
  f->done = [req](const tools::Answers& answers, const std::map<std::string, int>&,
                  const std::optional<base::Error>& err) {
    // The error has to be on errc before resp closes: the requester wakes on the close and looks
    // at errc once, and if it found nothing there it would take its context for ended.
    if (err) {
      (void)req->errc.TrySend(*err);
      req->resp.Close();  // wakes the requester, which then finds the error
    } else {
      (void)req->resp.TrySend(answers);
    }
  };
  return f;
}

// The requester of a request has stopped waiting.
bool Gone(const Message& m) {
  return std::visit(
      [](const auto& v) {
        if constexpr (requires { v->gone; }) return v->gone.load();
        return false;
      },
      m);
}

// Opens the next waiting request whose requester still waits.
void OpenNext(Chat& chat) {
  while (!chat.ask && !chat.waiting.empty()) {
    Message m = std::move(chat.waiting.front());
    chat.waiting.pop_front();
    if (Gone(m)) continue;
    chat.ask = FormFor(m);
  }
  if (chat.ask) Paint(chat, true);
}

// Closes the open form and sends its reply.
void CloseForm(Chat& chat, bool dismissed) {
  // Moving the form out empties chat.ask, without which OpenNext would open nothing, and keeps the
  // form alive until its callback has returned.
  std::unique_ptr<AskForm> form = std::move(chat.ask);
  if (dismissed) form->Dismiss();
  else form->done(form->answers, form->picked, std::nullopt);
  OpenNext(chat);
}

// text_plain must carry no styles of its own, since their reset would end the bold early. Callers
// add a dimmed description after this call instead.
std::string Row(bool selected, const std::string& text_plain) {
  return selected ? Cyan("❯ ") + Bold(text_plain) : "  " + text_plain;
}

}  // namespace

AskForm::AskForm() { text.prompt = "答: "; }

bool AskForm::FreeTextActive() const {
  return cur < static_cast<int>(qs.size()) && (qs[cur].options.empty() || custom);
}

void AskForm::Dismiss() const {
  if (done) done({}, {}, base::Error(std::string(kDismissed)));
}

std::vector<std::string> AskForm::Render(int width) const {
  std::vector<std::string> out;
  if (cur >= static_cast<int>(qs.size())) return out;
  const tools::Question& q = qs[cur];
  std::string head_line = "── " + DisplayLine(head.empty() ? "ask_user_question" : head) + " · 问题 " +
                          std::to_string(cur + 1) + "/" + std::to_string(qs.size());
  if (!q.header.empty()) head_line += " · " + DisplayLine(q.header);
  out.push_back(FitLine(Dim(head_line + " ──"), width));
  for (const auto& line : term::Wrap(Display(q.question), width - 2)) out.push_back(" " + line);
  if (!q.options.empty() && !custom) {
    int n = static_cast<int>(q.options.size());
    for (int j = 0; j < n; ++j) {
      const tools::Option& o = q.options[j];
      std::string mark = !q.multi_select ? "○ " : (checked.contains(j) && checked.at(j)) ? "☑ " : "□ ";
      std::string label = DisplayLine(o.label);
      std::string row = Row(j == sel, mark + label);
      // A description without room is left out; the row is still drawn.
      int room = width - term::StringWidth(label) - 10;
      // With width 40 and a label of 12 columns, the description gets 40 - 12 - 10 = 18 columns.
      if (!o.description.empty() && room > 0) row += Dim(" — " + term::ClipWidth(DisplayLine(o.description), room));
      out.push_back(FitLine(row, width));
    }
    out.push_back(FitLine(Row(sel == n, std::string(kFreeRow)), width));
    out.push_back(Dim(std::string("  ") +
                      (q.multi_select ? "空格 勾选 · ↑↓ 移动 · 回车提交 · ✎ 行改手输" : "↑↓ 选择 · 回车确认 · ✎ 行改手输") +
                      " · Esc 取消全部提问"));
  } else {
    out.push_back(" " + text.Render(width - 2).text);
    out.push_back(Dim(std::string("  ") + (custom ? "（回车提交自定义答案 · Esc 返回选项）" : "（回车提交 · Esc 取消全部提问）")));
  }
  return out;
}

bool AskForm::FinishQuestion() {
  const tools::Question& q = qs[cur];
  if (FreeTextActive()) {
    answers[q.id] = base::TrimSpace(text.Value());
    picked[q.id] = -1;
  } else if (q.multi_select) {
    base::Json labels = base::Json::array();
    for (int j = 0; j < static_cast<int>(q.options.size()); ++j) {
      if (checked.contains(j) && checked.at(j)) labels.push_back(q.options[j].label);
    }
    // Enter with nothing ticked takes the highlighted row. sel is a real option here because
    // AskKey turns Enter on the free-text row into custom instead of finishing the question.
    if (labels.empty()) labels.push_back(q.options[sel].label);
    answers[q.id] = std::move(labels);
    picked[q.id] = -1;
  } else {
    answers[q.id] = q.options[sel].label;
    picked[q.id] = sel;
  }
  ++cur;
  sel = 0;
  checked.clear();
  custom = false;
  text.Reset();
  return cur >= static_cast<int>(qs.size());
}

void AskForm::Insert(std::string_view pasted) {
  if (FreeTextActive()) text.Insert(pasted);
}

std::unique_ptr<AskForm> FormFor(const Message& request) {
  if (auto* r = std::get_if<std::shared_ptr<ToolApproveRequest>>(&request)) return ToolForm(*r);
  if (auto* r = std::get_if<std::shared_ptr<EscRequest>>(&request)) return EscForm(*r);
  if (auto* r = std::get_if<std::shared_ptr<PlanRequest>>(&request)) return PlanForm(*r);
  if (auto* r = std::get_if<std::shared_ptr<AskRequest>>(&request)) return QuestionForm(*r);
  return nullptr;
}

std::vector<std::string> Popup::Render(int width, int rows) {
  std::vector<std::string> out;
  out.push_back(FitLine(Dim(DisplayLine(title) + "（↑↓ 选择 · 回车确认 · Esc 取消）"), width));
  int n = static_cast<int>(items.size());
  int h = std::max(rows, 4);
  // A cut list spends three rows on the title and the two lines that count hidden items. With 10
  // rows and 25 items h is 7; when sel reaches 12 with top at 0, top becomes 12 - 7 + 1 = 6, which
  // hides 6 items above and 25 - 6 - 7 = 12 below.
  h = n >= h ? h - 3 : n;
  if (sel < top) top = sel;
  if (sel >= top + h) top = sel - h + 1;
  // Pulls the window back when the list has become shorter or the popup taller, so that it stays
  // filled; for an empty list top returns to 0.
  top = std::max(std::min(top, n - h), 0);
  if (h < n && top > 0) out.push_back(Dim("  ↑ 还有 " + std::to_string(top) + " 项"));
  for (int i = top; i < std::min(top + h, n); ++i) {
    std::string item = DisplayLine(items[i]);
    if (!mark.empty() && items[i] == mark) item += " ✓";
    item = FitLine(item, width - 4);
    out.push_back(i == sel ? Cyan("❯ ") + Bold(item) : "  " + item);
  }
  if (h < n && top + h < n) out.push_back(Dim("  ↓ 还有 " + std::to_string(n - top - h) + " 项"));
  return out;
}

void HostRequest(Chat& chat, Message request) {
  if (chat.host_closed) {
    if (auto form = FormFor(request)) form->Dismiss();
    return;
  }
  chat.waiting.push_back(std::move(request));
  OpenNext(chat);
}

void AskKey(Chat& chat, const term::KeyEv& key) {
  using term::Key;
  if (!chat.ask) return;
  // f and q refer into the open form, which CloseForm destroys, so nothing may use them after that
  // call.
  AskForm& f = *chat.ask;
  const tools::Question& q = f.qs[f.cur];
  int n = static_cast<int>(q.options.size());
  bool choosing = n > 0 && !f.custom;
  if (key.key == Key::kUp || key.key == Key::kDown) {
    if (choosing) f.sel = key.key == Key::kUp ? std::max(f.sel - 1, 0) : std::min(f.sel + 1, n);
  } else if (key.key == Key::kEsc) {
    // Esc backs out one level at a time: from typing to the options, then out of the form with a
    // dismissal. Typed text stays in the editor until the question is finished, so returning to
    // the free-text row shows it again.
    if (f.custom) f.custom = false;
    else CloseForm(chat, true);
  } else if (key.key == Key::kEnter) {
    if (choosing && f.sel == n) f.custom = true;
    else if (f.FinishQuestion()) CloseForm(chat, false);
  } else if (key.key == Key::kSpace) {
    // The free-text row (sel == n) has nothing to tick, and an index missing from checked counts
    // as unticked, so the first space ticks it. While an answer is being typed, space is a plain
    // character, even in a question with several choices.
    if (q.multi_select && f.sel < n && !f.custom) f.checked[f.sel] = !(f.checked.contains(f.sel) && f.checked[f.sel]);
    else if (f.FreeTextActive()) f.text.InsertRune(U' ');
  } else if (f.FreeTextActive()) {
    EditKey(f.text, key);
  }
}

void PopKey(Chat& chat, const term::KeyEv& key) {
  using term::Key;
  if (!chat.pop) return;
  Popup& p = *chat.pop;
  if (key.key == Key::kUp) {
    p.sel = std::max(p.sel - 1, 0);
  } else if (key.key == Key::kDown) {
    p.sel = std::min(p.sel + 1, static_cast<int>(p.items.size()) - 1);
  } else if (key.key == Key::kEsc) {
    chat.pop.reset();
  } else if (key.key == Key::kEnter) {
    // The popup leaves chat.pop before on_done runs, so a callback may put another popup there,
    // and the callback itself stays alive until it returns. An empty list closes without a call,
    // because sel then names no item.
    std::unique_ptr<Popup> popped = std::move(chat.pop);
    if (popped->on_done && !popped->items.empty()) popped->on_done(popped->sel);
  }
}

void CloseHost(Chat& chat) {
  chat.host_closed = true;
  // The queue is closed before it is emptied: a request posted from now on fails in Post and is
  // dismissed by Deliver. Emptied first, the queue could still take one more that nobody would
  // answer.
  chat.events->Close();
  if (chat.ask) {
    // CloseForm would not do here, since it goes on to open the next waiting request.
    std::unique_ptr<AskForm> form = std::move(chat.ask);
    form->Dismiss();
  }
  for (auto& m : chat.waiting) {
    if (auto form = FormFor(m)) form->Dismiss();
  }
  chat.waiting.clear();
  while (auto m = chat.events->TryRecv()) {
    if (auto form = FormFor(*m)) form->Dismiss();
  }
}

namespace {

}  // namespace

// Puts req on the event queue and wakes the loop. When the interface has closed, req gets its
// dismissal at once (its reply queues then hold it); false only when ctx ended first, and then req
// is marked gone.
template <typename Req>
bool TuiHost::Deliver(const base::Context& ctx, const std::shared_ptr<Req>& req) {
  base::Status sent = Post(*events_, wake_.get(), ctx, req);
  if (sent) return true;
  if (sent.error().Is(base::ErrorKind::kClosed)) {
    FormFor(req)->Dismiss();
    return true;
  }
  req->gone = true;
  return false;
}

namespace {

// The one reply in q, or nothing when ctx ended first (req then marked gone).
template <typename Req, typename T>
std::optional<T> Reply(const base::Context& ctx, Req& req, base::Chan<T>& q) {
  auto v = q.Recv(ctx);
  if (v) return std::move(*v);
  // OpenNext reads this flag and passes over a request still waiting its turn; it does not close a
  // form that is already open.
  req.gone = true;
  return std::nullopt;
}

}  // namespace

tools::EscalationDecision TuiHost::ApproveEscalation(const base::Context& ctx, std::string_view tool,
                                                     std::string_view target, std::string_view mode,
                                                     std::string_view reason) {
  auto req = std::make_shared<EscRequest>();
  req->tool = tool;
  req->key = target;
  req->mode = mode;
  req->justification = reason;
  if (!Deliver(ctx, req)) return {};
  return Reply(ctx, *req, req->resp).value_or(tools::EscalationDecision{});
}

tools::ApproveDecision TuiHost::ApproveTool(const base::Context& ctx, std::string_view tool,
                                            std::string_view arguments) {
  auto req = std::make_shared<ToolApproveRequest>();
  req->name = tool;
  req->args = arguments;
  if (!Deliver(ctx, req)) return {};
  return Reply(ctx, *req, req->resp).value_or(tools::ApproveDecision{});
}

tools::ApproveDecision TuiHost::ApprovePlan(const base::Context& ctx, std::string_view plan) {
  auto req = std::make_shared<PlanRequest>();
  req->plan = plan;
  if (!Deliver(ctx, req)) return {};
  auto approved = Reply(ctx, *req, req->approve);
  if (!approved) return {};
  // Both replies are sent together, so this wait is short whatever the context does.
  auto feedback = req->feedback.Recv(base::Context::Background());
  return {*approved, feedback ? *feedback : std::string()};
}

base::Result<tools::Answers> TuiHost::AskUser(const base::Context& ctx,
                                              const std::vector<tools::Question>& questions) {
  auto req = std::make_shared<AskRequest>();
  req->qs = questions;
  if (!Deliver(ctx, req)) return base::Err(*ctx.Err());
  // A dismissal puts its error on errc and then closes resp, which ends this wait.
  auto answers = req->resp.Recv(ctx);
  if (answers) return std::move(*answers);
  // errc is checked before the context is blamed, so a dismissal is reported as one even if ctx
  // ended meanwhile; an empty errc means that ctx ended the wait.
  if (auto err = req->errc.TryRecv()) return base::Err(*err);
  req->gone = true;
  return base::Err(*ctx.Err());
}

}  // namespace vyx::tui

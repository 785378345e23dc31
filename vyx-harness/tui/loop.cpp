#include "vyx-harness/tui/loop.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/runtime.h"
#include "vyx-harness/llm/tokens.h"
#include "vyx-harness/selfupdate/selfupdate.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/bash.h"
#include "vyx-harness/tui/forms.h"
#include "vyx-harness/tui/frame.h"
#include "vyx-harness/tui/keys.h"
#include "vyx-harness/tui/slash.h"

namespace vyx::tui {
namespace {

constexpr std::string_view kNoticeTask =
    "(background work settled; the runtime sent you notices — collect results with job_output/list_agents as "
    "needed and wrap up your answer)";

void Info(Chat& chat, std::string text) { chat.AddBlock(LineBlock(BlockKind::kInfo, std::move(text))); }
void Error(Chat& chat, std::string text) { chat.AddBlock(LineBlock(BlockKind::kError, std::move(text))); }

// How the loop ended.
enum class Leave { kQuit, kCancelled, kInputEnded };

// The root agent reports to the loop: streamed text into the hub, events and idle notices as
// messages. Every callback holds only what outlives the Chat (the queue, the wake-up, the context)
// except the hub, which the caller of Run keeps until the harness has stopped.
void Install(Chat& chat, const std::shared_ptr<tools::Host>& host) {
  chat.app->harness().SetHost(host);
  chat.app->options().host = host;
  auto root = chat.app->Root();
  StreamHub* hub = &chat.hub;
  root->SetStreamHooks([hub](const std::string& t) { hub->Content(t); },
                       [hub](const std::string& t) { hub->Reasoning(t); });
  root->SetOnEvent([hub, events = chat.events, wake = chat.wake, ctx = chat.ctx](const std::string& kind,
                                                                                 const std::string& detail) {
    // A goal's next round starts here, on the run's task, before it streams: its answer begins a
    // new block instead of running on from the last round's.
    if (kind == "goal") hub->Break();
    EventMsg msg{kind, detail};
    // Likewise a tool call ends the text before it here: the loop may take the event only after
    // the next step has streamed, and that text belongs after the call.
    if (kind == "tool") msg.seal_to = hub->Mark();
    (void)Post(*events, wake.get(), ctx, std::move(msg));  // dropped once the interface is gone
  });
  root->SetOnIdleNotice([events = chat.events, wake = chat.wake, ctx = chat.ctx](const std::string& text) {
    (void)Post(*events, wake.get(), ctx, NoticeMsg{text});
  });
  // A typed text joins the transcript where the turn takes it in: after what streamed before.
  root->SetOnSteerTaken([hub, events = chat.events, wake = chat.wake, ctx = chat.ctx](const std::string& text) {
    (void)Post(*events, wake.get(), ctx, SteerMsg{text, hub->Mark()});
  });
}

// The notices that concern this session, once at the start: grants of the repository that were set
// aside, and a workspace policy that shell commands cannot keep here.
void StartNotices(Chat& chat) {
  agent::Harness& h = chat.app->harness();
  if (std::string n = h.Fs()->IgnoredGrantsNotice(); !n.empty()) Info(chat, n);
  std::string policy = h.Policy();
  if (!policy.empty() && policy != "off") {
    if (std::string n = tools::SandboxNotice(); !n.empty()) Info(chat, n);
  }
}

// The loop over its sources. Each pass takes at most one item from each source; it waits on the
// wake-up only after a pass that found nothing, so no wake-up is lost. The wait ends in time for
// the ticker, an owed paint and the expiry of a status text.
Leave Loop(Chat& chat) {
  Time next_tick = now_func() + kTickEvery;
  Time woke_at{};
  bool woke = false;
  for (;;) {
    if (chat.ctx.IsDone()) return Leave::kCancelled;
    bool busy = false;
    if (auto m = chat.events->TryRecv()) {
      HandleMsg(chat, std::move(*m));
      busy = true;
    }
    bool ended = false;
    if (auto ev = chat.rd->TryNext(&ended)) {
      if (HandleInput(chat, *ev)) return Leave::kQuit;
      busy = true;
    } else if (ended) {
      return Leave::kInputEnded;
    }
    if (chat.scr->ResizeCh().TryRecv()) {
      auto [w, h] = chat.scr->Size();
      chat.width = w;
      chat.height = h;
      (void)Paint(chat, true);
      busy = true;
    }
    Time now = now_func();
    if (now >= next_tick) {
      next_tick = now + kTickEvery;
      if (chat.running) (void)Paint(chat, false);
    }
    // A status that has run out leaves the screen once.
    bool status_owed = !chat.status.empty() && chat.last_paint < chat.status_at;
    if (status_owed && now >= chat.status_at) (void)Paint(chat, true);
    if (busy) continue;
    // A wake-up that no key or message painted for: the hub has news.
    if (woke && chat.last_paint < woke_at) (void)Paint(chat, false);
    woke = false;
    if (auto owed = PaintWait(chat); owed && *owed == std::chrono::nanoseconds(0)) (void)Paint(chat, false);

    now = now_func();
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_tick - now);
    if (auto owed = PaintWait(chat)) wait = std::min(wait, *owed);
    if (!chat.status.empty() && chat.last_paint < chat.status_at) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(chat.status_at - now));
    }
    wait = std::max(wait, std::chrono::nanoseconds(0));
    if (chat.wake->RecvFor(wait)) {
      woke = true;
      woke_at = now_func();
    }
  }
}

}  // namespace

std::unique_ptr<Chat> NewChat(app::App* app) {
  auto chat = std::make_unique<Chat>();
  chat->app = app;
  chat->ed.prompt = "> ";
  chat->ed.multiline = true;  // pasted blocks and Alt+Enter keep their lines
  chat->hist = LineHistory::Load();
  chat->mouse_on = ResolveMouseOn();
  return chat;
}

bool ResolveMouseOn() {
  if (const char* env = std::getenv("VYX_MOUSE"); env != nullptr && *env != '\0') {
    // Any other word keeps the mouse on, as a set variable always did.
    return config::ParseYesNo(env).value_or(true);
  }
  auto settings = config::LoadFileForUpdate();
  if (!settings || !settings->mouse) return true;
  return *settings->mouse;
}

base::Status Run(Chat& chat, const base::Context& ctx) {
  chat.ctx = ctx;
  auto wake = chat.wake;
  auto knock = [wake] { (void)wake->TrySend(0); };
  chat.scr = std::make_unique<term::Screen>(1);
  chat.scr->SetOnResize(knock);
  if (auto started = chat.scr->Start(chat.mouse_on); !started) {
    return base::Err(base::Error::WithCause("进入全屏失败: " + started.error().Message(), started.error()));
  }
  chat.rd = term::Reader::ReadInput(0, knock);
  auto [w, h] = chat.scr->Size();
  if (w < 8 || h < 6) {
    w = 80;
    h = 24;
  }
  chat.width = w;
  chat.height = h;

  Install(chat, std::make_shared<TuiHost>(chat.events, chat.wake));
  // Fits one row of a 120-column terminal; /help names the other keys.
  Info(chat, fmt::format("vyx-harness {} - 输入消息开始对话，/help 查看命令（Tab 切换模式 · Ctrl+O 思考 · Shift+Tab 鼠标）",
                         app::Version()));
  StartNotices(chat);
  if (chat.app->Root()->History().size() > 1) ReplayHistory(chat);
  // Below the history, where the first frame shows them however long it is.
  for (Block& note : chat.notes) chat.AddBlock(std::move(note));
  chat.notes.clear();
  (void)Paint(chat, true);
  // The first frame is up: the HTTP stack loads meanwhile, ready for the first message.
  base::http::WarmUp();
  if (app::Version() != "dev") std::thread(ProbeUpdate, chat.events, chat.wake, ctx).detach();

  Leave how;
  {
    auto on_end = ctx.OnDone(knock);
    how = Loop(chat);
  }
  // Nobody answers forms from here on: waiting and later requests are dismissed, and posts fail at
  // once, so the run can end.
  CloseHost(chat);
  std::optional<base::Error> unsaved;
  if (how != Leave::kInputEnded) {
    bool was_running = chat.running;
    // The run's own message, which would save its turn, is no longer read: save here once it ended.
    if (FinishRun(chat) && was_running) {
      if (auto saved = chat.app->AutoSave(); !saved) unsaved = saved.error();
    }
  }
  chat.rd->Close();
  chat.scr->Stop();
  if (unsaved) app::ErrOut("保存会话失败: " + app::Neutralize(unsaved->Message()) + "\n");
  return base::Ok();
}

void HandleMsg(Chat& chat, Message m) {
  if (auto* e = std::get_if<EventMsg>(&m)) {
    ApplyEvent(chat, e->kind, e->detail, e->seal_to);
  } else if (auto* r = std::get_if<RunDoneMsg>(&m)) {
    FinishStream(chat, r->err);
    SaveShown(chat);
  } else if (auto* b = std::get_if<BangDoneMsg>(&m)) {
    FinishBang(chat, b->out, b->err);
  } else if (auto* c = std::get_if<CompactDoneMsg>(&m)) {
    (void)EndRun(chat);
    chat.compacting = false;
    if (!c->err.empty()) Error(chat, "压缩失败: " + c->err);
    else Info(chat, "已压缩会话: " + term::FirstLine(c->summary, 0));
    chat.scroll_up = 0;
    SaveShown(chat);
    (void)Paint(chat, true);
    RunQueued(chat, IsCanceledErr(c->err));
  } else if (auto* n = std::get_if<NoticeMsg>(&m)) {
    Info(chat, "[notice] " + term::FirstLine(n->text, 0));
    chat.scroll_up = 0;
    if (!chat.running) StartRun(chat, std::string(kNoticeTask));
    else (void)Paint(chat, false);
  } else if (auto* st = std::get_if<SteerMsg>(&m)) {
    SealHub(chat, st->seal_to);
    if (auto it = std::find(chat.queued.begin(), chat.queued.end(), st->text); it != chat.queued.end()) {
      chat.queued.erase(it);
    }
    ShowTyped(chat, {st->text});
    Info(chat, "· 已并入当前任务");
    (void)Paint(chat, false);
  } else if (auto* mv = std::get_if<ModelViewMsg>(&m)) {
    ModelViewRead(chat, *mv);
    (void)Paint(chat, true);
  } else if (auto* u = std::get_if<UpdateMsg>(&m)) {
    Info(chat, fmt::format("✨ 有新版本 {}：退出后运行 vyxh update 更新", u->version));
    (void)Paint(chat, true);
  } else {
    HostRequest(chat, std::move(m));
  }
}

void ApplyEvent(Chat& chat, const std::string& kind, const std::string& detail, uint64_t seal_to) {
  if (kind == "goal") {
    chat.goal_text = detail;
  } else if (kind == "tool") {
    SealHub(chat, seal_to);
    PushToolEvent(chat, "[tool] " + detail);
  } else if (kind == "result") {
    PushToolEvent(chat, "[->]  " + detail);
  } else if (kind == "todos") {
    if (auto parsed = base::ParseJson(detail); parsed && parsed->is_array()) {
      std::vector<tools::Todo> todos;
      bool ok = true;
      for (const auto& item : *parsed) {
        tools::Todo t;
        if (!tools::FromJson(item, &t)) {
          ok = false;
          break;
        }
        todos.push_back(std::move(t));
      }
      if (ok) chat.todos = std::move(todos);
    }
  } else if (kind == "notice") {
    Info(chat, "[info] " + detail);
  } else if (kind == "compact" && !chat.compacting) {
    Info(chat, "已自动压缩会话: " + detail);
  }
  (void)Paint(chat, false);
}

void StartRun(Chat& chat, const std::string& text) {
  if (chat.running) return;
  chat.hub.Begin();
  std::shared_ptr<agent::Agent> root = chat.app->Root();
  Launch(chat, [root, text](const base::Context& ctx) -> Message {
    RunDoneMsg done;
    if (auto answer = root->RunAutoGoal(ctx, text); !answer) done.err = answer.error();
    return done;
  });
}

void Launch(Chat& chat, Job job) {
  chat.running = true;
  chat.scroll_up = 0;
  auto [run_ctx, cancel] = base::WithCancel(chat.ctx);
  chat.cancel = std::move(cancel);
  auto done = std::make_shared<base::Chan<char>>(1);
  chat.run_done = done;
  std::thread([job = std::move(job), run_ctx = run_ctx, ctx = chat.ctx, events = chat.events, wake = chat.wake,
               done] {
    // After the interface has closed its queue the post fails at once: nobody would read it.
    (void)Post(*events, wake.get(), ctx, job(run_ctx));
    done->Close();
  }).detach();
  (void)Paint(chat, true);
}

bool EndRun(Chat& chat) {
  if (!chat.running) return false;
  chat.running = false;
  if (chat.cancel) {
    chat.cancel();
    chat.cancel = nullptr;
  }
  return true;
}

bool IsCanceledErr(std::string_view err) { return err.find("context canceled") != std::string_view::npos; }

void FinishStream(Chat& chat, const std::optional<base::Error>& err) {
  if (!EndRun(chat)) return;
  SealHub(chat);
  if (!chat.blocks.empty() && chat.blocks.back().kind == BlockKind::kText) Info(chat, "");
  chat.CloseToolGroup();
  bool canceled = err && IsCanceledErr(err->Message());
  if (err) {
    if (canceled) Info(chat, "(已中断)");
    else Error(chat, "错误: " + err->Message());
  }
  (void)Paint(chat, true);
  RunQueued(chat, canceled);
}

void RunQueued(Chat& chat, bool canceled) {
  std::vector<std::string> queued = chat.app->Root()->DrainSteer();
  chat.queued.clear();
  if (queued.empty()) return;
  if (canceled) {
    Info(chat, fmt::format("· 已丢弃 {} 条排队消息（回合被中断）", queued.size()));
    (void)Paint(chat, true);
    return;
  }
  ShowTyped(chat, queued);
  Info(chat, "· 排队消息转入新一轮");
  StartRun(chat, base::Join(queued, "\n\n"));
}

void FinishBang(Chat& chat, const std::string& out, const std::string& err) {
  if (!EndRun(chat)) return;
  if (IsCanceledErr(err)) {
    Info(chat, "(已中断)");
  } else if (!err.empty()) {
    Error(chat, "错误: " + err);
  } else {
    if (!out.empty()) chat.AddBlock(LineBlock(BlockKind::kText, out));
    else Info(chat, "（无输出）");
    Info(chat, "");
  }
  chat.scroll_up = 0;
  (void)Paint(chat, true);
  RunQueued(chat, IsCanceledErr(err));
}

void ExecBang(Chat& chat, const std::string& command) {
  if (chat.running) {
    Error(chat, "当前有任务在执行，等空闲后再执行命令");
  } else if (command.empty()) {
    Info(chat, "用法: !<命令>");
  } else {
    app::App* a = chat.app;
    Launch(chat, [a, command](const base::Context& ctx) -> Message {
      BangDoneMsg done;
      int code = 0;
      auto out = a->RunBang(ctx, command, &code);
      if (!out) {
        done.err = out.error().Message();
        return done;
      }
      done.out = *out;
      // A failing command must not look like a silent success.
      if (code != 0) done.out += (done.out.empty() ? "" : "\n") + fmt::format("[exit code: {}]", code);
      return done;
    });
  }
  chat.scroll_up = 0;
}

bool FinishRun(Chat& chat) {
  if (chat.cancel) chat.cancel();
  if (!chat.run_done) return true;
  (void)chat.run_done->RecvFor(kFinishWait);  // nothing is ever sent: it returns when closed
  return chat.run_done->Closed();
}

void ShowTyped(Chat& chat, const std::vector<std::string>& texts) {
  chat.CloseToolGroup();
  for (const std::string& text : texts) chat.AddBlock(LineBlock(BlockKind::kText, "> " + text));
}

void SealHub(Chat& chat, uint64_t mark) {
  for (Block& b : chat.hub.Seal(mark)) chat.AddBlock(std::move(b));
}

void PushToolEvent(Chat& chat, const std::string& line) {
  bool call = line.starts_with("[tool] ");
  if (!chat.blocks.empty() && chat.blocks.back().kind == BlockKind::kTool && !chat.blocks.back().tool_done) {
    Block& group = chat.blocks.back();
    group.tool_evs.push_back(line);
    if (call) ++group.tool_n;
    return;
  }
  Block group;
  group.kind = BlockKind::kTool;
  group.tool_evs = {line};
  group.tool_n = call ? 1 : 0;
  chat.blocks.push_back(std::move(group));
}

void ResetForReplay(Chat& chat, const std::string& header, const std::string& notice) {
  chat.blocks.clear();
  chat.todos.clear();
  chat.goal_text.clear();
  chat.scroll_up = 0;
  Info(chat, header);
  ReplayHistory(chat);
  if (!notice.empty()) Info(chat, notice);
  (void)Paint(chat, false);
}

void ReplayHistory(Chat& chat) {
  for (const llm::Message& m : chat.app->Root()->History()) {
    if (m.role == "tool") {
      PushToolEvent(chat, "[->]  " + term::FirstLine(agent::ResultForUser(m.content), 0));
    } else if (m.role == "user") {
      if (m.content.empty() || m.content.starts_with("[system notice]")) continue;
      chat.CloseToolGroup();
      chat.AddBlock(LineBlock(BlockKind::kText, "> " + m.content));
    } else if (m.role == "assistant") {
      if (!m.reasoning.empty()) {
        chat.CloseToolGroup();
        Block think;
        think.kind = BlockKind::kThink;
        think.text = fmt::format("💭 思考 {} 字（Ctrl+O 展开）", base::utf8::RuneCount(m.reasoning));
        think.think = m.reasoning;
        chat.AddBlock(std::move(think));
      }
      if (!m.content.empty()) {
        chat.CloseToolGroup();
        chat.AddBlock(LineBlock(BlockKind::kText, m.content));
      }
      for (const llm::ToolCall& call : m.tool_calls) {
        PushToolEvent(chat, "[tool] " + call.function.name + " " + llm::CompactArgs(call.function.arguments, 120));
      }
    }
  }
  chat.CloseToolGroup();
}

void SaveShown(Chat& chat) {
  if (auto saved = chat.app->AutoSave(); !saved) {
    Error(chat, "保存会话失败: " + saved.error().Message());
    (void)Paint(chat, true);
  }
}

void ProbeUpdate(std::shared_ptr<Events> events, std::shared_ptr<base::Chan<char>> wake, base::Context ctx) {
  auto [limited, cancel] = base::WithTimeout(ctx, kProbeLimit);
  auto found = selfupdate::Check(limited, "");
  cancel();
  if (!found || !*found) return;
  const std::string& version = (*found)->version;
  if (selfupdate::CompareVersions(version, app::Version()) <= 0) return;
  (void)Post(*events, wake.get(), ctx, UpdateMsg{version});
}

}  // namespace vyx::tui

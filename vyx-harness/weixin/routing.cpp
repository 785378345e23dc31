#include "vyx-harness/weixin/routing.h"

#include <fcntl.h>

#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/weixin/media.h"

namespace vyx::weixin {
namespace {

constexpr size_t kQueueSize = 64;
constexpr size_t kPayloadBytes = 800;
constexpr int kReplyRunes = 50;
constexpr std::string_view kUnavailable = "⚠️ AI 服务暂时不可用,请稍后再试";

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A send whose failure only the log would show, on a task nobody waits for.
void SendDetached(std::shared_ptr<Client> bot, base::Context ctx, std::string to, std::string token,
                  std::string text) {
  std::thread([bot = std::move(bot), ctx = std::move(ctx), to = std::move(to), token = std::move(token),
               text = std::move(text)] { (void)bot->SendMessage(ctx, to, token, text); })
      .detach();
}

void EventLog(const std::string& kind, const std::string& text) {
  if (kind == "done") {
    app::Out("   ✔ 一轮完成\n");
  } else if (kind == "tool") {
    Log(fmt::format("   🔧 {}\n", text));
  } else if (kind == "result") {
    Log(fmt::format("   ↳ {}\n", text));
  }
}

}  // namespace

std::string ExtractMessageText(const base::Json& msg) {
  std::vector<std::string> texts;
  auto items = msg.find("item_list");
  if (items != msg.end() && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      for (const char* key : {"text_item", "voice_item"}) {
        auto sub = item.find(key);
        if (sub == item.end()) continue;
        if (std::string t = JsonText(*sub, "text"); !t.empty()) {
          texts.push_back(std::move(t));
          break;
        }
      }
    }
  }
  return base::TrimSpace(base::Join(texts, "\n"));
}

bool HasMediaItems(const base::Json& msg) {
  auto items = msg.find("item_list");
  if (items == msg.end() || !items->is_array()) return false;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end()) continue;
    auto n = JsonInteger(*type);
    if (n == 2 || n == 4) return true;
  }
  return false;
}

std::optional<Piece> ExtractPiece(const base::Json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto type = msg.find("message_type");
  if (type == msg.end() || JsonInteger(*type) != 1) return std::nullopt;
  Piece p;
  p.from_id = JsonText(msg, "from_user_id");
  p.context_token = JsonText(msg, "context_token");
  if (p.from_id.empty() || p.context_token.empty()) return std::nullopt;
  p.text = ExtractMessageText(msg);
  if (HasMediaItems(msg)) p.media_msg = msg;
  if (p.text.empty() && !p.media_msg) {
    std::string payload = base::WriteJson(msg).substr(0, kPayloadBytes);
    Log(fmt::format("⚠️ 未识别的消息载荷: {}\n", payload));
    return std::nullopt;
  }
  return p;
}

void Log(const std::string& text) { app::Out(app::Neutralize(text)); }

bool IsNewSession(std::string_view trimmed) { return trimmed == "/new" || trimmed == "新会话"; }

std::string DisplayText(const std::string& text, size_t images) {
  return images == 0 ? text : fmt::format("{} [图片×{}]", text, images);
}

base::Result<std::string> SaveInboundFile(const std::string& workspace, const std::string& name,
                                          std::string_view data) {
  if (auto st = base::MkdirAll(workspace, 0755); !st) return base::Err(st.error());
  std::string shown = base::JoinPath(workspace, "weixin_files");
  // The agents work in this workspace: a link planted in place of the folder is not followed.
  auto dir = base::OpenOwnDirAt(AT_FDCWD, shown, shown, 0755, true);
  if (!dir) return base::Err(dir.error());
  std::string base_name = base::TrimSpace(name);
  while (!base_name.empty() && base_name.back() == '/') base_name.pop_back();
  base_name = base_name.substr(base_name.rfind('/') == std::string::npos ? 0 : base_name.rfind('/') + 1);
  std::string file = base_name.empty() || base_name == "." ? fmt::format("file_{}.bin", UnixMillis())
                                                            : fmt::format("{}_{}", UnixMillis(), base_name);
  if (auto st = base::WriteFileAtomicAt(dir->get(), shown, file, data, 0600); !st) return base::Err(st.error());
  return base::JoinPath(shown, file);
}

void ResolveMedia(Piece& piece, const base::Context& ctx, const std::string& workspace) {
  if (!piece.media_msg) return;
  auto media = ExtractMedia(ctx, *piece.media_msg);
  piece.media_msg.reset();
  if (!media) return;
  for (auto& img : media->images) piece.images.push_back(tools::Image{std::move(img.mime), std::move(img.b64)});
  if (!media->file_data) return;
  auto saved = SaveInboundFile(workspace, media->file_name, *media->file_data);
  if (!saved) {
    Log(fmt::format("⚠️ 入站文件落盘失败(忽略): {}\n", saved.error().Message()));
    return;
  }
  std::string notice = "用户发送了文件 " + *saved + "，已保存到工作区，可用文件工具读取";
  piece.text = piece.text.empty() ? notice : piece.text + "\n" + notice;
}

SenderGate::SenderGate(const std::vector<std::string>& allow) {
  for (const auto& a : allow) {
    std::string t = base::TrimSpace(a);
    if (!t.empty()) allow_.push_back(std::move(t));
  }
}

bool SenderGate::Ok(const std::string& id) const {
  return std::find(allow_.begin(), allow_.end(), id) != allow_.end();
}

bool SenderGate::NoticeDue(const std::string& id) {
  auto now = std::chrono::steady_clock::now();
  base::MutexLock lock(mu_);
  auto it = last_.find(id);
  if (it != last_.end() && now - it->second < CurrentTuning().notice_gap) return false;
  last_[id] = now;
  return true;
}

// ---- AgentPool ----

AgentPool::AgentPool(agent::Options opts, std::shared_ptr<Client> bot, base::Context daemon)
    : opts_(std::move(opts)), bot_(std::move(bot)), daemon_(std::move(daemon)) {}

void AgentPool::SetMux(UserMux* mux) { mux_ = mux; }

base::Result<AgentPool::Entry> AgentPool::Get(const std::string& id) {
  base::MutexLock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) return it->second;
  auto host = std::make_shared<WeixinHost>(bot_, mux_, this, id, daemon_);
  agent::Options opts = opts_;
  opts.settings = std::make_shared<config::Settings>(opts_.settings ? *opts_.settings : config::Settings{});
  opts.host = host;
  auto built = agent::Build(std::move(opts));
  if (!built) return base::Err(built.error());
  Entry e{(*built)->Root(), host, *built};
  e.agent->SetOnEvent(EventLog);
  entries_[id] = e;
  return e;
}

void AgentPool::Drop(const std::string& id) {
  std::shared_ptr<agent::Harness> h;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    h = it->second.harness;
    entries_.erase(it);
  }
  h->StopBackground();
  h->Close();
}

void AgentPool::Retire(const std::string& id) {
  std::shared_ptr<agent::Harness> h;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    h = it->second.harness;
    entries_.erase(it);
    retired_.emplace(id, h);
  }
  h->StopBackground();
}

void AgentPool::CloseRetired(const std::string& id) {
  std::vector<std::shared_ptr<agent::Harness>> closing;
  {
    base::MutexLock lock(mu_);
    auto [from, to] = retired_.equal_range(id);
    for (auto it = from; it != to; ++it) closing.push_back(it->second);
    retired_.erase(from, to);
  }
  for (auto& h : closing) h->Close();
}

std::vector<std::shared_ptr<agent::Harness>> AgentPool::AllHarnesses() {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<agent::Harness>> all;
  for (auto& [id, e] : entries_) all.push_back(e.harness);
  for (auto& [id, h] : retired_) all.push_back(h);
  return all;
}

void AgentPool::StopAll() {
  for (auto& h : AllHarnesses()) h->StopBackground();
}

void AgentPool::CloseAll() {
  std::vector<std::shared_ptr<agent::Harness>> all = AllHarnesses();
  {
    base::MutexLock lock(mu_);
    entries_.clear();
    retired_.clear();
  }
  // The plugin processes are the process's, shared by every sender's harness.
  std::shared_ptr<plugin::Manager> plugins;
  for (auto& h : all) {
    if (!plugins) plugins = h->Plugins();
    h->StopBackground();
    h->Close();
  }
  if (plugins) plugins->Close();
}

// ---- UserMux ----

UserMux::UserMux(base::Context ctx, std::shared_ptr<Client> bot, AgentPool* pool, std::string workspace)
    : ctx_(std::move(ctx)), bot_(std::move(bot)), pool_(pool), workspace_(std::move(workspace)) {}

UserMux::~UserMux() { Wait(); }

void UserMux::Push(Piece piece) {
  std::shared_ptr<Queue> ask;
  std::shared_ptr<Queue> queue;
  {
    base::MutexLock lock(mu_);
    if (auto it = asks_.find(piece.from_id); it != asks_.end()) {
      ask = it->second;
    } else if (auto q = chs_.find(piece.from_id); q != chs_.end()) {
      queue = q->second;
    } else {
      queue = std::make_shared<Queue>(kQueueSize);
      chs_[piece.from_id] = queue;
      tasks_.emplace_back([this, queue] { UserLoop(queue); });
    }
  }
  std::string from = piece.from_id;
  if (ask) {
    if (!ask->TrySend(std::move(piece))) Log(fmt::format("⚠️ {} 的应答通道满,已丢弃消息\n", from));
    return;
  }
  if (!queue->TrySend(std::move(piece))) Log(fmt::format("⚠️ {} 的消息队列满(上一轮还在处理),已丢弃\n", from));
}

std::shared_ptr<base::Chan<Piece>> UserMux::BeginAsk(const std::string& id) {
  auto q = std::make_shared<Queue>(1);
  base::MutexLock lock(mu_);
  asks_[id] = q;
  return q;
}

void UserMux::EndAsk(const std::string& id) {
  base::MutexLock lock(mu_);
  asks_.erase(id);
}

void UserMux::Wait() {
  std::vector<std::thread> tasks;
  {
    base::MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void UserMux::UserLoop(std::shared_ptr<Queue> queue) {
  const auto window = CurrentTuning().batch_window;
  for (;;) {
    auto first = queue->Recv(ctx_);
    if (!first) return;
    std::vector<Piece> batch;
    batch.push_back(std::move(*first));
    for (;;) {
      auto [wait_ctx, cancel] = base::WithTimeout(ctx_, window);
      auto next = queue->Recv(wait_ctx);
      cancel();
      if (next) {
        batch.push_back(std::move(*next));
        continue;
      }
      if (ctx_.IsDone()) return;
      break;
    }
    RunTurn(std::move(batch), *queue);
  }
}

void UserMux::RunTurn(std::vector<Piece> batch, Queue& queue) {
  std::vector<Piece> kept;
  for (auto& p : batch) {
    ResolveMedia(p, ctx_, workspace_);
    if (!p.text.empty() || !p.images.empty()) kept.push_back(std::move(p));
  }
  if (kept.empty()) return;
  const std::string from = kept.front().from_id;
  const std::string token = kept.back().context_token;
  std::vector<std::string> texts;
  std::vector<tools::Image> images;
  for (auto& p : kept) {
    if (!p.text.empty()) texts.push_back(p.text);
    for (auto& img : p.images) images.push_back(std::move(img));
  }
  std::string text = base::Join(texts, "\n");
  if (text.empty() && !images.empty()) text = "用户发送了图片，请查看";
  if (kept.size() > 1) Log(fmt::format("🧩 已合并 {} 条消息(含 {} 张图片)\n", kept.size(), images.size()));
  Log(fmt::format("📩 收到消息: {}\n", DisplayText(text, images.size())));

  if (IsNewSession(base::TrimSpace(text))) {
    pool_->Drop(from);
    (void)bot_->SendMessage(ctx_, from, token, "🆕 已开启新会话");
    return;
  }
  auto entry = pool_->Get(from);
  if (!entry) {
    Log(fmt::format("组装 agent 失败: {}\n", entry.error().Message()));
    (void)bot_->SendMessage(ctx_, from, token, std::string(kUnavailable));
    return;
  }
  entry->host->SetTurnToken(token);

  // The steering task: texts that come during the turn join it; everything else waits.
  base::Mutex held_mu;
  std::vector<Piece> held;
  auto [over, end_turn] = base::WithCancel(base::Context::Background());
  std::thread steering([&, over = over] {
    auto handle = [&](Piece p) {
      std::string t = base::TrimSpace(p.text);
      if (!t.empty() && !p.media_msg && p.images.empty() && !IsNewSession(t)) {
        entry->agent->Steer(t);
        SendDetached(bot_, ctx_, p.from_id, p.context_token, "⏩ 已并入当前任务（当前步骤后生效）");
        return;
      }
      base::MutexLock lock(held_mu);
      held.push_back(std::move(p));
    };
    for (;;) {
      auto p = queue.Recv(over);
      if (!p) break;
      handle(std::move(*p));
    }
    while (auto p = queue.TryRecv()) handle(std::move(*p));
  });

  auto [turn_ctx, cancel_turn] = base::WithTimeout(ctx_, CurrentTuning().turn_limit);
  auto reply = entry->agent->RunWithImages(turn_ctx, text, images);
  cancel_turn();
  end_turn();
  steering.join();
  // A "/new" answered to a question stopped this harness; it is closed now that the turn is over.
  pool_->CloseRetired(from);
  {
    base::MutexLock lock(held_mu);
    for (auto& p : held) Push(std::move(p));
    held.clear();
  }

  if (reply) {
    std::string answer = base::TrimSpace(*reply);
    if (answer.empty()) return;
    if (auto st = bot_->SendMessage(ctx_, from, token, answer); !st) {
      Log(fmt::format("回复发送失败: {}\n", st.error().Message()));
      return;
    }
    std::string excerpt = term::ClipRunes(answer, kReplyRunes);
    if (excerpt != answer) excerpt.resize(excerpt.size() - term::kEllipsis.size());
    Log(fmt::format("✉️  已回复: {}…\n", excerpt));
    return;
  }
  Log(fmt::format("agent 执行失败: {}\n(已重置该用户会话,下条消息从新会话开始)\n", reply.error().Message()));
  pool_->Drop(from);
  (void)bot_->SendMessage(ctx_, from, token, std::string(kUnavailable));
}

}  // namespace vyx::weixin

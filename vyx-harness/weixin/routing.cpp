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
constexpr std::string_view kReplyLost = "⚠️ 刚才的回复没能发出(已重试多次),请重新发送你的消息";
constexpr std::string_view kStopped = "⚠️ 微信 agent 已停止,你刚才的消息没有处理完,请稍后重新发送";
// A failed reply is tried this many times in all.
constexpr int kReplyTries = 4;
// Inbound files of one name in one millisecond get numbered names; past this many, the save fails.
constexpr int kNameTries = 1000;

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

// Every turn ends with "done", a failed or cancelled one too: RunTurn logs the outcome instead.
void EventLog(const std::string& kind, const std::string& text) {
  if (kind == "tool") {
    Log(fmt::format("   🔧 {}\n", text));
  } else if (kind == "result") {
    Log(fmt::format("   ↳ {}\n", text));
  }
}

// A send after the daemon's stop came: on a short deadline of its own, since the daemon's context
// has ended.
base::Status SendLate(const Client& bot, const std::string& to, const std::string& token, std::string_view text) {
  auto [late_ctx, cancel] = base::WithTimeout(base::Context::Background(), CurrentTuning().farewell);
  base::Status st = bot.SendMessage(late_ctx, to, token, std::string(text));
  cancel();
  return st;
}

// A reply that fails is tried again after a pause that doubles each time; a stop ends the tries.
base::Status SendReply(const Client& bot, const base::Context& ctx, const std::string& to, const std::string& token,
                       const std::string& text) {
  auto pause = CurrentTuning().send_retry;
  for (int tries = 1;; ++tries) {
    base::Status st = bot.SendMessage(ctx, to, token, text);
    if (st || tries == kReplyTries || ctx.IsDone()) return st;
    Log(fmt::format("回复发送失败(第 {} 次),稍后重试: {}\n", tries, st.error().Message()));
    if (!base::SleepFor(ctx, pause)) return st;
    pause *= 2;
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
  const int64_t now = UnixMillis();
  const bool unnamed = base_name.empty() || base_name == ".";
  // Files of one name can arrive in one millisecond (several senders, one batch): each gets a name
  // of its own, and none replaces a file that is there already.
  for (int n = 1; n <= kNameTries; ++n) {
    std::string stamp = n == 1 ? std::to_string(now) : fmt::format("{}-{}", now, n);
    std::string file = unnamed ? fmt::format("file_{}.bin", stamp) : fmt::format("{}_{}", stamp, base_name);
    auto st = base::WriteFileExclusiveAt(dir->get(), shown, file, data, 0600);
    if (st) return base::JoinPath(shown, file);
    if (!st.error().Is(base::ErrorKind::kAlreadyExists)) return base::Err(st.error());
  }
  return base::Errf("{} 中 {} 的同名文件过多", shown, unnamed ? "file_*.bin" : base_name);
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
  // Who to tell, and with which context token, when the stop leaves a message of this sender
  // unanswered.
  std::optional<Piece> unanswered;
  auto note = [&](const Piece& p) {
    if (!unanswered) unanswered.emplace();
    unanswered->from_id = p.from_id;
    unanswered->context_token = p.context_token;
  };
  while (!ctx_.IsDone()) {
    auto first = queue->Recv(ctx_);
    if (!first) break;
    std::vector<Piece> batch;
    batch.push_back(std::move(*first));
    for (;;) {
      auto [wait_ctx, cancel] = base::WithTimeout(ctx_, window);
      auto next = queue->Recv(wait_ctx);
      cancel();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    if (ctx_.IsDone()) {
      note(batch.back());
      break;
    }
    Piece last;
    last.from_id = batch.front().from_id;
    last.context_token = batch.back().context_token;
    if (!RunTurn(std::move(batch), *queue)) note(last);
  }
  // The daemon stops: the sender of a message that was taken from the service but not answered is
  // told so, once, and may send it again.
  while (auto p = queue->TryRecv()) note(*p);
  if (!unanswered) return;
  Log(fmt::format("⏹ 渠道停止,{} 的消息未处理完,已告知对方重发\n", unanswered->from_id));
  if (auto st = SendLate(*bot_, unanswered->from_id, unanswered->context_token, kStopped); !st) {
    Log(fmt::format("停止通知发送失败: {}\n", st.error().Message()));
  }
}

bool UserMux::RunTurn(std::vector<Piece> batch, Queue& queue) {
  std::vector<Piece> kept;
  for (auto& p : batch) {
    ResolveMedia(p, ctx_, workspace_);
    if (!p.text.empty() || !p.images.empty()) kept.push_back(std::move(p));
  }
  // A download the stop cut short leaves a piece without its media: it was not handled.
  if (ctx_.IsDone()) return false;
  if (kept.empty()) return true;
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
    return true;
  }
  auto entry = pool_->Get(from);
  if (!entry) {
    Log(fmt::format("组装 agent 失败: {}\n", entry.error().Message()));
    (void)bot_->SendMessage(ctx_, from, token, std::string(kUnavailable));
    return true;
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

  if (!reply && ctx_.IsDone()) {
    Log("   ⏹ 本轮被停止打断\n");
    return false;
  }
  if (reply) {
    Log("   ✔ 一轮完成\n");
    std::string answer = base::TrimSpace(*reply);
    if (answer.empty()) return true;
    base::Status st = SendReply(*bot_, ctx_, from, token, answer);
    // The stop came while the reply went out: it still goes, on a deadline of its own.
    if (!st && ctx_.IsDone()) st = SendLate(*bot_, from, token, answer);
    if (!st) {
      Log(fmt::format("回复发送失败: {}\n", st.error().Message()));
      if (auto told = SendReply(*bot_, ctx_, from, token, std::string(kReplyLost)); !told) {
        Log(fmt::format("回复丢失的通知也没能发出: {}\n", told.error().Message()));
      }
      return true;
    }
    std::string excerpt = term::ClipRunes(answer, kReplyRunes);
    if (excerpt != answer) excerpt.resize(excerpt.size() - term::kEllipsis.size());
    Log(fmt::format("✉️  已回复: {}…\n", excerpt));
    return true;
  }
  Log(fmt::format("agent 执行失败: {}\n(已重置该用户会话,下条消息从新会话开始)\n", reply.error().Message()));
  pool_->Drop(from);
  (void)bot_->SendMessage(ctx_, from, token, std::string(kUnavailable));
  return true;
}

}  // namespace vyx::weixin

#include "vyx-harness/weixin/routing.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/weixin/media.h"

namespace vyx::weixin {
namespace {

constexpr size_t kQueueSize = 64;
constexpr size_t kPayloadBytes = 800;
constexpr std::string_view kUnavailable = "⚠️ AI 服务暂时不可用,请稍后再试";
constexpr std::string_view kReplyLost = "⚠️ 刚才的回复没能发出(已重试多次),请重新发送你的消息";
constexpr std::string_view kStopped = "⚠️ 微信 agent 已停止,你刚才的消息没有处理完,请稍后重新发送";
constexpr std::string_view kBusy = "⚠️ 消息太多,这一条没有处理,请稍后重新发送";
constexpr std::string_view kSteered = "⏩ 已并入当前任务（当前步骤后生效）";
// Inbound files of one name in one millisecond get numbered names; past this many, the save fails.
constexpr int kNameTries = 1000;
// A saved file's whole name at most, in bytes: a file system's limit is 255, and a write goes
// through a temporary whose name is longer still.
constexpr size_t kSavedNameBytes = 200;
// An extension up to this long is kept when a name is shortened.
constexpr size_t kKeptExtensionBytes = 24;

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
base::Status SendLate(const Client& bot, const Outgoing& out) {
  auto [late_ctx, cancel] = base::WithTimeout(base::Context::Background(), CurrentTuning().farewell);
  base::Status st = bot.SendMessage(late_ctx, out.to, out.context_token, out.text, out.client_id);
  cancel();
  return st;
}

std::vector<Ticket> Tickets(const std::vector<Piece>& pieces) {
  std::vector<Ticket> out;
  for (const auto& p : pieces) out.push_back(p.ticket);
  return out;
}

// What the sender is told about what could not be received.
std::string LostNotice(const std::vector<Lost>& lost) {
  std::vector<std::string> what;
  for (const auto& l : lost) what.push_back(l.what);
  return "⚠️ 没能接收你发来的" + base::Join(what, "、") + ",请重新发送";
}

// The name a received file is saved under, after the time stamp: its last path element with NUL
// made "_", shortened to `room` bytes (its extension kept).
std::string SavedName(std::string name, size_t room) {
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name.size() <= room) return name;
  std::string ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= kKeptExtensionBytes) {
    ext = name.substr(dot);
  }
  std::string_view stem(name.data(), name.size() - ext.size());
  return std::string(base::utf8::TruncateBytes(stem, room - ext.size())) + ext;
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

// Voice items whose transcription is missing: the sender's words never reach the agent.
std::vector<Lost> UntranscribedVoice(const base::Json& msg) {
  std::vector<Lost> lost;
  auto items = msg.find("item_list");
  if (items == msg.end() || !items->is_array()) return lost;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    auto voice = item.find("voice_item");
    if (voice == item.end() || !voice->is_object()) continue;
    auto text = item.find("text_item");
    bool typed = text != item.end() && !JsonText(*text, "text").empty();
    if (!typed && JsonText(*voice, "text").empty()) lost.push_back(Lost{"语音", "没有转写文字"});
  }
  return lost;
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
  p.lost = UntranscribedVoice(msg);
  if (p.text.empty() && !p.media_msg && p.lost.empty()) {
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
    std::string file = unnamed ? fmt::format("file_{}.bin", stamp)
                               : stamp + "_" + SavedName(base_name, kSavedNameBytes - stamp.size() - 1);
    auto st = base::WriteFileExclusiveAt(dir->get(), shown, file, data, 0600);
    if (st) return base::JoinPath(shown, file);
    if (!st.error().Is(base::ErrorKind::kAlreadyExists)) return base::Err(st.error());
  }
  return base::Errf("{} 中 {} 的同名文件过多", shown, unnamed ? "file_*.bin" : base_name);
}

void ResolveMedia(Piece& piece, const base::Context& ctx, const std::string& workspace) {
  if (!piece.media_msg) return;
  InboundMedia media = ExtractMedia(ctx, *piece.media_msg);
  piece.media_msg.reset();
  for (auto& img : media.images) piece.images.push_back(tools::Image{std::move(img.mime), std::move(img.b64)});
  for (auto& lost : media.lost) piece.lost.push_back(std::move(lost));
  for (const auto& file : media.files) {
    auto saved = SaveInboundFile(workspace, file.name, file.data);
    if (!saved) {
      Log(fmt::format("⚠️ 入站文件落盘失败: {}\n", saved.error().Message()));
      piece.lost.push_back(Lost{FileLabel(file.name), saved.error().Message()});
      continue;
    }
    std::string notice = "用户发送了文件 " + *saved + "，已保存到工作区，可用文件工具读取";
    piece.text = piece.text.empty() ? notice : piece.text + "\n" + notice;
  }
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
  const auto gap = CurrentTuning().notice_gap;
  base::MutexLock lock(mu_);
  auto it = last_.find(id);
  if (it != last_.end() && now - it->second < gap) return false;
  // Only the senders told within the gap are remembered: strangers do not pile up.
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= gap; });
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
  if (auto kept = kept_.find(id); kept != kept_.end()) {
    e.agent->RestoreFull(kept->second.history, "");
    e.harness->SetCacheKey(kept->second.cache_key);
    kept_.erase(kept);
  }
  e.agent->SetOnEvent(EventLog);
  e.agent->SetOnSteerTaken([host](const std::string& text) { host->SteerTaken(text); });
  entries_[id] = e;
  return e;
}

void AgentPool::Release(const std::string& id) {
  std::shared_ptr<agent::Harness> h;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    h = it->second.harness;
    kept_[id] = Kept{it->second.agent->History(), h->CacheKey()};
    entries_.erase(it);
  }
  h->StopBackground();
  h->Close();
}

void AgentPool::Drop(const std::string& id) {
  std::shared_ptr<agent::Harness> h;
  {
    base::MutexLock lock(mu_);
    kept_.erase(id);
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
    kept_.erase(id);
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

UserMux::UserMux(base::Context ctx, std::shared_ptr<Client> bot, AgentPool* pool, std::string workspace,
                 std::shared_ptr<Ledger> ledger)
    : ctx_(std::move(ctx)),
      bot_(std::move(bot)),
      pool_(pool),
      workspace_(std::move(workspace)),
      ledger_(std::move(ledger)),
      courier_(ctx_, bot_, ledger_) {}

UserMux::~UserMux() { Wait(); }

std::shared_ptr<UserMux::Queue> UserMux::QueueLocked(const std::string& id) {
  if (auto q = chs_.find(id); q != chs_.end()) return q->second;
  // Tasks that ended idle are joined here, so that they do not pile up.
  for (auto& t : ended_) t.join();
  ended_.clear();
  auto queue = std::make_shared<Queue>(kQueueSize);
  chs_[id] = queue;
  const uint64_t task = next_task_++;
  tasks_.emplace(task, std::thread([this, id, queue, task] { UserLoop(id, queue, task); }));
  return queue;
}

void UserMux::Push(Piece piece) {
  {
    // Under the lock: a question's end moves what waited for it ahead of this piece, or after.
    base::MutexLock lock(mu_);
    auto ask = asks_.find(piece.from_id);
    std::shared_ptr<Queue> queue = ask != asks_.end() ? ask->second : QueueLocked(piece.from_id);
    if (queue->TrySend(piece)) return;
  }
  TellBusy(std::move(piece));
}

void UserMux::TellBusy(Piece piece) {
  Log(fmt::format("⚠️ {} 的消息队列满(上一轮还在处理),已丢弃并告知对方\n", piece.from_id));
  // The poll loop never waits: the courier tells the sender.
  Outgoing out = Message(piece.from_id, piece.context_token, kBusy, "");
  courier_.Deliver(ledger_->Promise({piece.ticket}, out), out);
}

std::shared_ptr<base::Chan<Piece>> UserMux::BeginAsk(const std::string& id) {
  // Messages wait for the question in order: the first with text answers it, the others go on
  // once it has ended.
  auto q = std::make_shared<Queue>(kQueueSize);
  base::MutexLock lock(mu_);
  asks_[id] = q;
  return q;
}

void UserMux::EndAsk(const std::string& id, std::vector<Piece> first) {
  std::vector<Piece> busy;
  {
    base::MutexLock lock(mu_);
    std::vector<Piece> waiting = std::move(first);
    if (auto it = asks_.find(id); it != asks_.end()) {
      // A message that came as the question ended was no answer: it goes on as any other.
      while (auto p = it->second->TryRecv()) waiting.push_back(std::move(*p));
      asks_.erase(it);
    }
    if (waiting.empty()) return;
    auto queue = QueueLocked(id);
    for (auto& p : waiting) {
      if (!queue->TrySend(p)) busy.push_back(std::move(p));
    }
  }
  for (auto& p : busy) TellBusy(std::move(p));
}

void UserMux::Finish(const std::vector<Piece>& pieces) { ledger_->Finish(Tickets(pieces)); }

void UserMux::ResendUnsent() {
  for (auto& [promise, out] : ledger_->Unsent()) {
    Log(fmt::format("📤 补发上次停止前未确认送达的消息给 {}\n", out.to));
    // A file of an earlier version does not say: every message but the lost reply's notice was a
    // reply then.
    if (!out.fallback) out.fallback = out.text == kReplyLost ? "" : std::string(kReplyLost);
    courier_.Deliver(promise, std::move(out));
  }
}

void UserMux::Wait() {
  std::vector<std::thread> tasks;
  {
    base::MutexLock lock(mu_);
    for (auto& [n, t] : tasks_) tasks.push_back(std::move(t));
    tasks_.clear();
    for (auto& t : ended_) tasks.push_back(std::move(t));
    ended_.clear();
  }
  for (auto& t : tasks) t.join();
  courier_.Wait();
}

base::Status UserMux::Settle(const std::vector<Piece>& pieces, const std::string& token, const std::string& text,
                             std::string_view fallback) {
  Outgoing out = Message(pieces.front().from_id, token, text, std::string(fallback));
  const uint64_t promise = ledger_->Promise(Tickets(pieces), out);
  const auto began = Courier::Clock::now();
  base::Status st = bot_->SendMessage(ctx_, out.to, out.context_token, out.text, out.client_id);
  if (st) {
    ledger_->Keep(promise);
    courier_.Reached();
    return st;
  }
  // The sender's next messages do not wait for it.
  courier_.Deliver(promise, std::move(out), st.error(), began);
  return st;
}

bool UserMux::EndIdle(const std::string& id, const Queue& queue, uint64_t task) {
  // No turn of the sender runs: this task is the only one that starts them.
  pool_->Release(id);
  base::MutexLock lock(mu_);
  // A piece that came meanwhile is taken by this task (its turn builds the harness again); at the
  // daemon's stop the task ends as every other does.
  auto self = tasks_.find(task);
  if (ctx_.IsDone() || queue.Size() > 0 || self == tasks_.end()) return false;
  chs_.erase(id);
  ended_.push_back(std::move(self->second));
  tasks_.erase(self);
  return true;
}

void UserMux::UserLoop(const std::string& id, std::shared_ptr<Queue> queue, uint64_t task) {
  const auto window = CurrentTuning().batch_window;
  const auto idle = CurrentTuning().idle;
  // Taken from the service and not answered when the stop came.
  std::vector<Piece> unanswered;
  auto keep = [&](std::vector<Piece> pieces) {
    for (auto& p : pieces) unanswered.push_back(std::move(p));
  };
  while (!ctx_.IsDone()) {
    auto [idle_ctx, cancel_idle] = base::WithTimeout(ctx_, idle);
    auto first = queue->Recv(idle_ctx);
    cancel_idle();
    if (!first) {
      if (ctx_.IsDone()) break;
      if (EndIdle(id, *queue, task)) return;
      continue;
    }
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
      keep(std::move(batch));
      break;
    }
    keep(RunTurn(std::move(batch), *queue));
  }
  // The daemon stops: the sender of a message that was taken from the service but not answered is
  // told so, once, and may send it again. A notice that cannot go out (or a kill before it is
  // known to have gone) leaves the messages unfinished: the service delivers them again after the
  // next start, and they are answered then.
  while (auto p = queue->TryRecv()) unanswered.push_back(std::move(*p));
  if (unanswered.empty()) return;
  const Piece& last = unanswered.back();
  Log(fmt::format("⏹ 渠道停止,{} 的消息未处理完,已告知对方重发\n", last.from_id));
  if (auto st = SendLate(*bot_, Message(last.from_id, last.context_token, kStopped)); !st) {
    Log(fmt::format("停止通知发送失败: {}\n", st.error().Message()));
    return;
  }
  Finish(unanswered);
}

std::vector<Piece> UserMux::RunTurn(std::vector<Piece> batch, Queue& queue) {
  std::vector<Lost> lost;
  const Piece* last_kept = nullptr;
  for (auto& p : batch) {
    ResolveMedia(p, ctx_, workspace_);
    lost.insert(lost.end(), p.lost.begin(), p.lost.end());
    if (!p.text.empty() || !p.images.empty()) last_kept = &p;
  }
  // A download the stop cut short leaves a piece without its media: it was not handled.
  if (ctx_.IsDone()) return batch;
  const std::string from = batch.front().from_id;
  const std::string token = (last_kept != nullptr ? *last_kept : batch.back()).context_token;
  if (last_kept == nullptr) {
    if (lost.empty()) {
      Finish(batch);
    } else {
      (void)Settle(batch, token, LostNotice(lost));
    }
    return {};
  }
  if (!lost.empty()) courier_.Notify(Message(from, token, LostNotice(lost)), kReplyTries);
  std::vector<std::string> texts;
  std::vector<tools::Image> images;
  size_t kept = 0;
  for (auto& p : batch) {
    if (p.text.empty() && p.images.empty()) continue;
    ++kept;
    if (!p.text.empty()) texts.push_back(p.text);
    for (auto& img : p.images) images.push_back(std::move(img));
  }
  if (texts.empty()) texts.push_back("用户发送了图片，请查看");
  for (const auto& l : lost) texts.push_back("用户发送的" + l.what + "没能接收(" + l.why + ")");
  std::string text = base::Join(texts, "\n");
  if (kept > 1) Log(fmt::format("🧩 已合并 {} 条消息(含 {} 张图片)\n", kept, images.size()));
  Log(fmt::format("📩 收到消息: {}\n", DisplayText(text, images.size())));

  if (IsNewSession(base::TrimSpace(text))) {
    pool_->Drop(from);
    (void)Settle(batch, token, "🆕 已开启新会话");
    return {};
  }
  auto entry = pool_->Get(from);
  if (!entry) {
    Log(fmt::format("组装 agent 失败: {}\n", entry.error().Message()));
    (void)Settle(batch, token, std::string(kUnavailable));
    return {};
  }
  entry->host->SetTurnToken(token);

  // The steering task: texts that come during the turn join it; everything else waits. A text is
  // confirmed to its sender once a step of the turn has taken it.
  struct Arrival {
    Piece piece;
    bool steered = false;
    bool taken = false;
  };
  base::Mutex arrivals_mu;
  std::vector<Arrival> arrivals;
  entry->host->SetOnSteerTaken([&](const std::string&) {
    base::MutexLock lock(arrivals_mu);
    auto a = std::find_if(arrivals.begin(), arrivals.end(), [](const Arrival& a) { return a.steered && !a.taken; });
    if (a == arrivals.end()) return;
    a->taken = true;
    courier_.Notify(Message(a->piece.from_id, a->piece.context_token, kSteered));
  });
  auto [over, end_turn] = base::WithCancel(base::Context::Background());
  std::thread steering([&, over = over] {
    auto handle = [&](Piece p) {
      std::string t = base::TrimSpace(p.text);
      bool steer = !t.empty() && !p.media_msg && p.images.empty() && p.lost.empty() && !IsNewSession(t);
      base::MutexLock lock(arrivals_mu);
      if (steer) {
        entry->agent->Steer(t);
        Log(fmt::format("⏩ 交给进行中的一轮: {}\n", t));
      }
      arrivals.push_back(Arrival{std::move(p), steer});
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
  entry->host->SetOnSteerTaken(nullptr);
  // A "/new" answered to a question stopped this harness; it is closed now that the turn is over.
  pool_->CloseRetired(from);

  // The turn answers its batch, the answers to its questions and the steered texts its steps
  // took. Those that came during its last step (still queued in the agent) make the next batch,
  // with the pieces held back.
  std::vector<Piece> answered = std::move(batch);
  for (auto& p : entry->host->TakeAnswers()) answered.push_back(std::move(p));
  std::vector<Piece> next;
  (void)entry->agent->DrainSteer();  // they go on as pieces of the next batch
  {
    base::MutexLock lock(arrivals_mu);
    for (auto& a : arrivals) (a.taken ? answered : next).push_back(std::move(a.piece));
  }
  for (auto& p : next) Push(std::move(p));

  if (!reply && ctx_.IsDone()) {
    Log("   ⏹ 本轮被停止打断\n");
    return answered;
  }
  if (reply) {
    Log("   ✔ 一轮完成\n");
    std::string answer = base::TrimSpace(*reply);
    if (answer.empty()) {
      Finish(answered);
      return {};
    }
    if (auto st = Settle(answered, token, answer, kReplyLost); st) LogReplied(answer);
    return {};
  }
  Log(fmt::format("agent 执行失败: {}\n(已重置该用户会话,下条消息从新会话开始)\n", reply.error().Message()));
  pool_->Drop(from);
  (void)Settle(answered, token, std::string(kUnavailable));
  return {};
}

}  // namespace vyx::weixin

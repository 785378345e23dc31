#include "vyx-harness/wikinode/node.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace vyx::wikinode {
namespace {

constexpr auto kDefaultInterval = std::chrono::seconds(15);
constexpr auto kLeaveLimit = std::chrono::seconds(5);

const char* const kTasks = "tasks";
const char* const kMessages = "task-messages";
const char* const kNodes = "nodes";

// The task ids of a message's "task" link, or none when the link is not a list.
std::optional<std::vector<int64_t>> LinkedTasks(const Record& message) {
  if (!message.is_object()) return std::nullopt;
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return std::nullopt;
  auto link = data->find("task");
  if (link == data->end() || !link->is_array()) return std::nullopt;
  std::vector<int64_t> ids;
  for (const auto& v : *link) {
    if (auto id = WholeNumber(v)) ids.push_back(*id);
  }
  return ids;
}

// data[key] as an integer, or none.
std::optional<int64_t> DataId(const Record& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto data = record.find("data");
  if (data == record.end() || !data->is_object()) return std::nullopt;
  auto it = data->find(key);
  if (it == data->end()) return std::nullopt;
  return WholeNumber(*it);
}

std::string Backup(const std::string& state_file) { return state_file + ".bak"; }

// Runs fn with ctx, or with a short context of its own once ctx has ended: a stop still settles
// what it interrupted.
template <typename Fn>
auto Settling(const base::Context& ctx, Fn fn) {
  if (!ctx.IsDone()) return fn(ctx);
  auto [late, cancel] = base::WithTimeout(base::Context::Background(), kLeaveLimit);
  auto out = fn(late);
  cancel();
  return out;
}

// The address a host stands for: an address as written, else the smallest IPv4 address it resolves
// to (the smallest IPv6 one when it has none), so that the order the resolver gives changes nothing;
// the name itself in lower case when it does not resolve.
std::string HostAddress(std::string host) {
  host = base::ToLowerAscii(host);
  while (host.size() > 1 && host.back() == '.') host.pop_back();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return host;
  std::optional<uint32_t> v4;
  std::optional<std::array<uint8_t, 16>> v6;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::optional<uint32_t> ip4;
    if (a->ai_family == AF_INET) {
      ip4 = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& addr = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&addr)) {
        // ::ffff:127.0.0.1 is 127.0.0.1.
        uint32_t mapped;
        std::memcpy(&mapped, addr.s6_addr + 12, 4);
        ip4 = ntohl(mapped);
      } else {
        std::array<uint8_t, 16> ip;
        std::memcpy(ip.data(), addr.s6_addr, 16);
        v6 = v6 ? std::min(*v6, ip) : ip;
      }
    }
    if (ip4) v4 = v4 ? std::min(*v4, *ip4) : *ip4;
  }
  ::freeaddrinfo(found);
  char text[INET6_ADDRSTRLEN] = {};
  if (v4) {
    in_addr ip{htonl(*v4)};
    return ::inet_ntop(AF_INET, &ip, text, sizeof text) != nullptr ? text : host;
  }
  if (v6) return ::inet_ntop(AF_INET6, v6->data(), text, sizeof text) != nullptr ? text : host;
  return host;
}

}  // namespace

std::string ServiceIdentity(const std::string& url) {
  auto parsed = base::ParseUrl(url);
  if (!parsed) return url;
  std::string path = base::NormalizedPath(parsed->path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = fmt::format("{}://{}:{}{}", parsed->scheme, HostAddress(parsed->host), parsed->PortOr(), path);
  if (!parsed->query.empty()) out += "?" + base::NormalizedQuery(parsed->query);
  return out;
}

std::string StateFile(const std::string& settings_home, const std::string& url, const std::string& name) {
  std::string key = base::Sha256Hex(ServiceIdentity(url) + "\n" + name).substr(0, 16);
  return base::JoinPath(base::JoinPath(settings_home, "wikinode"), "answered-" + key + ".json");
}

std::string EarlierStateFile(const std::string& settings_home, const std::string& url, const std::string& name) {
  std::string key = base::Sha256Hex(url + "\n" + name).substr(0, 16);
  return base::JoinPath(base::JoinPath(settings_home, "wikinode"), "answered-" + key + ".json");
}

void Node::LoadState() {
  if (cfg_.state_file.empty()) return;
  bool damaged = false;
  std::vector<std::string> paths = {cfg_.state_file, Backup(cfg_.state_file)};
  // Kept under another name by an earlier version: read while this node has none of its own.
  if (!cfg_.earlier_state_file.empty() && !base::FileExists(cfg_.state_file) &&
      !base::FileExists(Backup(cfg_.state_file))) {
    paths.push_back(cfg_.earlier_state_file);
  }
  for (const std::string& path : paths) {
    auto data = base::ReadFile(path);
    if (!data) {
      if (data.error().Is(base::ErrorKind::kNotFound)) continue;
      logf_(fmt::format("读取节点状态失败: {}", data.error().Message()));
    } else if (ReadState(*data)) {
      if (damaged) logf_(fmt::format("改用节点状态的备份 {}", path));
      return;
    } else {
      logf_(fmt::format("节点状态 {} 无法解析", path));
    }
    damaged = true;
  }
  if (damaged) logf_("节点状态无法读取，从空记录开始（已回复的提问以节点的回复为准）");
}

bool Node::ReadState(const std::string& text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return false;
  auto ids = parsed->find("answered");
  if (ids == parsed->end() || !ids->is_array()) return false;
  for (const auto& id : *ids) {
    if (id.is_number_integer()) answered_.insert(id.get<int64_t>());
  }
  auto owed = parsed->find("write_backs");
  if (owed == parsed->end() || !owed->is_array()) return true;
  for (const auto& w : *owed) {
    if (!w.is_object()) continue;
    auto id = w.find("task");
    auto fields = w.find("fields");
    if (id == w.end() || !id->is_number_integer() || fields == w.end() || !fields->is_object()) continue;
    auto text = [&w](const char* key) {
      auto it = w.find(key);
      return it != w.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    write_backs_.push_back(WriteBack{id->get<int64_t>(), *fields, text("message"), text("log")});
  }
  return true;
}

void Node::SaveState() {
  if (cfg_.state_file.empty()) return;
  base::Json owed = base::Json::array();
  for (const auto& w : write_backs_) {
    owed.push_back({{"task", w.task_id}, {"fields", w.fields}, {"message", w.message}, {"log", w.done_log}});
  }
  base::Json state = {{"answered", answered_}, {"write_backs", std::move(owed)}};
  const std::string text = base::WriteJson(state) + "\n";
  base::Status st = base::MkdirAll(base::DirName(cfg_.state_file), 0755);
  // Two copies, each replaced whole: one that something damages leaves the other.
  if (st) st = base::WriteFileAtomic(cfg_.state_file, text, 0600);
  if (st) st = base::WriteFileAtomic(Backup(cfg_.state_file), text, 0600);
  // What was posted stays posted, and the replies tell what was answered; a result that the service
  // did not take may be lost, and its task is then run again at the next start.
  if (!st) logf_(fmt::format("保存节点状态失败: {}", st.error().Message()));
}

base::Result<std::string> ExecutorFunc::Answer(const base::Context& ctx, const std::string& title,
                                               const std::string& content, const std::string& sender) {
  if (!answer) return std::string("收到（本节点暂不支持回答，请联系任务派发人）。");
  return answer(ctx, title, content, sender);
}

base::Result<std::string> ExecutorFunc::RunTask(const base::Context& ctx, const std::string& title,
                                                const std::string& detail) {
  return run_task(ctx, title, detail);
}

std::string Today() {
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  return fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

int CapOverlap(const Record& task, const std::vector<std::string>& caps) {
  std::unordered_set<std::string> set;
  for (const auto& c : caps) set.insert(base::ToLowerAscii(base::TrimSpace(c)));
  if (!task.is_object()) return 0;
  auto data = task.find("data");
  if (data == task.end() || !data->is_object()) return 0;
  auto tags = data->find("tags");
  if (tags == data->end() || !tags->is_array()) return 0;
  int n = 0;
  for (const auto& tag : *tags) {
    if (tag.is_string() && set.count(base::ToLowerAscii(base::TrimSpace(tag.get<std::string>()))) > 0) ++n;
  }
  return n;
}

void SortTasksByCaps(std::vector<Record>& tasks, const std::vector<std::string>& caps) {
  std::vector<std::pair<int, Record>> keyed;
  keyed.reserve(tasks.size());
  for (auto& t : tasks) keyed.emplace_back(CapOverlap(t, caps), std::move(t));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return IdOf(a.second).value_or(0) < IdOf(b.second).value_or(0);
  });
  tasks.clear();
  for (auto& k : keyed) tasks.push_back(std::move(k.second));
}

Node::Node(std::shared_ptr<Executor> exec, LogFn logf, Config cfg)
    : cfg_(std::move(cfg)), client_(cfg_.url, cfg_.token, cfg_.request_limit), exec_(std::move(exec)), logf_(std::move(logf)) {
  if (!logf_) logf_ = [](const std::string&) {};
  client_.SetLog(logf_);
  if (cfg_.interval <= std::chrono::nanoseconds(0)) cfg_.interval = kDefaultInterval;
}

base::Result<std::unique_ptr<Node>> Node::New(std::shared_ptr<Executor> exec, LogFn logf, Config cfg) {
  if (cfg.url.empty() || cfg.token.empty() || cfg.name.empty()) {
    return base::Errf("wikinode 需要 url / token / name 三个配置");
  }
  std::unique_ptr<Node> node(new Node(std::move(exec), std::move(logf), std::move(cfg)));
  if (const std::string& state = node->cfg_.state_file; !state.empty()) {
    VYX_RETURN_IF_ERROR(base::MkdirAll(base::DirName(state), 0755));
    auto lock = base::LockFile(state + ".lock", false);
    if (!lock && lock.error().Is(base::ErrorKind::kAlreadyExists)) {
      return base::Errf("节点 {} 已在运行:同一服务上同名的节点只能运行一个(状态文件 {})", node->cfg_.name, state);
    }
    if (!lock) return base::Err(lock.error());
    node->lock_ = std::move(*lock);
  }
  node->LoadState();
  return node;
}

base::Status Node::Run(const base::Context& ctx) {
  const std::string every = base::DurationText(cfg_.interval);
  logf_(fmt::format("任务节点已启动：{} → {}（能力 {}，间隔 {}）", cfg_.name, cfg_.url, base::ListText(cfg_.caps),
                    every));
  while (true) {
    if (auto st = Cycle(ctx); !st) {
      if (ctx.IsDone()) break;
      logf_(fmt::format("这一轮失败，{} 后重试: {}", every, st.error().Message()));
    }
    if (ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(cfg_.interval))) break;
  }
  Leave();
  return base::Ok();
}

base::Status Node::Cycle(const base::Context& ctx) {
  if (auto st = Heartbeat(ctx); !st) logf_(fmt::format("节点登记失败（不影响领任务）: {}", st.error().Message()));
  if (auto st = AnswerMessages(ctx); !st) logf_(fmt::format("回消息失败: {}", st.error().Message()));
  RetryWriteBacks(ctx);
  VYX_ASSIGN_OR_RETURN(auto claimed, Claim(ctx));
  if (!claimed) return base::Ok();

  const int64_t id = IdOf(claimed->record).value_or(0);
  const std::string title = TitleOf(claimed->record);
  const std::string detail = DataText(claimed->record, "detail");
  logf_(fmt::format("领取任务 #{}《{}》", id, title));
  // A claim that a stop cut short is put back without a run.
  auto result = ctx.IsDone() ? base::Result<std::string>(base::Err(*ctx.Err())) : exec_->RunTask(ctx, title, detail);
  const std::string date = Today();
  if (!result && ctx.IsDone()) {
    // Stopped mid-run: the task goes back to the open ones rather than stay claimed by a node
    // that is leaving.
    auto st = WriteBackTask(ctx, *claimed,
                            WriteBack{id, {{"status", "待领取"}, {"claimed_by", ""}, {"claimed_at", ""}}, "",
                                      fmt::format("任务 #{}《{}》被停止打断，已放回待领取", id, title)});
    if (!st) return base::Err(base::Error::Wrapped("放回任务", st.error()));
    return base::Err(result.error());
  }
  if (!result) {
    const std::string why = result.error().Message();
    auto st = WriteBackTask(ctx, *claimed,
                            WriteBack{id, {{"status", "失败"}, {"result", "执行失败：" + why}, {"done_on", date}},
                                      "任务执行失败：" + why, ""});
    if (!st) return base::Err(base::Error::Wrapped("回写失败状态", st.error()));
    return base::Ok();
  }
  auto st = WriteBackTask(ctx, *claimed,
                          WriteBack{id, {{"status", "待确认"}, {"result", *result}, {"done_on", date}},
                                    FirstLine(*result), fmt::format("任务 #{}《{}》已完成，等确认", id, title)});
  if (!st) return base::Err(base::Error::Wrapped("回写待确认", st.error()));
  return base::Ok();
}

base::Status Node::WriteBackTask(const base::Context& ctx, const Claimed& claimed, WriteBack wb) {
  base::Status st = Settling(ctx, [&](const base::Context& c) { return Deliver(c, wb, claimed.version); });
  if (st) return st;
  logf_(fmt::format("任务 #{} 的结果已保存，之后每一轮重新回写", wb.task_id));
  write_backs_.push_back(std::move(wb));
  SaveState();
  return st;
}

base::Status Node::Deliver(const base::Context& ctx, const WriteBack& wb, int64_t version) {
  VYX_RETURN_IF_ERROR(client_.RecordUpdate(ctx, wb.task_id, wb.fields, version));
  Announce(ctx, wb);
  return base::Ok();
}

void Node::Announce(const base::Context& ctx, const WriteBack& wb) {
  // The task holds the whole outcome; the message only tells the thread.
  if (!wb.message.empty()) {
    (void)client_.RecordCreate(ctx, kMessages,
                               {{"task", base::Json::array({wb.task_id})}, {"from", cfg_.name}, {"kind", "结果"}, {"content", wb.message}});
  }
  if (!wb.done_log.empty()) logf_(wb.done_log);
}

base::Result<bool> Node::Applied(const base::Context& ctx, const WriteBack& wb) {
  const std::string status = wb.fields.value("status", "");
  VYX_ASSIGN_OR_RETURN(auto tasks, client_.RecordListAll(ctx, kTasks, {{"claimed_by", cfg_.name}, {"status", status}}));
  return std::any_of(tasks.begin(), tasks.end(), [&](const Record& t) {
    return IdOf(t) == wb.task_id && DataText(t, "status") == status &&
           DataText(t, "result") == wb.fields.value("result", "");
  });
}

void Node::RetryWriteBacks(const base::Context& ctx) {
  if (write_backs_.empty()) return;
  auto running = Running(ctx);
  if (!running) {
    logf_(fmt::format("重新回写任务结果失败，下一轮再试: {}", running.error().Message()));
    return;
  }
  std::vector<WriteBack> left;
  for (auto& wb : write_backs_) {
    auto task = std::find_if(running->begin(), running->end(), [&](const Record& r) { return IdOf(r) == wb.task_id; });
    if (task == running->end()) {
      auto applied = Applied(ctx, wb);
      if (!applied) {
        logf_(fmt::format("重新回写任务 #{} 失败，下一轮再试: {}", wb.task_id, applied.error().Message()));
        left.push_back(std::move(wb));
      } else if (*applied) {
        // The service took the write and lost its answer: only what follows it is owed.
        Announce(ctx, wb);
      } else {
        // Someone else has settled the task meanwhile: the kept outcome is no longer wanted.
        logf_(fmt::format("任务 #{} 已不在本节点进行中，放弃保存的结果", wb.task_id));
      }
      continue;
    }
    if (auto st = Deliver(ctx, wb, VersionOf(*task)); !st) {
      logf_(fmt::format("重新回写任务 #{} 失败，下一轮再试: {}", wb.task_id, st.error().Message()));
      left.push_back(std::move(wb));
    }
  }
  if (left.size() == write_backs_.size()) return;
  write_backs_ = std::move(left);
  SaveState();
}

base::Status Node::Heartbeat(const base::Context& ctx) {
  VYX_ASSIGN_OR_RETURN(auto found, client_.FindRecord(ctx, kNodes, "name", cfg_.name));
  base::Json fields = {{"status", "在线"}, {"last_seen", Today()}};
  if (!cfg_.caps.empty()) fields["caps"] = cfg_.caps;
  if (found.record) {
    auto id = IdOf(*found.record);
    if (!id) return base::Errf("nodes 记录没有数字 id");
    VYX_RETURN_IF_ERROR(client_.RecordUpdate(ctx, *id, fields, found.version));
    return base::Ok();
  }
  fields["name"] = cfg_.name;
  VYX_RETURN_IF_ERROR(client_.RecordCreate(ctx, kNodes, fields));
  return base::Ok();
}

void Node::Leave() {
  // The loop's context has ended; the offline mark gets a short one of its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLeaveLimit);
  auto found = client_.FindRecord(ctx, kNodes, "name", cfg_.name);
  if (found && found->record) {
    if (auto id = IdOf(*found->record)) {
      // Going offline is best effort: the process ends either way.
      (void)client_.RecordUpdate(ctx, *id, {{"status", "离线"}}, found->version);
    }
  }
  cancel();
  logf_("节点已下线");
}

base::Result<std::vector<Record>> Node::Running(const base::Context& ctx) {
  VYX_ASSIGN_OR_RETURN(auto tasks, client_.RecordListAll(ctx, kTasks, {{"claimed_by", cfg_.name}, {"status", "进行中"}}));
  std::erase_if(tasks, [&](const Record& t) {
    return !IdOf(t) || DataText(t, "claimed_by") != cfg_.name || DataText(t, "status") != "进行中";
  });
  return tasks;
}

bool Node::Owed(int64_t task_id) const {
  return std::any_of(write_backs_.begin(), write_backs_.end(), [&](const WriteBack& wb) { return wb.task_id == task_id; });
}

base::Result<std::optional<Node::Claimed>> Node::Claim(const base::Context& ctx) {
  if (look_for_unfinished_) {
    // Left claimed by a process that ended mid-task, or by a claim whose answer was lost.
    VYX_ASSIGN_OR_RETURN(auto running, Running(ctx));
    for (auto& task : running) {
      if (Owed(*IdOf(task))) continue;
      logf_(fmt::format("任务 #{}《{}》已由本节点领取但没有在执行，现在执行", *IdOf(task), TitleOf(task)));
      const int64_t version = VersionOf(task);
      return std::optional<Claimed>(Claimed{std::move(task), version});
    }
    look_for_unfinished_ = false;
  }
  VYX_ASSIGN_OR_RETURN(auto tasks, client_.RecordList(ctx, kTasks, {{"status", "待领取"}}));
  SortTasksByCaps(tasks, cfg_.caps);
  for (const auto& task : tasks) {
    auto id = IdOf(task);
    auto listed = task.is_object() ? task.find("version") : task.end();
    // Without a whole id it cannot be addressed; without a whole version (when it has one) it
    // cannot be claimed safely.
    if (!id || (listed != task.end() && !listed->is_null() && !WholeNumber(*listed))) {
      logf_(fmt::format("跳过任务《{}》：记录的 id 或 version 不是可用的整数", TitleOf(task)));
      continue;
    }
    const int64_t version = VersionOf(task);
    auto rec = client_.RecordUpdate(ctx, *id, {{"status", "进行中"}, {"claimed_by", cfg_.name}, {"claimed_at", Today()}},
                                    version);
    if (rec) return std::optional<Claimed>(Claimed{std::move(*rec), version + 1});
    // Another node may have been first, or the service applied the claim and lost its answer:
    // the task as it stands tells.
    auto running = Settling(ctx, [&](const base::Context& c) { return Running(c); });
    if (!running) {
      look_for_unfinished_ = true;
      return base::Err(base::Error::Wrapped(fmt::format("领取任务 #{} 后读回失败", *id), running.error()));
    }
    for (auto& mine : *running) {
      if (IdOf(mine) != id) continue;
      const int64_t now = VersionOf(mine);
      return std::optional<Claimed>(Claimed{std::move(mine), now});
    }
    if (ctx.IsDone()) break;  // a stopping node claims nothing more
  }
  return std::optional<Claimed>();
}

base::Status Node::AnswerMessages(const base::Context& ctx) {
  // Finished tasks keep "claimed_by": the service picks the ones still answered, every page.
  for (const char* status : {"进行中", "待确认"}) {
    VYX_ASSIGN_OR_RETURN(auto tasks, client_.RecordListAll(ctx, kTasks, {{"claimed_by", cfg_.name}, {"status", status}}));
    for (const auto& task : tasks) {
      auto id = IdOf(task);
      if (!id || DataText(task, "status") != status) continue;
      AnswerTask(ctx, *id, TitleOf(task), TitleAsWritten(task));
    }
  }
  return base::Ok();
}

void Node::AnswerTask(const base::Context& ctx, int64_t task_id, const std::string& title,
                      const base::Json& title_as_written) {
  // By the title exactly as the service holds it (half an emoji included); the link of each
  // message then tells whether it is this task's.
  auto messages = client_.RecordListAll(ctx, kMessages, {{"task", title_as_written}});
  if (!messages) return;  // this task waits for the next cycle
  // The questions that already have a reply of this node, whatever became of the answer to its
  // post or of the state file.
  std::set<int64_t> replied;
  for (const auto& msg : *messages) {
    if (DataText(msg, "from") != cfg_.name) continue;
    if (auto to = DataId(msg, "reply_to")) replied.insert(*to);
  }
  for (const auto& msg : *messages) {
    auto mid = IdOf(msg);
    if (!mid || answered_.count(*mid) > 0) continue;
    // The title filter also brings messages of other tasks with the same title.
    if (auto linked = LinkedTasks(msg); linked && std::find(linked->begin(), linked->end(), task_id) == linked->end()) {
      continue;
    }
    const std::string kind = DataText(msg, "kind");
    const std::string from = DataText(msg, "from");
    const std::string content = DataText(msg, "content");
    // Its own replies and results may name it; answering them would loop every cycle.
    if (from == cfg_.name) continue;
    if (kind != "提问" && content.find("@" + cfg_.name) == std::string::npos) continue;
    if (replied.count(*mid) > 0) {
      unposted_.erase(*mid);
      answered_.insert(*mid);
      SaveState();
      continue;
    }
    std::string reply;
    if (auto kept = unposted_.find(*mid); kept != unposted_.end()) {
      reply = kept->second;
    } else {
      auto answer = exec_->Answer(ctx, title, content, from);
      // Cut short by a stop: the question stays open for the next start.
      if (!answer && ctx.IsDone()) return;
      reply = answer ? *answer : "（回答失败：" + answer.error().Message() + "）";
    }
    auto posted = client_.RecordCreate(
        ctx, kMessages,
        {{"task", base::Json::array({task_id})},
         {"from", cfg_.name},
         {"kind", "消息"},
         {"content", "@" + from + " " + reply},
         {"reply_to", *mid}});
    // Only a posted reply answers the question; this one is posted again in the next cycle.
    if (!posted) {
      unposted_[*mid] = std::move(reply);
      logf_(fmt::format("回复任务 #{}《{}》上来自 {} 的消息失败，下一轮重试: {}", task_id, title, from,
                        posted.error().Message()));
      continue;
    }
    unposted_.erase(*mid);
    answered_.insert(*mid);
    SaveState();
    logf_(fmt::format("回复了任务 #{}《{}》上来自 {} 的消息", task_id, title, from));
  }
}

}  // namespace vyx::wikinode

#include "vyx-harness/server/session.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/store/session_file.h"

namespace vyx::server {

Session::Session(std::string dir, SessionMeta meta, std::shared_ptr<agent::Harness> harness, int64_t client_fp)
    : id_(meta.id),
      dir_(std::move(dir)),
      h_(std::move(harness)),
      root_(h_->Root()),
      bridges_(std::make_shared<BridgeSlot>()),
      meta_(std::move(meta)),
      archived_(meta_.archived),
      client_fp_(client_fp) {
  BridgeSlot::Install(bridges_, *root_);
  {
    base::MutexLock lock(meta_file_mu_);
    written_ = meta_;
  }
}

base::Status Session::LoadNumbering() {
  VYX_ASSIGN_OR_RETURN(int64_t last, ScanMaxSeq(dir_));
  int64_t issued = 0;
  if (auto text = base::ReadFile(IssuedPath())) {
    std::string digits = base::TrimSpace(*text);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), issued);
    if (ec != std::errc() || end != digits.data() + digits.size() || issued < 0) issued = 0;
  } else if (!text.error().Is(base::ErrorKind::kNotFound)) {
    return base::Err(text.error());
  }
  base::MutexLock lock(mu_);
  reuse_floor_ = issued;
  cur_seq_ = last;
  prev_seq_ = last;
  issued_ = issued;
  return base::Ok();
}

base::Status Session::SaveMeta() {
  base::MutexLock lock(meta_file_mu_);
  SessionMeta next = meta_;
  next.policy = written_.policy;
  VYX_RETURN_IF_ERROR(WriteMeta(dir_, next));
  written_ = std::move(next);
  return base::Ok();
}

base::Result<std::optional<std::string>> Session::ChangePolicy(const std::string& policy, bool may_widen) {
  base::MutexLock lock(meta_file_mu_);
  const std::string before = h_->Policy();
  std::optional<std::string> changed = h_->ChangePolicy(policy, may_widen);
  if (!changed) return changed;
  SessionMeta next = written_;
  next.policy = *changed;
  // Unsaved, the change is not made: a restart would not find it.
  if (auto st = WriteMeta(dir_, next); !st) {
    h_->SetPolicy(before);
    return base::Err(st.error());
  }
  written_ = std::move(next);
  return changed;
}

base::Status Session::Archive() {
  base::MutexLock lock(meta_file_mu_);
  SessionMeta next = meta_;
  next.policy = written_.policy;
  next.archived = true;
  VYX_RETURN_IF_ERROR(WriteMeta(dir_, next));
  written_ = std::move(next);
  meta_.archived = true;
  archived_.store(true);
  return base::Ok();
}

// ---- The saved history ----

namespace {

// What the newest snapshot of a conversation folder records of its history: none when there is no
// snapshot at all; a snapshot without a whole mark (written before marks were kept) gives found
// without one.
struct NewestSnap {
  bool found = false;
  int64_t n = 0;  // its number
  std::optional<HistoryMark> mark;
};

// The history mark a stored snapshot's text records; none in a snapshot without a whole one.
std::optional<HistoryMark> MarkOfSnap(std::string_view text) {
  auto json = base::ParseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto length = json->find(kSnapHistoryLength);
  auto digest = json->find(kSnapHistoryDigest);
  if (length == json->end() || !length->is_number_unsigned() || digest == json->end() || !digest->is_string()) {
    return std::nullopt;
  }
  HistoryMark mark{length->get<size_t>(), digest->get<std::string>(), "", 0};
  if (auto file = json->find(kSnapHistoryFile); file != json->end() && file->is_string()) {
    mark.file = file->get<std::string>();
  }
  return mark;
}

base::Result<NewestSnap> ReadNewestSnap(const Session& s) {
  VYX_ASSIGN_OR_RETURN(int64_t n, ScanMaxSeq(s.Dir()));
  NewestSnap newest;
  if (n == 0) return newest;
  newest.found = true;
  newest.n = n;
  VYX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(s.SnapPath(n)));
  newest.mark = MarkOfSnap(text);
  return newest;
}

// Whether a history begins with the one a mark records.
bool Holds(const store::LoadedSession& loaded, const HistoryMark& mark) {
  return loaded.messages.size() >= mark.length && store::MessagesDigest(loaded.messages, mark.length) == mark.digest;
}

// The saved history the newest snapshot records: a session file that holds it (the one the
// snapshot names first; an older build's snapshot names none, and its history is in a file of its
// own). Without a mark (snapshots of builds before marks) the session written last. A history
// that no file holds any more is no history, with `missing` saying so.
base::Result<store::LoadedSession> LoadMarked(const Session& s, const store::Store& store, int64_t n,
                                              const std::optional<HistoryMark>& mark, std::string* missing) {
  if (!mark) return store.LatestSessionFull();
  VYX_ASSIGN_OR_RETURN(std::optional<store::LoadedSession> found,
                       store.FindSession(mark->file, [&](const store::LoadedSession& l) { return Holds(l, *mark); }));
  if (found) return std::move(*found);
  if (mark->length == 0) return store::LoadedSession{};
  std::string text = fmt::format("回应 {} 记下的历史({} 条消息{})不在任何会话文件中", n, mark->length,
                                 mark->file.empty() ? "" : ",文件 " + mark->file);
  base::Log("server: conversation {}: {}", s.ID(), text);
  // An older build's snapshot, beside a history that the same build replaced (an edit whose turn
  // never ended): that history is all there is, and that build showed it.
  if (mark->file.empty()) return store.LatestSessionFull();
  *missing = std::move(text);
  return store::LoadedSession{};
}

}  // namespace

base::Status Session::RestoreSaved() {
  auto newest = ReadNewestSnap(*this);
  if (!newest) return base::Err(base::Error::WithCause("读取回应: " + newest.error().Message(), newest.error()));
  store::Store& store = *h_->Store();
  base::Result<store::LoadedSession> loaded = store::LoadedSession{};
  std::string missing;
  // Without any snapshot nothing was ever answered: the history is empty.
  if (newest->found) loaded = LoadMarked(*this, store, newest->n, newest->mark, &missing);
  if (!loaded) return base::Err(base::Error::WithCause("读取历史: " + loaded.error().Message(), loaded.error()));
  std::vector<llm::Message>& messages = loaded->messages;
  bool cut = false;
  if (const auto& mark = newest->mark; mark && messages.size() > mark->length && Holds(*loaded, *mark)) {
    base::Log("server: conversation {}: {} messages saved after the last stored response are dropped", id_,
              messages.size() - mark->length);
    messages.resize(mark->length);
    cut = true;
  }
  // Files that no load reads any more go (cut edits, compactions, a snapshot that failed).
  if (const auto& mark = newest->mark; mark && !mark->file.empty() && base::BaseName(loaded->path) == mark->file) {
    RemoveUnrecordedHistories(newest->n, mark->file);
  }
  // The next save goes on in the file the history came from (a history that does not begin with
  // it goes to a file of its own), so loads add no files. One cut back goes on in a file of its
  // own: what the file holds beyond the snapshot is another writer's turn (a vyxh that went on in
  // the folder) or a killed turn's, and stays as it is.
  const bool continued = !cut && !loaded->path.empty() && store.Continue(*loaded);
  HistoryMark saved{messages.size(), store::MessagesDigest(messages), continued ? base::BaseName(loaded->path) : "", 0};
  if (messages.empty()) {
    root_->ReplaceHistory({});
  } else {
    root_->RestoreFull(messages, loaded->system);
  }
  root_->WithHistoryGeneration([&](const auto&, uint64_t generation) { saved.generation = generation; });
  if (!loaded->cache_key.empty()) h_->SetCacheKey(loaded->cache_key);
  if (!continued) store.ResetCurrent();
  SetSavedMark(std::move(saved));
  if (!missing.empty()) {
    base::MutexLock lock(mu_);
    missing_history_ = "读取历史: " + missing;
  }
  MarkLoaded();
  return base::Ok();
}

std::string Session::MissingHistory() {
  base::MutexLock lock(mu_);
  return missing_history_;
}

void Session::RemoveUnrecordedHistories(int64_t newest, const std::string& kept) {
  store::Store& store = *h_->Store();
  // The other files, and the mark of the newest snapshot that names each (none: no snapshot does).
  std::map<std::string, std::optional<HistoryMark>> others;
  for (const store::SessionInfo& info : store.ListSessions(0)) {
    if (info.name != kept) others.emplace(info.name, std::nullopt);
  }
  size_t unnamed = others.size();
  for (int64_t n = newest; n >= 1 && unnamed > 0; --n) {
    auto text = base::ReadFile(SnapPath(n));
    if (!text) {
      if (text.error().Is(base::ErrorKind::kNotFound)) continue;  // a number never stored
      return;  // what it names cannot be told: nothing goes
    }
    std::optional<HistoryMark> mark = MarkOfSnap(*text);
    // An older build's snapshot names no file: what it recorded cannot be told either.
    if (!mark || mark->file.empty()) return;
    auto it = others.find(mark->file);
    if (it != others.end() && !it->second) {
      it->second = std::move(mark);
      --unnamed;
    }
  }
  for (const auto& [name, mark] : others) {
    auto loaded = store.Load(store::SessionInfo{name, base::JoinPath(store.SessionsDir(), name), "", std::nullopt});
    if (!loaded || loaded->path.empty()) continue;
    // Named by no snapshot (a turn that was never stored), or holding no more than the newest one
    // that names it recorded (a history an edit or a compaction replaced): no load reads it. One
    // that holds more keeps what it holds beyond.
    if (mark && !(loaded->messages.size() == mark->length && Holds(*loaded, *mark))) continue;
    if (store.RemoveUnused(name)) {
      base::Log("server: conversation {}: session file {} that no load reads is removed", id_, name);
    }
  }
}

HistoryMark Session::MarkOfHistory() const {
  HistoryMark mark;
  root_->WithHistoryGeneration([&](const std::vector<llm::Message>& messages, uint64_t generation) {
    mark.length = size_t(std::count_if(messages.begin(), messages.end(), [](const llm::Message& m) { return m.role != "system"; }));
    mark.digest = store::MessagesDigest(messages);
    mark.generation = generation;
  });
  return mark;
}

bool Session::ExtendsSaved(const HistoryMark& now) {
  HistoryMark saved;
  {
    base::MutexLock lock(mu_);
    saved = saved_;
  }
  if (now.length < saved.length) return false;
  // Only appended to since: no need to encode it again.
  if (now.generation == saved.generation && saved.generation != 0) return true;
  bool begins = false;
  root_->WithHistory([&](const std::vector<llm::Message>& messages) {
    begins = store::MessagesDigest(messages, saved.length) == saved.digest;
  });
  return begins;
}

void Session::SetSavedMark(HistoryMark mark) {
  base::MutexLock lock(mu_);
  saved_ = std::move(mark);
  missing_history_.clear();
  loaded_digest_.clear();  // a save since: the saved history is what a load gives
}

// ---- Unloading ----

namespace {

// The digest of what saving the root's history now would write (see store::Store::SavedDigest).
std::string HistoryDigest(const agent::Harness& h) {
  std::string key = h.CacheKey();
  std::string digest;
  const uint64_t sequence = h.Store()->Sequence();
  h.Root()->WithHistory([&](const std::vector<llm::Message>& messages) {
    digest = base::Sha256Hex(store::EncodeSession(messages, key, sequence));
  });
  return digest;
}

}  // namespace

void Session::MarkLoaded() {
  std::string digest = HistoryDigest(*h_);
  base::MutexLock lock(mu_);
  loaded_digest_ = std::move(digest);
}

bool Session::Unloadable() {
  {
    base::MutexLock lock(mu_);
    if (busy_ || cancel_) return false;
  }
  if (root_->IsRunning() || root_->HasPausedCalls() || root_->HasBusyBackground() || root_->InPlanMode()) return false;
  if (auto goal = h_->Goals()->Snapshot(); goal && goal->phase != "complete") return false;
  std::string digest = HistoryDigest(*h_);
  if (digest == h_->Store()->SavedDigest()) return true;
  base::MutexLock lock(mu_);
  return digest == loaded_digest_;
}

size_t Session::HistoryBytes() const {
  size_t bytes = 0;
  root_->WithHistory([&](const std::vector<llm::Message>& messages) {
    for (const llm::Message& m : messages) bytes += llm::WrittenSizeHint(m);
  });
  return bytes;
}

CarriedState Session::Carry() {
  CarriedState c;
  c.policy = h_->Policy();
  c.max_steps = root_->MaxSteps();
  c.model = model_choice_;
  c.effort = effort_choice_;
  c.client_fp = client_fp_.load();
  {
    base::MutexLock lock(mu_);
    c.resp_seq = cur_seq_;
  }
  c.event_seq = seq_.load();
  c.notice_told = start_notice_.empty();
  return c;
}

void Session::Restore(const CarriedState& carried) {
  if (carried.policy != h_->Policy()) h_->SetPolicy(carried.policy);
  if (carried.max_steps != root_->MaxSteps()) root_->SetMaxSteps(carried.max_steps);
  if (!carried.effort.empty()) root_->SetReasoningEffort(carried.effort);
  effort_choice_ = carried.effort;
  {
    base::MutexLock lock(mu_);
    // A response handed out but never stored (store false) keeps its number as the chain tail.
    cur_seq_ = std::max(cur_seq_, carried.resp_seq);
    prev_seq_ = cur_seq_;
  }
  seq_.store(carried.event_seq);
  if (carried.notice_told) start_notice_.clear();
}

// ---- Turn claims ----

std::pair<uint64_t, bool> Session::TryClaim() {
  base::MutexLock lock(mu_);
  if (busy_) return {0, false};
  busy_ = true;
  return {++claim_gen_, true};
}

bool Session::Claimed() {
  base::MutexLock lock(mu_);
  return busy_;
}

void Session::ReleaseClaim(uint64_t generation) {
  base::MutexLock lock(mu_);
  if (busy_ && generation == claim_gen_) busy_ = false;
  settled_.NotifyAll();
}

void Session::BeginTurn(std::function<void()> cancel) {
  bool cancelled = false;
  {
    base::MutexLock lock(mu_);
    cancel_ = cancel;
    cancelled = cancel_pending_ == claim_gen_;
    cancel_pending_ = 0;
  }
  if (cancelled) cancel();
}

void Session::EndTurn(uint64_t generation) {
  base::MutexLock lock(mu_);
  cancel_ = nullptr;
  if (busy_ && generation == claim_gen_) busy_ = false;
  settled_.NotifyAll();
}

bool Session::CancelTurn() {
  std::function<void()> cancel;
  bool pending = false;
  {
    base::MutexLock lock(mu_);
    cancel = cancel_;
    if (!cancel && busy_) {
      // Claimed, its turn not begun yet (a background task that has not started): it begins
      // cancelled.
      cancel_pending_ = claim_gen_;
      pending = true;
    }
  }
  if (cancel) cancel();
  h_->Manager()->InterruptAll();
  return cancel || pending;
}

bool Session::WaitTurn(std::chrono::milliseconds limit) {
  base::MutexLock lock(mu_);
  return settled_.WaitFor(mu_, limit, [&]() VYX_REQUIRES(mu_) { return !busy_ && !cancel_; });
}

// ---- Response ids ----

bool ValidSID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::pair<std::string, int64_t>> ParseRespID(std::string_view id) {
  auto bad = [] { return base::Errf("malformed response id"); };
  std::vector<std::string> parts = base::Split(id, "_");
  if (parts.size() != 3 || parts[0] != "resp" || !ValidSID(parts[1])) return bad();
  std::string_view num = parts[2];
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || negative || n <= 0) return bad();
  return std::make_pair(parts[1], n);
}

std::string Session::RespID(int64_t n) const { return fmt::format("resp_{}_{:04}", id_, n); }

std::string Session::SnapPath(int64_t n) const {
  return base::JoinPath(base::JoinPath(dir_, kResponsesDir), fmt::format("{:04}.json", n));
}

std::string Session::IssuedPath() const { return base::JoinPath(base::JoinPath(dir_, kResponsesDir), kIssuedFile); }

base::Result<std::string> Session::NextResp() {
  int64_t n = 0, issued = 0;
  {
    base::MutexLock lock(mu_);
    // Above the tail, and above what an earlier process handed out but never stored (a turn it ran
    // when it was killed), or retired: that id may be with a client. A taken-back id comes again.
    n = std::max(cur_seq_, reuse_floor_) + 1;
    // A stored response keeps its id: numbers with a snapshot are skipped.
    while (base::FileExists(SnapPath(n))) ++n;
    issued = issued_;
  }
  // Outside the lock: only the claim's holder hands out ids.
  if (n > issued) VYX_RETURN_IF_ERROR(base::WriteFileAtomic(IssuedPath(), std::to_string(n), 0600));
  base::MutexLock lock(mu_);
  issued_ = std::max(issued_, n);
  prev_seq_ = cur_seq_;
  cur_seq_ = n;
  return RespID(n);
}

std::string Session::CurRespID() {
  base::MutexLock lock(mu_);
  return cur_seq_ == 0 ? "" : RespID(cur_seq_);
}

void Session::RollbackResp(const std::string& id) {
  auto parsed = ParseRespID(id);
  if (!parsed) return;
  base::MutexLock lock(mu_);
  if (parsed->second != cur_seq_) return;
  cur_seq_ = prev_seq_;
}

void Session::RetireResp(const std::string& id) {
  auto parsed = ParseRespID(id);
  if (!parsed) return;
  base::MutexLock lock(mu_);
  reuse_floor_ = std::max(reuse_floor_, parsed->second);
  if (parsed->second == cur_seq_) cur_seq_ = prev_seq_;
}

int64_t Session::MaxSnapSeq() const { return ScanMaxSeq(dir_).value_or(0); }

base::Result<int64_t> ScanMaxSeq(const std::string& dir) {
  std::string folder = base::JoinPath(dir, kResponsesDir);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr && errno == ENOENT) return 0;
  if (d == nullptr) return base::Err(base::PathError("open", folder, errno));
  int64_t max = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (base::HasSuffix(name, ".json")) name.remove_suffix(5);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (!name.empty() && ec == std::errc() && end == name.data() + name.size() && n > max) max = n;
  }
  ::closedir(d);
  return max;
}

namespace {

// The temporaries of the responses folder's own writes: of a snapshot or of the issued number.
bool IsResponsesTemporaryOf(std::string_view target) {
  if (target == kIssuedFile) return true;
  if (!base::HasSuffix(target, ".json")) return false;
  target.remove_suffix(5);
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<base::StagedFile> Session::StageSnap(const ResponseResource& response, const HistoryMark& mark) {
  VYX_ASSIGN_OR_RETURN(auto parsed, ParseRespID(response.id));
  // A write cut by a kill leaves its temporary: the folder's next write sweeps what is left.
  base::RemoveStaleTemporaries(base::JoinPath(dir_, kResponsesDir), IsResponsesTemporaryOf);
  base::OrderedJson json = ToJson(response);
  json[kSnapHistoryLength] = mark.length;
  json[kSnapHistoryDigest] = mark.digest;
  if (!mark.file.empty()) json[kSnapHistoryFile] = mark.file;
  return base::StagedFile::Stage(SnapPath(parsed.second), base::WriteJson(json, base::JsonStyle{.indent = 1}), 0600);
}

base::Status Session::SaveSnap(const ResponseResource& response) {
  HistoryMark saved;
  {
    base::MutexLock lock(mu_);
    saved = saved_;
  }
  auto staged = StageSnap(response, saved);
  base::Status st = staged ? staged->Commit() : base::Status(base::Err(staged.error()));
  if (!st) base::Log("server: response snapshot {} not saved: {}", response.id, st.error().Message());
  return st;
}

base::Result<ResponseResource> Session::LoadSnap(int64_t n) const {
  VYX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(SnapPath(n)));
  ResponseResource r;
  VYX_RETURN_IF_ERROR(FromJson(text, &r));
  return r;
}

// ---- History override ----

bool JsonSemanticallyEqual(std::string_view a, std::string_view b) {
  auto pa = base::ParseJson(a);
  auto pb = base::ParseJson(b);
  if (!pa || !pb) return false;
  // Numbers compare as doubles, whatever their spelling.
  std::function<void(base::Json&)> widen = [&](base::Json& j) {
    if (j.is_number()) {
      j = j.get<double>();
    } else if (j.is_structured()) {
      for (auto& v : j) widen(v);
    }
  };
  widen(*pa);
  widen(*pb);
  return *pa == *pb;
}

base::Result<llm::Message> WireToMessage(std::string_view text) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "message"));
  llm::Message m;
  VYX_RETURN_IF_ERROR(f.Get("role", &m.role));
  VYX_RETURN_IF_ERROR(f.Get("tool_call_id", &m.tool_call_id));
  VYX_RETURN_IF_ERROR(f.Get("name", &m.name));
  if (auto calls = f.Raw("tool_calls")) {
    VYX_ASSIGN_OR_RETURN(base::Json list, base::ParseJson(*calls));
    if (!list.is_null()) {
      if (!list.is_array()) return base::Errf("cannot unmarshal {} into field \"tool_calls\"", base::JsonKind(list));
      for (const auto& c : list) {
        VYX_ASSIGN_OR_RETURN(llm::ToolCall call, llm::ToolCallFromJson(c));
        m.tool_calls.push_back(std::move(call));
      }
    }
  }
  std::string_view content = f.Raw("content").value_or("");
  if (!content.empty() && content[0] == '[') {
    auto parts = base::ParseJson(content);
    if (!parts) return base::Err(base::Error::WithCause("content 数组: " + parts.error().Message(), parts.error()));
    for (const auto& p : *parts) {
      auto part = llm::PartFromJson(p);
      if (!part) return base::Err(base::Error::WithCause("content 数组: " + part.error().Message(), part.error()));
      m.content_parts.push_back(std::move(*part));
    }
  } else if (!content.empty()) {
    auto s = base::ParseJson(content);
    if (!s || !(s->is_string() || s->is_null())) {
      base::Error cause = s ? base::Error(fmt::format("cannot unmarshal {} into string", base::JsonKind(*s))) : s.error();
      return base::Err(base::Error::WithCause("content 字符串: " + cause.Message(), cause));
    }
    if (s->is_string()) m.content = s->get<std::string>();
  }
  return m;
}

base::Result<std::vector<llm::Message>> Session::HistoryCut(const std::vector<std::string>& messages) {
  std::vector<llm::Message> current = root_->History();
  // A history that is gone has nothing to compare with: the caller's is all there is.
  const bool known = MissingHistory().empty();
  if (known && messages.size() > current.size()) {
    return base::Errf("长度 {} 超过当前历史 {} 条", messages.size(), current.size());
  }
  std::vector<llm::Message> parsed;
  parsed.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    if (known && !JsonSemanticallyEqual(base::WriteJson(llm::ToJson(current[i])), messages[i])) {
      return base::Errf("第 {} 条与当前历史不一致（必须是当前历史的前缀）", i + 1);
    }
    auto m = WireToMessage(messages[i]);
    if (!m) return base::Err(base::Error::WithCause(fmt::format("解析第 {} 条: {}", i + 1, m.error().Message()), m.error()));
    parsed.push_back(std::move(*m));
  }
  return parsed;
}

}  // namespace vyx::server

// POST /v1/responses: the create pipeline and its three modes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/event.h"
#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/honoured.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/server/turn.h"
#include "vyx-harness/tools/hidden_paths.h"

namespace vyx::server {

namespace http = base::http;

namespace {

std::string EventFrame(const Event& e) {
  return fmt::format("event: {}\ndata: {}\n\n", e.type, base::WriteJson(ToJson(e)));
}

// The standard events have no cancelled one: a standard client's stream ends a cancelled turn
// with response.failed, whose response tells "cancelled".
std::string TerminalType(const std::string& status, bool extensions) {
  if (status == "failed") return "response.failed";
  if (status == "cancelled") return extensions ? "response.cancelled" : "response.failed";
  if (status == "incomplete") return "response.incomplete";
  return "response.completed";
}

// One event stream's writes: each frame written and flushed alone under the write lock; a comment
// line after `quiet` without a write.
class StreamWriter {
 public:
  StreamWriter(http::EventStream& es, std::chrono::steady_clock::duration quiet)
      : es_(es), quiet_(quiet), keepalive_([this] { KeepAlive(); }) {}
  ~StreamWriter() {
    stop_.Set();
    keepalive_.join();
  }

  void Write(const std::string& bytes) {
    base::MutexLock lock(mu_);
    (void)es_.Write(bytes);  // a gone client ends the turn through the request's context
    last_ = std::chrono::steady_clock::now();
  }

 private:
  void KeepAlive() {
    auto wait = quiet_;
    while (!stop_.WaitFor(wait)) {
      base::MutexLock lock(mu_);
      auto quiet = std::chrono::steady_clock::now() - last_;
      if (quiet >= quiet_) {
        (void)es_.Comment("keep-alive");
        last_ = std::chrono::steady_clock::now();
        quiet = std::chrono::steady_clock::duration::zero();
      }
      wait = quiet_ - quiet;
    }
  }

  http::EventStream& es_;
  const std::chrono::steady_clock::duration quiet_;
  base::Event stop_;
  base::Mutex mu_;
  std::chrono::steady_clock::time_point last_ VYX_GUARDED_BY(mu_) = std::chrono::steady_clock::now();
  std::thread keepalive_;
};

}  // namespace

// ---- Creation ----

void Server::HandleCreate(const http::ServerRequest& r, http::ServerResponse& w) {
  CreateRequest request;
  {
    // Gone once read: an input may be tens of megabytes, and the turn keeps its own text of it.
    const std::string body = r.TakeBody();
    if (!DecodeJSON(w, body, &request, kTurnBodyLimit)) return;
  }
  // What can be checked without a conversation is checked before one is made for the request.
  base::Result<ParsedInput> input = ParseInput(request);
  if (!input) {
    WriteError(w, 400, "invalid_request", input.error().Message(), "input");
    return;
  }
  std::string().swap(request.input);  // read: its text lives on in the parsed input only
  if (auto st = RefuseUnhonoured(request); !st) {
    WriteJSONError(w, st.error());
    return;
  }
  if (request.stream && request.background) {
    WriteError(w, 400, "invalid_request",
               "background and stream cannot be combined on this server (background results are retrieved via "
               "GET /v1/responses/{id})",
               "stream");
    return;
  }
  std::shared_ptr<Session> session = LocateSession(r.ctx, w, request);
  if (!session) return;
  // A conversation made for a request that is refused goes again: a refusal leaves nothing.
  const bool fresh = request.previous_response_id.empty() && base::TrimSpace(request.conversation).empty();
  bool keep = !fresh;
  auto discard = base::ScopeExit([&] {
    if (!keep) DiscardSession(*session);
  });
  std::optional<uint64_t> generation = ClaimTurn(w, *session);
  if (!generation) return;
  // Every way out releases the claim, except the modes that hand it to their own work.
  bool handed_over = false;
  auto release = base::ScopeExit([&] {
    if (!handed_over) session->ReleaseClaim(*generation);
  });

  // A history that is gone cannot be gone on from; one sent whole starts it again.
  if (std::string missing = session->MissingHistory(); !missing.empty() && request.history.empty()) {
    WriteError(w, 500, "server_error", "load session: " + missing);
    return;
  }
  std::optional<std::vector<llm::Message>> cut;
  if (!request.history.empty()) {
    auto parsed = session->HistoryCut(request.history);
    if (!parsed) {
      WriteError(w, 409, "invalid_request", "vyx:history: " + parsed.error().Message(), "vyx:history");
      return;
    }
    cut = std::move(*parsed);
  }
  if (!ApplyRequestConfig(w, *session, request)) return;
  const std::shared_ptr<agent::Agent>& root = session->Root();
  if (!ValidatePausedState(w, root->HasPausedCalls(), *input)) return;
  bool store = request.store.value_or(true);
  // Before the input changes the history: a turn without an id leaves it as saved.
  base::Result<std::string> resp_id = session->NextResp();
  if (!resp_id) {
    WriteError(w, 500, "server_error", "response id: " + resp_id.error().Message());
    return;
  }
  TurnArgs turn{session, std::move(request), std::move(*resp_id), *generation, store, false, fresh,
                std::move(*input), std::move(cut)};
  turn.background = turn.request.background;
  if (turn.request.stream || turn.request.background) {
    // Their own work answers, and a refused stream discards its conversation itself.
    handed_over = true;
    keep = true;
    if (turn.request.stream) return RunStreaming(r, w, std::move(turn));
    return RunBackground(w, std::move(turn));
  }
  base::Result<ResponseResource> resource = Execute(r.ctx, turn, nullptr, nullptr);
  if (!resource && AsApiError(resource.error()) != nullptr) {
    WriteJSONError(w, resource.error());
    return;
  }
  if (!resource) {
    WriteError(w, 400, "invalid_request", resource.error().Message(), "input");
    return;
  }
  keep = true;
  WriteJSON(w, 200, ToJson(*resource));
}

std::shared_ptr<Session> Server::LocateSession(const base::Context& ctx, http::ServerResponse& w,
                                               const CreateRequest& request) {
  base::Result<std::string> conversation = ConversationOf(request);
  if (!conversation) {
    WriteJSONError(w, conversation.error());
    return nullptr;
  }
  if (!conversation->empty()) {
    // The conversation goes on from wherever it stands, as the client's way to continue it asks.
    if (!request.previous_response_id.empty()) {
      WriteError(w, 400, "invalid_request", "conversation and previous_response_id cannot be combined: name one",
                 "conversation");
      return nullptr;
    }
    base::Result<std::shared_ptr<Session>> found = GetSession(*conversation);
    if (!found) {
      const ApiError* api = AsApiError(found.error());
      if (api != nullptr && api->param.empty()) {
        WriteError(w, StatusOfType(api->type), api->type, api->message, "conversation");
      } else {
        WriteJSONError(w, found.error());
      }
      return nullptr;
    }
    return *found;
  }
  if (request.previous_response_id.empty()) {
    const VyxSessionConfig* config = request.session ? &*request.session : nullptr;
    if (config != nullptr && !config->workspace.empty()) {
      auto abs = base::AbsPath(config->workspace);
      if (!abs || !base::IsDir(*abs)) {
        WriteError(w, 400, "invalid_request",
                   fmt::format("vyx:session.workspace {} is not a folder (missing, or not a folder): name an existing "
                               "folder, or leave it out for a folder of the conversation's own",
                               base::Quote(config->workspace)),
                   "vyx:session.workspace");
        return nullptr;
      }
    }
    base::Result<std::shared_ptr<Session>> made = NewSession(ctx, config);
    if (!made && made.error().As<tools::HiddenPath>() != nullptr) {
      WriteError(w, 400, "invalid_request", made.error().Message(), "vyx:session.workspace");
      return nullptr;
    }
    if (!made) {
      WriteError(w, 500, "server_error", "create session: " + made.error().Message());
      return nullptr;
    }
    return *made;
  }
  auto parsed = ParseRespID(request.previous_response_id);
  if (!parsed) {
    WriteError(w, 400, "invalid_request", "malformed previous_response_id", "previous_response_id");
    return nullptr;
  }
  base::Result<std::shared_ptr<Session>> found = GetSession(parsed->first);
  if (!found) {
    WriteJSONError(w, found.error());
    return nullptr;
  }
  std::string tail = (*found)->CurRespID();
  if (request.previous_response_id != tail) {
    WriteError(w, 409, "invalid_request",
               fmt::format("previous_response_id {} is not the latest response (chain tail is {}); forking history "
                           "is not supported",
                           request.previous_response_id, tail),
               "previous_response_id");
    return nullptr;
  }
  return *found;
}

std::optional<uint64_t> Server::ClaimTurn(http::ServerResponse& w, Session& session) {
  Reach("claim");
  std::pair<uint64_t, bool> claim{0, false};
  if (!session.Root()->IsRunning()) claim = session.TryClaim();
  if (!claim.second) {
    WriteError(w, 409, "invalid_request",
               "a turn is already running in this session; cancel it (POST /v1/responses/{id}/cancel) or retry later");
    return std::nullopt;
  }
  // Looked at after the claim: a stop that began before it is seen here, and one that begins later
  // finds the claim and cancels its turn.
  if (stopping_.load()) {
    session.ReleaseClaim(claim.first);
    WriteError(w, 503, "server_error", "server is stopping; retry once it has started again");
    return std::nullopt;
  }
  return claim.first;
}

bool Server::ApplyRequestConfig(http::ServerResponse& w, Session& session, const CreateRequest& request) {
  const std::shared_ptr<agent::Agent>& root = session.Root();
  if (request.instructions && !request.instructions->empty()) root->SetSystemText(*request.instructions);
  if (request.max_tool_calls && *request.max_tool_calls > 0) root->SetMaxSteps(int(*request.max_tool_calls));
  if (!request.prompt_cache_key.empty()) session.Harness()->SetCacheKey(request.prompt_cache_key);
  if (!request.model.empty()) TrySwitchModel(session, request.model);
  if (request.reasoning && !request.reasoning->effort.empty()) {
    root->SetReasoningEffort(request.reasoning->effort);
    session.EffortChoice() = request.reasoning->effort;
  }
  if (auto st = ApplyTools(session, request); !st) {
    if (AsApiError(st.error()) != nullptr) {
      WriteJSONError(w, st.error());
    } else {
      WriteError(w, 400, "invalid_request", st.error().Message(), "tools");
    }
    return false;
  }
  return true;
}

void Server::TrySwitchModel(Session& session, const std::string& ref) {
  base::Result<config::Settings> settings = config::LoadFileForUpdate();
  if (!settings) return;
  config::ModelResolution resolved = settings->ResolveModelEx(ref);
  if (!resolved.found) return;  // an unknown model is ignored: the turn runs on the current client
  auto provider = settings->providers.find(resolved.provider);
  if (provider == settings->providers.end()) return;
  session.Harness()->SwitchClient(llm::NewFromProvider(resolved.provider, provider->second, resolved.model));
  session.SetClientFingerprint(SettingsFingerprint());
  session.ModelChoice() = ref;
  session.EffortChoice().clear();  // the new client has the settings' effort
}

void Server::RefreshDefaultClient(Session& session, const std::string& ref) {
  if (!ref.empty()) return;
  int64_t fp = SettingsFingerprint();
  if (fp == 0 || fp == session.ClientFingerprint()) return;
  base::Result<config::Connection> conn = config::Load();
  if (!conn) return;
  session.Harness()->SwitchClient(llm::NewFromEffective(*conn));
  session.SetClientFingerprint(fp);
  session.ModelChoice().clear();
  session.EffortChoice().clear();
}

// ---- The turn ----

ResponseResource Server::BuildResource(Session& session, const CreateRequest& request, const std::string& id) {
  ResponseResource res;
  res.id = id;
  res.created_at = NowUnix();
  res.status = "in_progress";
  res.model = session.Root()->ModelRef();
  res.previous_response_id = request.previous_response_id;
  res.instructions = request.instructions;
  res.tools = request.tools;
  res.tool_choice = request.tool_choice;
  res.parallel_tool_calls = request.parallel_tool_calls;
  res.temperature = request.temperature;
  res.top_p = request.top_p;
  res.max_output_tokens = request.max_output_tokens;
  res.max_tool_calls = request.max_tool_calls;
  res.service_tier = request.service_tier;
  res.metadata = request.metadata;
  res.safety_identifier = request.safety_identifier;
  res.prompt_cache_key = request.prompt_cache_key;
  res.truncation = request.truncation.empty() ? "auto" : request.truncation;
  res.text = TextConfig{"text", ""};
  res.store = request.store.value_or(true);
  res.background = request.background;
  res.session_id = session.ID();
  return res;
}

base::Result<ResponseResource> Server::Execute(const base::Context& ctx, TurnArgs& turn, EventSink sink,
                                               const std::function<void(const ResponseResource&)>& created) {
  Session& session = *turn.session;
  const std::shared_ptr<agent::Agent>& root = session.Root();
  RefreshDefaultClient(session, turn.request.model);
  ResponseResource resource = BuildResource(session, turn.request, turn.resp_id);
  if (created) created(resource);
  llm::StatsSnapshot before = root->LLMStats();
  PrepareHistory(turn);
  auto next_seq = [s = turn.session] { return s->NextSeq(); };
  ParsedInput& in = turn.input;
  std::string slash_prompt;
  std::string* text = &in.text;  // not copied but moved into the turn: an input may be tens of megabytes

  // Slash commands run under the claim but outside the cancellable turn; only agent notices
  // (a compaction's) reach the stream meanwhile.
  if (in.resume.empty() && in.images.empty() && IsSlashCommand(*text)) {
    auto notices = std::make_shared<Bridge>(sink, next_seq, turn.request.events, true);
    session.Bridges().Set(notices);
    base::Result<SlashResult> slash = RunSlashCommand(ctx, session, *text);
    notices->Close();
    session.Bridges().Set(nullptr);
    if (!slash) {
      auto refused = Refuse(session, turn, resource, slash.error());
      session.ReleaseClaim(turn.generation);
      return refused;
    }
    if (slash->handled) {
      resource.completed_at = NowUnix();
      resource.status = "completed";
      ors::Item item;
      item.type = "message";
      item.id = "it_1";
      item.status = "completed";
      item.role = "assistant";
      item.content = {ors::ContentPart{"output_text", slash->reply, "", "", ""}};
      resource.output = {item};
      resource.usage = TurnUsage(before, root->LLMStats());
      base::Result<ResponseResource> answered = resource;
      if (auto saved = PersistTurn(session, resource, turn.store); !saved) {
        answered = Unsaved(session, turn, std::move(resource), saved.error());
      }
      session.ReleaseClaim(turn.generation);
      return answered;
    }
    slash_prompt = slash->prompt;
    text = &slash_prompt;
  }

  auto bridge = std::make_shared<Bridge>(std::move(sink), next_seq, turn.request.events);
  session.Bridges().Set(bridge);
  // A callback that arrives after the response is finished (work that outlives the turn) is
  // dropped and never reaches the finished stream.
  auto detach = base::ScopeExit([&] {
    bridge->Close();
    session.Bridges().Set(nullptr);
  });

  if (!session.StartNotice().empty()) {
    bridge->OnNotice("notice", session.StartNotice());
    session.StartNotice().clear();
  }

  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  session.BeginTurn(cancel);
  // Every way out ends the turn, a thrown one (out of memory) included, after what it saved.
  auto end_turn = base::ScopeExit([&] {
    session.EndTurn(turn.generation);
    cancel();
  });
  base::Result<agent::TurnResult> result = [&]() -> base::Result<agent::TurnResult> {
    if (!in.resume.empty()) return root->Resume(turn_ctx, in.resume);
    if (!in.images.empty()) return root->RunTurnParts(turn_ctx, agent::ImageParts(*text, in.images), true);
    return root->RunTurn(turn_ctx, std::move(*text), true);
  }();
  bool request_ended = ctx.IsDone();

  if (!result && result.error().Is(agent::ResumeInputError())) {
    return Refuse(session, turn, resource, result.error());
  }
  resource.completed_at = NowUnix();
  resource.usage = TurnUsage(before, root->LLMStats());
  if (result) {
    FinalizeStatus(resource, result->text, result->paused ? &*result->paused : nullptr, nullptr, *bridge,
                   request_ended);
  } else {
    FinalizeStatus(resource, "", nullptr, &result.error(), *bridge, request_ended);
  }
  // Saved before the turn ends, so the claim and the settle signal (which shutdown waits for)
  // cover the history and the snapshot.
  Reach("persist");
  if (auto saved = PersistTurn(session, resource, turn.store); !saved) {
    return Unsaved(session, turn, std::move(resource), saved.error());
  }
  return resource;
}

void Server::PrepareHistory(TurnArgs& turn) {
  const std::shared_ptr<agent::Agent>& root = turn.session->Root();
  if (turn.cut) root->RestoreFull(*turn.cut, root->SystemText());
  if (turn.input.history.empty()) return;
  std::vector<llm::Message> history = root->History();
  history.insert(history.end(), turn.input.history.begin(), turn.input.history.end());
  root->RestoreFull(history, root->SystemText());
}

base::Result<ResponseResource> Server::Refuse(Session& session, const TurnArgs& turn, ResponseResource resource,
                                              const base::Error& err) {
  // What PrepareHistory put in place goes with the turn.
  if (turn.cut || !turn.input.history.empty()) ShowSavedHistory(session);
  if (turn.background) {
    // Stored while the claim still holds, so retrieval (and shutdown's wait) never finds the id
    // answered "queued" neither running nor stored.
    resource.status = "failed";
    resource.completed_at = NowUnix();
    resource.output.clear();
    resource.error = ors::Error::Make("invalid_request", err.Message(), "input");
    (void)session.SaveSnap(resource);  // logged
  }
  // The stored number is skipped by the next one handed out.
  session.RollbackResp(turn.resp_id);
  if (turn.background) return resource;
  return base::Err(err);
}

base::Status Server::PersistTurn(Session& session, const ResponseResource& resource, bool store) {
  if (!store) return base::Ok();
  // Never skipped: the save waits for its disk-work turn whatever became of the request.
  base::SemaphoreSlot turn(disk_work_);
  (void)turn.Acquire(base::Context::Background());  // cannot fail without a context that ends
  const std::shared_ptr<agent::Harness>& h = session.Harness();
  h->Store()->SetCacheKey(h->CacheKey());
  // The history is saved first and the snapshot, which names its file, put in place after it: a
  // turn whose history or snapshot cannot be written (or that a kill cuts off between the two)
  // leaves the snapshot before, which names the history saved with it. A history that does not
  // begin with that one (an edit, a compaction) therefore goes to a file of its own, leaving that
  // file as it was.
  HistoryMark mark = session.MarkOfHistory();
  const std::string before = h->Store()->Current();
  if (!session.ExtendsSaved(mark)) h->Store()->ResetCurrent();
  // Encoded under the agent's lock, not from a copy of a history that may hold tens of megabytes.
  auto saved = h->Store()->SaveSession([&](const auto& use) { session.Root()->WithHistory(use); });
  if (!saved) return base::Err(base::Error::WithCause("save history: " + saved.error().Message(), saved.error()));
  mark.file = base::BaseName(*saved);
  auto staged = session.StageSnap(resource, mark);
  base::Status put = staged ? staged->Commit() : base::Status(base::Err(staged.error()));
  if (!put) return base::Err(base::Error::WithCause("save response: " + put.error().Message(), put.error()));
  session.SetSavedMark(std::move(mark));
  // No load reads the history the snapshot before named any more: every edit would leave a file.
  if (!before.empty() && before != *saved) h->Store()->Remove(before);
  return base::Ok();
}

base::Result<ResponseResource> Server::Unsaved(Session& session, const TurnArgs& turn, ResponseResource resource,
                                               const base::Error& err) {
  std::string message = "turn not saved: " + err.Message();
  base::Log("server: conversation {}: {} {}", session.ID(), turn.resp_id, message);
  ShowSavedHistory(session);
  if (turn.background) {
    resource.status = "failed";
    resource.output.clear();
    resource.error = ors::Error::Make("server_error", message);
    // Stored, it is the chain tail, as a restart finds it; the history it records is the saved one.
    if (session.SaveSnap(resource)) return resource;
  }
  // A stream announced the id and a background turn answered it "queued": it never names another turn.
  session.RetireResp(turn.resp_id);
  if (turn.background) return resource;
  return base::Err(MakeApiError("server_error", message));
}

void Server::ShowSavedHistory(Session& session) {
  if (auto st = session.RestoreSaved(); !st) {
    base::Log("server: conversation {}: saved history not read again, the conversation is unloaded: {}", session.ID(),
              st.error().Message());
    DropSession(session.ID());
  }
}

// ---- Modes ----

void Server::RunStreaming(const http::ServerRequest& r, http::ServerResponse& w, TurnArgs turn) {
  (void)r;
  // (The wrapper sends event streams with "Cache-Control: no-cache".)
  // Owns the claim and the response id until the stream runs; dropped unrun (the client left
  // before the headers went out), it releases the claim and takes the id back.
  // Counted as an open stream from here until its last write or until it is dropped unrun, so a
  // stop that waits for the streams never misses one about to start.
  struct Pending {
    explicit Pending(Server& s) : server(s) { server.StreamOpened(); }
    Server& server;
    TurnArgs turn;
    bool ran = false;
    bool counted = true;
    void Uncount() {
      if (std::exchange(counted, false)) server.StreamClosed();
    }
    ~Pending() {
      Uncount();
      if (ran) return;
      turn.session->RollbackResp(turn.resp_id);
      turn.session->ReleaseClaim(turn.generation);
    }
  };
  auto pending = std::make_shared<Pending>(*this);
  pending->turn = std::move(turn);
  w.status = 200;
  w.event_stream = [this, pending](http::EventStream& es) {
    // Runs last: the stream has written its last event.
    auto uncount = base::ScopeExit([&] { pending->Uncount(); });
    pending->ran = true;
    TurnArgs& t = pending->turn;
    auto release = base::ScopeExit([&] { t.session->ReleaseClaim(t.generation); });
    StreamWriter out(es, keep_alive_.load());
    auto write_event = [&](Event e) {
      if (e.sequence_number == 0) e.sequence_number = t.session->NextSeq();
      out.Write(EventFrame(e));
    };
    auto created = [&](const ResponseResource& fresh) {
      for (const char* type : {"response.created", "response.in_progress"}) {
        Event e;
        e.type = type;
        e.response = fresh;
        write_event(e);
      }
    };
    bool refused = false;
    try {
      base::Result<ResponseResource> resource =
          Execute(es.Ctx(), t, [&](const Event& e) { out.Write(EventFrame(e)); }, created);
      // The response is stored settled by now: a client that has the last event and retrieves the
      // response finds what that event carried.
      Reach("terminal");
      Event last;
      if (resource) {
        last.type = TerminalType(resource->status, t.request.events);
        last.response = *resource;
        // The openai client's stream helper (6.44 and earlier) takes its final response's answer
        // text from this response only.
        last.response->output_text = OutputText(*resource);
      } else {
        refused = true;
        last.type = "error";
        const ApiError* api = AsApiError(resource.error());
        last.error = api != nullptr ? ors::Error::Make(api->type, api->message, api->param)
                                    : ors::Error::Make("invalid_request", resource.error().Message(), "input");
      }
      write_event(last);
    } catch (const std::exception& e) {
      // Out of memory, most likely: the stream must not end as if it were complete. (Should this
      // event fail as well, the connection is cut.)
      base::Log("server: stream of {} failed: {}", t.resp_id, e.what());
      Event failed;
      failed.type = "error";
      failed.error = ors::Error::Make("server_error", fmt::format("the turn failed: {}", e.what()));
      write_event(failed);
    }
    out.Write("data: [DONE]\n\n");
    if (refused && t.fresh) DiscardSession(*t.session);
  };
}

void Server::RunBackground(http::ServerResponse& w, TurnArgs turn) {
  ResponseResource queued = BuildResource(*turn.session, turn.request, turn.resp_id);
  queued.status = "queued";
  WriteJSON(w, 200, ToJson(queued));
  std::thread([self = shared_from_this(), turn = std::move(turn), queued]() mutable {
    // A background turn always ends as a stored response: its refusal comes back as the failed one,
    // and so does a turn that failed outright (out of memory), which must not end the server.
    base::Result<ResponseResource> resource = base::Errf("not run");
    try {
      resource = self->Execute(base::Context::Background(), turn, nullptr, nullptr);
    } catch (const std::exception& e) {
      base::Log("server: background turn {} failed: {}", turn.resp_id, e.what());
      queued.status = "failed";
      queued.completed_at = NowUnix();
      queued.error = ors::Error::Make("server_error", fmt::format("the turn failed: {}", e.what()));
      (void)turn.session->SaveSnap(queued);  // logged
      resource = std::move(queued);
    }
    self->Reach("settled");
    if (resource) self->Hook().PostTurn(&*resource);
  }).detach();
}

}  // namespace vyx::server

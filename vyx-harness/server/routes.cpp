// The response and conversation routes beside the create route. Answers built as free maps have
// their keys in alphabetical order.
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/llm/message.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/server/turn.h"

namespace vyx::server {

namespace http = base::http;

namespace {

constexpr auto kSettleWait = std::chrono::seconds(5);

// The creation time of a meta as RFC 3339 with its fraction (trailing zeros dropped) and offset.
std::string CreatedAt(const SessionMeta& meta) {
  auto t = base::ParseRfc3339(meta.created_at);
  return t ? base::Rfc3339Nano(*t) : meta.created_at;
}

// One row of the conversation list.
base::OrderedJson ConversationDTO(const SessionMeta& meta, const std::string& last_response_id) {
  base::OrderedJson j;
  j["id"] = meta.id;
  j["object"] = "conversation";
  j["created_at"] = CreatedAt(meta);
  if (meta.archived) j["archived"] = true;
  if (!meta.workspace.empty()) j["workspace"] = meta.workspace;
  if (!last_response_id.empty()) j["last_response_id"] = last_response_id;
  return j;
}

// Whether a "stream" query value asks for an event stream: anything but absent, "0" or "false".
bool AsksForStream(std::string_view value) {
  return !value.empty() && value != "0" && base::ToLowerAscii(value) != "false";
}

base::OrderedJson ListEnvelope(base::OrderedJson data) {
  base::OrderedJson j;
  j["data"] = std::move(data);
  j["object"] = "list";
  return j;
}

}  // namespace

std::optional<std::pair<std::shared_ptr<Session>, int64_t>> Server::SessionByRespID(http::ServerResponse& w,
                                                                                    const std::string& id) {
  auto parsed = ParseRespID(id);
  if (!parsed) {
    WriteError(w, 400, "invalid_request", "malformed response id");
    return std::nullopt;
  }
  base::Result<std::shared_ptr<Session>> s = GetSession(parsed->first);
  if (!s) {
    WriteJSONError(w, s.error());
    return std::nullopt;
  }
  return std::make_pair(*s, parsed->second);
}

std::shared_ptr<Session> Server::RouteSession(http::ServerResponse& w, const std::string& id) {
  base::Result<std::shared_ptr<Session>> s = GetSession(id);
  if (!s) {
    WriteJSONError(w, s.error());
    return nullptr;
  }
  return *s;
}

void Server::HandleRetrieve(const http::ServerRequest& r, http::ServerResponse& w) {
  // A response's events go only to the request that created it and are not kept, so there is no
  // stream to replay; a plain body would read to a streaming client as a stream without events.
  if (AsksForStream(r.Query("stream"))) {
    WriteError(w, 400, "invalid_request",
               "stream is not supported when retrieving a response: its events are not kept after its turn; "
               "retrieve it without stream",
               "stream");
    return;
  }
  const std::string& id = r.matches.at(1);
  auto found = SessionByRespID(w, id);
  if (!found) return;
  auto& [session, n] = *found;
  // A turn stores its snapshot before its claim goes: when the turn is not seen running after a
  // first look found nothing, a second look finds the snapshot of one that ended in between.
  for (int look = 0; look < 2; ++look) {
    if (auto snap = session->LoadSnap(n)) {
      WriteJSON(w, 200, ToJson(*snap));
      return;
    }
    if (look > 0) break;
    Reach("retrieve");
    // A claimed turn that has not begun yet (a background task about to start) is in progress too.
    // A whole response record, every other key at its empty value: standard clients that poll a
    // background turn read it as one.
    if ((session->Root()->IsRunning() || session->Claimed()) && id == session->CurRespID()) {
      ResponseResource running;
      running.id = id;
      running.created_at = NowUnix();
      running.status = "in_progress";
      running.session_id = session->ID();
      WriteJSON(w, 200, ToJson(running));
      return;
    }
  }
  WriteError(w, 404, "not_found",
             "response not found (it was not stored: answered with store false, never completed, or cut off by a "
             "restart of the server while it ran)");
}

void Server::HandleCancel(const http::ServerRequest& r, http::ServerResponse& w) {
  const std::string& id = r.matches.at(1);
  auto found = SessionByRespID(w, id);
  if (!found) return;
  auto& [session, n] = *found;
  if (id != session->CurRespID()) {
    WriteError(w, 404, "not_found", "response id is not the current turn of this session");
    return;
  }
  if (session->CancelTurn()) (void)session->WaitTurn(kSettleWait);
  if (auto snap = session->LoadSnap(n)) {
    WriteJSON(w, 200, ToJson(*snap));
    return;
  }
  if (session->Root()->IsRunning() || session->Claimed()) {
    WriteError(w, 409, "invalid_request",
               "turn is still running 5s after cancel (blocked in a slow or non-interruptible operation); it was NOT "
               "stopped — retry cancel after it settles, or wait for the turn to finish");
    return;
  }
  ResponseResource bare;
  bare.id = id;
  bare.created_at = NowUnix();
  bare.completed_at = bare.created_at;
  bare.status = "cancelled";
  bare.session_id = session->ID();
  WriteJSON(w, 200, ToJson(bare));
}

void Server::HandleListConversations(const http::ServerRequest& r, http::ServerResponse& w) {
  base::Result<std::vector<SessionMeta>> metas = ListConversations();
  if (!metas) {
    WriteError(w, 500, "server_error", "list conversations: " + metas.error().Message());
    return;
  }
  base::OrderedJson rows = base::OrderedJson::array();
  for (const SessionMeta& meta : *metas) {
    int64_t last = ScanMaxSeq(ConversationDir(meta.id)).value_or(0);
    rows.push_back(ConversationDTO(meta, last > 0 ? fmt::format("resp_{}_{:04d}", meta.id, last) : ""));
  }
  WriteTaggedJSON(r, w, ListEnvelope(std::move(rows)));
}

void Server::HandleGetConversation(const http::ServerRequest& r, http::ServerResponse& w) {
  std::shared_ptr<Session> session = RouteSession(w, r.matches.at(1));
  if (!session) return;
  const std::shared_ptr<agent::Agent>& root = session->Root();
  auto [calls, tool_time] = root->ToolStats();
  base::OrderedJson tools;
  tools["calls"] = calls;
  tools["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(tool_time).count();
  base::OrderedJson stats;
  stats["llm"] = llm::ToJson(root->LLMStats());
  stats["tools"] = std::move(tools);
  const SessionMeta& meta = session->Meta();
  base::OrderedJson j;
  j["created_at"] = CreatedAt(meta);
  j["host_context"] = meta.host_context;
  j["id"] = session->ID();
  j["last_response_id"] = session->CurRespID();
  j["object"] = "conversation";
  j["paused"] = root->HasPausedCalls();
  j["policy"] = session->Harness()->Policy();
  j["running"] = root->IsRunning();
  j["stats"] = std::move(stats);
  j["workspace"] = meta.workspace;
  WriteTaggedJSON(r, w, j);
}

namespace {
struct PolicyBody {
  std::string policy;
};
base::Status FromJson(std::string_view text, PolicyBody* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "policy body"));
  return f.Get("policy", &out->policy);
}
}  // namespace

void Server::HandleSetPolicy(const http::ServerRequest& r, http::ServerResponse& w) {
  std::shared_ptr<Session> session = RouteSession(w, r.matches.at(1));
  if (!session) return;
  PolicyBody body;
  if (!DecodeJSON(w, r, &body, kBodyLimit)) return;
  if (body.policy != "off" && body.policy != "write-workspace") {
    WriteError(w, 400, "invalid_request", "policy must be one of: write-workspace, off", "policy");
    return;
  }
  // Kept with the conversation: a restart must not bring back the wider policy of its creation.
  base::Result<std::optional<std::string>> policy = session->ChangePolicy(body.policy, FromUser(r));
  if (!policy) {
    WriteError(w, 500, "server_error", "policy not saved: " + policy.error().Message());
    return;
  }
  if (!*policy) {
    WriteError(w, 403, "permission_denied", std::string(kWidenRefusal), "policy");
    return;
  }
  base::OrderedJson j;
  j["policy"] = **policy;
  WriteJSON(w, 200, j);
}

void Server::HandleArchiveConversation(const http::ServerRequest& r, http::ServerResponse& w) {
  std::shared_ptr<Session> session = RouteSession(w, r.matches.at(1));
  if (!session) return;
  // The claim is taken once the running turn has settled and never given back: no request starts
  // a turn on the harness that is closed below.
  auto deadline = std::chrono::steady_clock::now() + kSettleWait;
  std::optional<uint64_t> claim;
  for (;;) {
    if (auto [gen, ok] = session->TryClaim(); ok) {
      if (!session->Root()->IsRunning()) {
        claim = gen;
        break;
      }
      session->ReleaseClaim(gen);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    (void)session->CancelTurn();
    // The root can still run outside a claim (sub-agent work of a finished turn): look again
    // shortly.
    if (session->WaitTurn(left)) std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
  if (!claim) {
    WriteError(w, 409, "invalid_request", "turn did not settle in time; cancel it and retry archive shortly");
    return;
  }
  const std::shared_ptr<agent::Harness>& h = session->Harness();
  h->Store()->SetCacheKey(h->CacheKey());
  // As a turn saves it; a failure loses no meta.
  (void)h->Store()->SaveSession([&](const auto& use) { session->Root()->WithHistory(use); });
  // Unsaved, the conversation stays as it was: a restart would bring it back.
  if (base::Status archived = session->Archive(); !archived) {
    session->ReleaseClaim(*claim);
    WriteError(w, 500, "server_error", "archive not saved: " + archived.error().Message());
    return;
  }
  DropSession(session->ID());
  // An archived conversation's saved outputs (whatever its commands printed) go with it.
  session->Harness()->Artifacts()->Cleanup();
  w.status = 204;
  w.body.clear();
}

void Server::HandleConversationItems(const http::ServerRequest& r, http::ServerResponse& w) {
  std::shared_ptr<Session> session = RouteSession(w, r.matches.at(1));
  if (!session) return;
  if (std::string missing = session->MissingHistory(); !missing.empty()) {
    WriteError(w, 500, "server_error", "load session: " + missing);
    return;
  }
  base::OrderedJson data = base::OrderedJson::array();
  for (const llm::Message& m : session->Root()->History()) data.push_back(llm::ToJson(m));
  WriteJSON(w, 200, ListEnvelope(std::move(data)));
}

}  // namespace vyx::server

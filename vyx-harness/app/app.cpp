#include "vyx-harness/app/app.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/policy.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/store/store.h"

namespace vyx::app {

App::App(std::shared_ptr<agent::Harness> harness, Options options)
    : harness_(std::move(harness)), opts_(std::move(options)) {}

App::~App() = default;

base::Result<std::unique_ptr<App>> App::New(Options options) {
  // A settings file that cannot be read is only skipped here: Load (or Build) reports it.
  std::shared_ptr<config::Settings> settings;
  if (auto loaded = config::LoadFileForUpdate()) {
    settings = std::make_shared<config::Settings>(std::move(*loaded));
  }
  std::shared_ptr<llm::Client> client = options.client;
  if (!client) {
    VYX_ASSIGN_OR_RETURN(config::Connection conn, config::Load());
    client = llm::NewFromEffective(conn);
  }
  if (settings) {
    if (config::PolicyGiven(options.policy)) settings->policy = config::NormalizePolicy(options.policy);
    if (options.auto_approve.has_value()) settings->auto_approve = *options.auto_approve;
  }
  std::string system_prompt = options.system_prompt;
  if (system_prompt.empty() && settings) system_prompt = settings->system_prompt;

  agent::Options build;
  build.workspace = options.workspace;
  build.client = client;
  build.settings = settings;
  build.host = options.host;
  build.max_steps = options.max_steps;
  build.system_prompt = system_prompt;
  build.depth_limit = options.depth_limit;
  build.disabled_tools = options.disabled_tools;
  build.skills = options.skills;
  build.default_skill = options.default_skill;
  build.no_plugins = options.no_plugins;
  build.start = options.start;
  VYX_ASSIGN_OR_RETURN(std::shared_ptr<agent::Harness> harness, agent::Build(std::move(build)));

  const auto& root = harness->Root();
  if (options.verbose_events) root->SetOnEvent(options.verbose_events);
  if (options.on_tool_event) root->SetOnToolEvent(options.on_tool_event);
  auto app = std::unique_ptr<App>(new App(harness, std::move(options)));
  // The session is saved as the work goes: a process that is killed loses the step in progress,
  // not the turn. Such a save need not survive the machine (the turn's end is flushed), so it
  // writes what the step added without a disk flush. A failure here goes unreported; the save at
  // the end of the turn reports it.
  root->SetOnStepDone([a = app.get()] { (void)a->Save(base::Lasts::kProcessKill); });
  return app;
}

std::shared_ptr<agent::Agent> App::Root() const { return harness_->Root(); }

void App::StopBackground() { harness_->StopBackground(); }

void App::Close() { harness_->Close(); }

base::Result<std::string> App::SaveSession() { return Save(base::Lasts::kMachineCrash); }

base::Result<std::string> App::Save(base::Lasts lasts) {
  store::Store& store = *harness_->Store();
  store.SetCacheKey(harness_->CacheKey());
  auto lend = [&](const store::Store::HistoryUse& use) { Root()->WithHistoryGeneration(use); };
  return lasts == base::Lasts::kProcessKill ? store.SaveStep(lend) : store.SaveTurn(lend);
}

base::Status App::AutoSave() {
  if (Root()->History().size() <= 1) return base::Ok();
  auto saved = SaveSession();
  if (!saved) return base::Err(saved.error());
  return base::Ok();
}

void App::NewSession() {
  // Best effort here: the new session starts whether or not the old one could be kept.
  (void)AutoSave();
  Root()->Reset();
  harness_->Store()->ResetCurrent();
  harness_->Goals()->DisarmAfterResume();
}

bool App::Restore(const store::LoadedSession& session) {
  NewSession();
  bool continued = !session.path.empty() && harness_->Store()->Continue(session);
  Root()->RestoreFull(session.messages, session.system);
  if (!session.cache_key.empty()) harness_->SetCacheKey(session.cache_key);
  return continued || session.path.empty();
}

base::Result<store::LoadedSession> App::LatestSession() const {
  return harness_->Store()->LatestSessionFull();
}

base::Result<App::Resumed> App::ResumeByIndex(int n) {
  std::vector<store::SessionInfo> sessions = harness_->Store()->ListSessions(0);
  if (n < 1 || size_t(n) > sessions.size()) {
    return base::Errf("序号超出范围（共 {} 条会话）", sessions.size());
  }
  const store::SessionInfo& info = sessions[size_t(n - 1)];
  auto loaded = harness_->Store()->Load(info);
  if (!loaded) return base::Err(base::Wrap(loaded.error(), "读取会话失败"));
  // Another vyxh writing that file leaves it to that one: this one goes on in a file of its own.
  return Resumed{info.title, !Restore(*loaded)};
}

namespace {

// How long the model list of a provider that only the environment names may take.
constexpr std::chrono::seconds kEnvModelsLimit{5};

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The model SwitchModel picks for provider/model, or the refusal.
base::Result<std::pair<config::Provider, std::string>> PickModel(const config::Settings& settings,
                                                                  const std::string& provider,
                                                                  const std::string& model) {
  auto it = settings.providers.find(provider);
  if (it == settings.providers.end()) {
    return base::Errf("提供商 {} 不存在，可用: {}", base::Quote(provider),
                      base::ListText(settings.SortedProviderNames()));
  }
  const config::Provider& entry = it->second;
  if (entry.models.empty()) return base::Errf("提供商 {} 未配置任何模型", base::Quote(provider));
  if (model.empty()) return std::pair{entry, entry.models.front()};
  for (const std::string& m : entry.models) {
    if (m == model) return std::pair{entry, model};
  }
  return base::Errf("模型 {} 未配置（{} 可用: {}）", base::Quote(model), provider,
                    base::ListText(entry.models));
}

// The connection the environment gives, when it names a provider.
std::optional<config::Connection> EnvConnection() {
  if (!EnvSet("OPENAI_BASE_URL") && !EnvSet("OPENAI_API_KEY")) return std::nullopt;
  auto conn = config::Load();
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

}  // namespace

base::Result<ModelView> ReadModelView() {
  ModelView view;
  VYX_ASSIGN_OR_RETURN(view.settings, config::LoadFileForUpdate());
  std::optional<config::Connection> conn = EnvConnection();
  if (!conn) return view;
  config::Settings& s = view.settings;
  auto [it, added] = s.providers.try_emplace(conn->provider);
  config::Provider& entry = it->second;
  entry.base_url = conn->base_url;
  entry.api_key = conn->api_key;
  if (added) {
    entry.AddModel(conn->model);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEnvModelsLimit);
    auto listed = llm::NewClient(conn->provider, conn->base_url, conn->api_key, conn->model)->Models(ctx);
    cancel();
    if (listed) {
      for (const std::string& m : *listed) entry.AddModel(m);
    } else {
      view.list_err = listed.error().Message();
    }
    if (s.default_model.empty()) s.default_model = conn->provider + "/" + conn->model;
  }
  return view;
}

bool ModelViewAsksEndpoint() {
  std::optional<config::Connection> conn = EnvConnection();
  if (!conn) return false;
  auto settings = config::LoadFileForUpdate();
  return settings && !settings->providers.contains(conn->provider);
}

base::Status App::SwitchModel(const std::string& provider, const std::string& model) {
  auto view = ReadModelView();
  if (!view) return base::Err(base::Wrap(view.error(), "读取配置"));
  return SwitchModel(*view, provider, model);
}

base::Status App::SwitchModel(const ModelView& view, const std::string& provider, const std::string& model) {
  VYX_ASSIGN_OR_RETURN(auto picked, PickModel(view.settings, provider, model));
  // The provider's connection as the view gives it: stored, or the environment's for the
  // provider the session started on.
  harness_->SwitchClient(llm::NewFromProvider(provider, picked.first, picked.second));
  return base::Ok();
}

tools::Result App::ExecBang(const base::Context& ctx, const std::string& command) {
  base::Json args = base::Json::object();
  args["command"] = command;
  return Root()->Reg().Execute(ctx, "bash", base::WriteJson(args));
}

base::Result<std::string> App::RunBang(const base::Context& ctx, const std::string& command,
                                       int* exit_code) {
  tools::Result result = ExecBang(ctx, command);
  if (!result.err.empty()) return base::Errf("{}", result.err);
  if (exit_code) *exit_code = BangExitCode(result.text);
  return BangOutput(result.text);
}

}  // namespace vyx::app

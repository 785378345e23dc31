// The application object: one agent harness and the session operations that every terminal front
// end shares (save, start anew, restore, resume by list number, switch the session's model, run a
// shell command without the model), plus the two console modes: the single-task run (RunTask) and
// the line mode (PlainREPL).
//
// Whoever makes an App owns it and ends it in this order: StopBackground(), then Close() (the
// background work is stopped before its artifacts folder is removed). An App has no lock of its
// own; the console modes call it from the main task, a full-screen front end from its event loop
// and its run tasks, relying on the locks of the harness, the agents and the session store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/config/settings.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/store/session_file.h"
#include "vyx-harness/tools/host.h"
#include "vyx-harness/tools/registry.h"
#include "vyx-harness/tools/skills.h"

namespace vyx::agent {
class Harness;
}

namespace vyx::app {

// The version text of vyxh: fixed when the program is built, "dev" for a local build. The banners,
// the help and version texts, the update command and the plugin release probe read it.
std::string Version();

// What New builds; every field is optional (empty, zero or null = not given).
struct Options {
  std::string workspace;                   // empty = the current working folder
  std::shared_ptr<llm::Client> client;     // null = made from the settings and the environment
  std::shared_ptr<tools::Host> host;       // null = the harness's default host (RunTask: the console)
  int max_steps = 0;                       // 0 = the settings' or the built-in limit
  std::string system_prompt;               // empty = the settings' system_prompt
  int depth_limit = 0;                     // sub-agent depth limit; 0 = the default
  std::vector<std::string> disabled_tools;
  std::shared_ptr<const tools::SkillCatalog> skills;  // null = loaded from the workspace
  std::string default_skill;               // "vyx-usage" in every command-line mode
  agent::OnEvent verbose_events;           // the root agent's event callback
  agent::OnToolEvent on_tool_event;        // the root agent's tool-event callback
  std::string policy;                      // overrides the settings' policy for this harness only
  std::optional<bool> auto_approve;        // overrides the settings' auto_approve for this harness only
  bool no_plugins = false;
  base::Context start = base::Context::Background();  // its end cuts the plugins' start short
};

// The "/model" popup's choices: every configured "provider/model", and the active one ("" when
// the settings name no provider and model).
struct ModelChoices {
  std::vector<std::string> choices;
  std::string current;
};

// The settings as the model commands (/model, its popup, SwitchModel) see them (ReadModelView),
// and why the model list of the provider that only the environment names could not be read
// (empty when it was read or not asked for).
struct ModelView {
  config::Settings settings;
  std::string list_err;
};

class App {
 public:
  // Builds the harness. A settings file that cannot be read or parsed fails New (with the load
  // error when no client was given, else with the harness's); a missing file is no error. The
  // root agent saves the session (SaveSession, failures dropped) after each step that leaves its
  // turn going on, so the App must outlive the root agent's turns.
  static base::Result<std::unique_ptr<App>> New(Options options);

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  agent::Harness& harness() const { return *harness_; }
  std::shared_ptr<agent::Harness> harness_ptr() const { return harness_; }
  std::shared_ptr<agent::Agent> Root() const;
  // The options New was given. A front end may put its own host here before running.
  Options& options() { return opts_; }

  // Interrupts every running turn and kills background jobs ("session closed"). Call before Close.
  void StopBackground();
  // Removes the session's artifacts folder. Harmless when repeated.
  void Close();

  // Saves the root history to the session file (the first save of a session creates the file),
  // lasting through the machine going down.
  base::Result<std::string> SaveSession();
  // SaveSession when the history holds more than the system message; its failure is returned
  // (the caller decides whether the user hears of it).
  base::Status AutoSave();
  // AutoSave, then a fresh conversation: history and to-do list cleared, the next save starts a new
  // session file, a working goal stops continuing on its own.
  void NewSession();
  // NewSession, then the restored conversation in place. It is saved to the session file it was
  // read from, or to a new file when it came from none or another store (another vyxh) writes that
  // file or changed it since it was read: false then.
  bool Restore(const store::LoadedSession& session);
  // The session written last of the workspace (nothing when there is none).
  base::Result<store::LoadedSession> LatestSession() const;
  // A session resumed from the list: its title, and whether it goes on in a file of its own
  // (Restore gave false).
  struct Resumed {
    std::string title;
    bool own_file = false;
  };
  // Restores the n-th saved session, newest first, counting from 1. Errors:
  // "序号超出范围（共 N 条会话）", "读取会话失败: cause".
  base::Result<Resumed> ResumeByIndex(int n);
  // What the user is told of a resumed session that goes on in a file of its own.
  static constexpr std::string_view kOwnFileNotice = "该会话正由另一个 vyxh 写入，本次在新的会话文件中继续";
  // Switches this session's model (the settings file is not written). An empty model means the
  // provider's first model. Without a view it reads one (ReadModelView, which may ask an endpoint).
  base::Status SwitchModel(const std::string& provider, const std::string& model);
  base::Status SwitchModel(const ModelView& view, const std::string& provider, const std::string& model);

  // Runs command through the root agent's "bash" tool and returns the tool's result unchanged.
  tools::Result ExecBang(const base::Context& ctx, const std::string& command);
  // ExecBang; a tool failure (empty command, time-out, cancellation, no such tool) is the error,
  // otherwise the output without its exit-code tail (BangOutput). A failing command is no error;
  // its status goes to *exit_code when given (BangExitCode).
  base::Result<std::string> RunBang(const base::Context& ctx, const std::string& command,
                                    int* exit_code = nullptr);

  // The single-task mode: streams one turn (and its goal continuation rounds) to standard output,
  // asks approvals and questions on the console (when options().host is null), hands settled
  // background results to the model in one follow-up turn, and saves the session after every
  // finished step (New) and turn. Turn errors (cancellation included) are returned after the
  // session was saved; a run whose last save failed returns that failure ("保存会话失败: ...").
  // ctx is the interrupt context: its cancellation also ends a console prompt that is waiting.
  base::Status RunTask(const base::Context& ctx, const std::string& task);

  // The line mode: reads standard input line by line until "/exit", "/quit" or the end of input.
  // With a watch, every input runs under watch->Fresh(), so an interrupt stops the current turn
  // and the next input works, and ctx is the end of the session: when it ends (a termination
  // signal) the read stops, the history is saved and the loop returns. Without a watch every
  // input runs under ctx. A line over the reader's limit is refused and the next one is read.
  // When the session's last save failed, it is tried once more at the end, and a failure then is
  // returned ("保存会话失败: ..."): what the session did is not on disk.
  base::Status PlainREPL(const base::Context& ctx, InterruptWatch* watch = nullptr);

  // The "/model" command of the front ends: with an argument "provider[/model]" switches this
  // session's model and returns the confirmation; without one lists the configured models, and
  // says when the environment's provider could not list its own. Without a view it reads one.
  base::Result<std::string> ModelCmd(const std::string& argument);
  base::Result<std::string> ModelCmd(const ModelView& view, const std::string& argument);

 private:
  App(std::shared_ptr<agent::Harness> harness, Options options);

  // One human turn plus the background collection and the save (line mode), whose outcome goes to
  // *saved when the save was made.
  base::Status RunInput(const base::Context& ctx, const std::string& text, const base::Context& interrupt,
                        base::Status* saved);
  // Waits up to `wait` for background work of the root agent (the end of ctx ends the wait and
  // is returned as the error); when notices were queued, shows
  // each notice's first line through `line`, calls `after`, and runs one follow-up turn that hands
  // the notices to the model.
  base::Status CollectBackground(const base::Context& ctx, std::chrono::milliseconds wait,
                                 const std::function<void(const std::string&)>& line,
                                 const std::function<void()>& after);
  // SaveSession, or the cheaper save of a step that need only survive a kill of the process.
  base::Result<std::string> Save(base::Lasts lasts);
  // SaveSession when the history holds at least two messages; a failure is returned as
  // "保存会话失败: cause", and reported on stderr when `report` (the last save of a run is not: its
  // failure ends the run, which says it).
  base::Status SaveCheckpoint(bool report = true);

  std::shared_ptr<agent::Harness> harness_;
  Options opts_;
};

// The text of a shell tool result without its trailing line ends and without its exit-code tail;
// a silent command's "(no output) [exit code: 0]" becomes "".
std::string BangOutput(std::string_view text);

// The settings file as the model commands see it: when OPENAI_BASE_URL or OPENAI_API_KEY is set,
// the provider the session started on (config::Load) carries that address and key, and one the
// file does not list is added with the model it started with and those its endpoint lists (asked
// for at most 5 s: an interface calls this off its own thread). Errors are LoadFileForUpdate's.
base::Result<ModelView> ReadModelView();
// Whether ReadModelView would ask an endpoint for its model list (quick: reads the settings only).
bool ModelViewAsksEndpoint();
// The popup's choices of a view, in ListModels order.
ModelChoices ListModelChoices(const ModelView& view);
// The line that says why the environment's provider could not list its models, after the texts
// of the model page: "检测失败: " and the error.
inline constexpr std::string_view kModelListFailed = "检测失败: ";
// The status in the last "[exit code: N]" of a shell tool result; without one, 1 for a command
// the sandbox refused (tools::kSandboxDenialPrefix) and 0 otherwise.
int BangExitCode(std::string_view text);

// The confirmation ModelCmd prints after a switch.
inline constexpr std::string_view kModelSwitched = "已切换会话模型（仅本次会话，不改默认）: ";

}  // namespace vyx::app

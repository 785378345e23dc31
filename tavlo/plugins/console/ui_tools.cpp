#include <map>
#include <optional>

#include "base/text.h"
#include "tavlo/plugins/console/args.h"
#include "tavlo/plugins/console/navurl.h"
#include "tavlo/plugins/console/schema.h"
#include "tavlo/plugins/console/tools.h"

namespace tavlo::console {

namespace {

// Why a call that vyxh marks as confined must not send an action with these params, or "" when it
// may: it may only have the interface do what starts no program and shows nothing of the host.
// What the web interface's handlers do decides: a dock's terminal starts a login shell as soon as
// it appears (the bottom dock when it is shown, an open terminal tab for each session that becomes
// the current one), the review tab runs git in the project, a file tab or preview reads any path.
// Switching the navigation, the open tabs and the docks' visibility, and the browser panel (what
// the browser tools do), start and show nothing more.
using ConfinedCheck = std::string (*)(const base::Json& params);

std::string Allowed(const base::Json&) { return ""; }

std::string Refused(const std::string& why, const char* instead = nullptr) {
  return why + ":工作区策略下不可用" + (instead ? std::string(",请改用 ") + instead : "");
}

std::string Member(const base::Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

struct Action {
  const char* help;
  ConfinedCheck confined;
};

// The actions tavlo_ui_do may send; the web interface carries them out.
const std::map<std::string, Action>& Actions() {
  static const auto* actions = new std::map<std::string, Action>{
      {"focus_session",
       {"切换当前会话(id 为会话标识)",
        [](const base::Json&) -> std::string { return Refused("切换会话时,已打开的终端面板会为该会话启动不受沙箱约束的 shell"); }}},
      {"nav_activate", {"切换左栏导航(id:sessions/settings 等注册条目)", Allowed}},
      {"open_browser", {"在右栏浏览器面板打开 URL(url)", Allowed}},
      {"open_file",
       {"在右栏打开文件预览(path 必填;name/rel 可选)",
        [](const base::Json&) -> std::string { return Refused("可显示任意文件,不受文件策略约束", "read 读取文件"); }}},
      {"show_bottom",
       {"展开/收起底栏(on)",
        [](const base::Json& p) -> std::string {
          auto on = p.find("on");
          if (on != p.end() && on->is_boolean() && !on->get<bool>()) return "";
          return Refused("展开的底栏会启动不受沙箱约束的终端 shell", "bash");
        }}},
      {"show_sessions", {"展开/收起左栏(on)", Allowed}},
      {"show_sidebar", {"展开/收起右栏(on: true/false)", Allowed}},
      {"side_tab_activate", {"激活已打开的右栏 tab(id 形如 defId 或 defId:key)", Allowed}},
      {"side_tab_open",
       {"打开右栏 tab(defId:browser/terminal/file/review…;file 需 key=路径、title)",
        [](const base::Json& p) -> std::string {
          std::string def_id = Member(p, "defId");
          if (def_id == "browser" || def_id == "detail" || def_id == "console") return "";
          if (def_id == "terminal") return Refused("terminal 打开的终端不受沙箱约束", "bash");
          return Refused(base::Quote(def_id) + " 可能启动程序或显示本机文件(只可打开 browser、detail、console)");
        }}},
  };
  return *actions;
}

// The refusal of a confined call (see ConfinedCheck). Arguments that do not parse and unknown
// actions are left to the handler's own answer, which sends nothing either.
std::optional<std::string> ConfinedRefusal(std::string_view raw) {
  auto args = Args::Parse(raw);
  if (!args) return std::nullopt;
  auto action = args->Text("action");
  auto params = args->Object("params");
  if (!action || !params) return std::nullopt;
  auto it = Actions().find(*action);
  if (it == Actions().end()) return std::nullopt;
  std::string why = it->second.confined(params->value_or(base::Json::object()));
  if (why.empty()) return std::nullopt;
  return "tavlo_ui_do " + *action + " " + why;
}

}  // namespace

std::string ActionHelpText() {
  std::vector<std::string> parts;
  for (const auto& [name, action] : Actions()) parts.push_back(name + "(" + action.help + ")");
  return base::Join(parts, "; ");
}

void Server::RegisterUITools() {
  Register({"tavlo_ui_state", "读取 tavlo 界面当前状态(导航区/右栏 tab/底栏/当前会话等,前端周期上报)。定位上下文用。",
            ObjectSchema(), true, [](Server& s, std::string_view) {
              std::string state = s.UIState();
              if (state.empty()) return TextResult("(界面状态尚未上报:前端窗口可能未聚焦/未连接)");
              return TextResult(std::move(state));
            }});

  std::vector<std::string> names;
  for (const auto& entry : Actions()) names.push_back(entry.first);
  Register({"tavlo_ui_do",
            "驱动 tavlo 界面本身:切换导航、打开右栏 tab(浏览器/终端/文件)、展开底栏、打开文件、切换会话。可用 action:" +
                ActionHelpText(),
            ObjectSchema({{"action", Prop("string", "操作名", {{"enum", names}})},
                          {"params", Prop("object", "操作参数(action 相关,见 description)")}},
                         {"action"}),
            false,
            [](Server& s, std::string_view raw) {
              auto args = Args::Parse(raw);
              if (!args) return ArgsFailed(args.error());
              auto action = args->Text("action");
              if (!action) return ArgsFailed(action.error());
              auto params = args->Object("params");
              if (!params) return ArgsFailed(params.error());
              auto it = Actions().find(*action);
              if (it == Actions().end()) {
                return TextResult("未知 action " + base::Quote(*action) + "(可用:" + ActionHelpText() + ")", true);
              }
              base::Json p = params->value_or(base::Json::object());
              if (*action == "open_browser") {
                auto url = p.find("url");
                std::string u = url != p.end() && url->is_string() ? url->get<std::string>() : "";
                if (base::Status ok = CheckNavURL(u); !ok) return TextResult(ok.error().Message(), true);
              }
              if (s.deps().emit_ui) s.deps().emit_ui(*action, p);
              return TextResult("已下发界面指令 " + *action + "(" + it->second.help +
                                ")。生效需前端响应(通常 <100ms),可用 tavlo_ui_state 复核。");
            },
            ConfinedRefusal});
}

}  // namespace tavlo::console

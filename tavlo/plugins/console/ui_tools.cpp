#include <map>
#include <optional>

#include "base/text.h"
#include "tavlo/plugins/console/args.h"
#include "tavlo/plugins/console/navurl.h"
#include "tavlo/plugins/console/schema.h"
#include "tavlo/plugins/console/tools.h"

namespace tavlo::console {

namespace {

// The actions tavlo_ui_do may send; the web interface carries them out.
const std::map<std::string, std::string>& Actions() {
  static const auto* actions = new std::map<std::string, std::string>{
      {"focus_session", "切换当前会话(id 为会话标识)"},
      {"nav_activate", "切换左栏导航(id:sessions/settings 等注册条目)"},
      {"open_browser", "在右栏浏览器面板打开 URL(url)"},
      {"open_file", "在右栏打开文件预览(path 必填;name/rel 可选)"},
      {"show_bottom", "展开/收起底栏(on)"},
      {"show_sessions", "展开/收起左栏(on)"},
      {"show_sidebar", "展开/收起右栏(on: true/false)"},
      {"side_tab_activate", "激活已打开的右栏 tab(id 形如 defId 或 defId:key)"},
      {"side_tab_open", "打开右栏 tab(defId:browser/terminal/file/review…;file 需 key=路径、title)"},
  };
  return *actions;
}

// Why a confined call must not send this action: a terminal tab starts a shell outside the caller's
// sandbox, and a file preview shows any path of the user (the harness's settings included) whatever
// the caller's policy. Arguments that do not parse are left to the handler's own answer.
std::optional<std::string> ConfinedRefusal(std::string_view raw) {
  auto args = Args::Parse(raw);
  if (!args) return std::nullopt;
  auto action = args->Text("action");
  auto params = args->Object("params");
  if (!action || !params) return std::nullopt;
  std::string def_id;
  if (*params) {
    auto it = (*params)->find("defId");
    if (it != (*params)->end() && it->is_string()) def_id = it->get<std::string>();
  }
  if (*action == "side_tab_open" && def_id == "terminal") {
    return "tavlo_ui_do side_tab_open terminal 打开的终端不受沙箱约束:工作区策略下不可用,请改用 bash";
  }
  if (*action == "open_file" || (*action == "side_tab_open" && def_id == "file")) {
    return "tavlo_ui_do " + *action + " 可显示任意文件,不受文件策略约束:工作区策略下不可用,请改用 read 读取文件";
  }
  return std::nullopt;
}

}  // namespace

std::string ActionHelpText() {
  std::vector<std::string> parts;
  for (const auto& [name, help] : Actions()) parts.push_back(name + "(" + help + ")");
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
              return TextResult("已下发界面指令 " + *action + "(" + it->second +
                                ")。生效需前端响应(通常 <100ms),可用 tavlo_ui_state 复核。");
            },
            ConfinedRefusal});
}

}  // namespace tavlo::console

/*
 * Fills the chat's list popups and carries out what is chosen in them. Each opener either adds an
 * information block when there is nothing to list, or installs a popup whose callback holds its
 * own copy of the data, so the chosen index refers to the rows that were shown. The callbacks also
 * hold a reference to the chat, which must outlive the popup. Whether a run is active is tested at
 * the moment of choice, not when the popup opens.
 */
#include "vyx-harness/tui/popups.h"

#include <ctime>
#include <memory>
#include <utility>

#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/store/session_file.h"
#include "vyx-harness/tui/forms.h"

namespace vyx::tui {

std::string SessionTime(const std::optional<std::chrono::system_clock::time_point>& when) {
  if (!when) return "更早";
  std::time_t t = std::chrono::system_clock::to_time_t(*when);
  std::tm tm{};
  // Converts into a local struct, so no static buffer is shared with other threads.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

void OpenModelPopup(Chat& chat, std::shared_ptr<const app::ModelView> view) {
  app::ModelChoices listed = app::ListModelChoices(*view);
  if (listed.choices.empty()) {
    chat.AddBlock(LineBlock(BlockKind::kInfo, "（尚未配置任何提供商，先运行 vyxh model 添加）"));
    return;
  }
  auto pop = std::make_unique<Popup>();
  pop->title = "选择模型";
  pop->items = listed.choices;
  pop->mark = listed.current;
  for (int i = 0; i < static_cast<int>(pop->items.size()); ++i) {
    // When the current model is not in the list, the popup keeps its initial selection.
    if (pop->items[i] == listed.current) pop->sel = i;
  }
  pop->on_done = [&chat, items = pop->items, view = std::move(view)](int i) {
    const std::string& item = items[i];
    // Splits at the first slash, so a model name may contain slashes itself: "p/a/b" gives
    // provider "p" and model "a/b".
    auto slash = item.find('/');
    if (slash == std::string::npos) return;
    if (chat.running) {
      chat.AddBlock(LineBlock(BlockKind::kError, "当前有任务在执行，等空闲后再切换模型"));
      return;
    }
    auto switched = chat.app->SwitchModel(*view, item.substr(0, slash), item.substr(slash + 1));
    if (!switched) chat.AddBlock(LineBlock(BlockKind::kError, "切换模型失败: " + switched.error().Message()));
    else chat.AddBlock(LineBlock(BlockKind::kText, "已切换会话模型（仅本次会话，不改默认）: " + item));
  };
  chat.pop = std::move(pop);
}

void OpenResumePopup(Chat& chat, ReplayFn replay) {
  std::vector<store::SessionInfo> sessions = chat.app->harness().Store()->ListSessions(20);
  if (sessions.empty()) {
    chat.AddBlock(LineBlock(BlockKind::kInfo, "（没有可恢复的历史会话）"));
    return;
  }
  auto pop = std::make_unique<Popup>();
  pop->title = "恢复会话";
  for (const auto& s : sessions) pop->items.push_back(SessionTime(s.when) + " · " + s.title);
  // The sessions are moved only after the rows were built from them in the same order, so row i is
  // sessions[i].
  pop->on_done = [&chat, sessions = std::move(sessions), replay = std::move(replay)](int i) {
    DoRestoreByInfo(chat, sessions[i], replay);
  };
  chat.pop = std::move(pop);
}

void DoRestoreByInfo(Chat& chat, const store::SessionInfo& info, const ReplayFn& replay) {
  if (chat.running) {
    chat.AddBlock(LineBlock(BlockKind::kError, "当前有任务在执行，等空闲后再恢复会话"));
    return;
  }
  auto loaded = chat.app->harness().Store()->Load(info);
  if (!loaded) {
    chat.AddBlock(LineBlock(BlockKind::kError, "读取会话失败: " + loaded.error().Message()));
    return;
  }
  // Another vyxh writing that file leaves it to that one: this one goes on in a file of its own.
  bool own_file = !chat.app->Restore(*loaded);
  // Runs after Restore, because the transcript is rebuilt from the history that Restore put in
  // place.
  if (replay) replay("已恢复会话: " + info.title, own_file ? std::string(app::App::kOwnFileNotice) : "");
}

void SaveMousePref(bool on) {
  auto settings = config::LoadFileForUpdate();
  if (!settings) return;
  settings->mouse = on;
  (void)settings->Save();
}

}  // namespace vyx::tui

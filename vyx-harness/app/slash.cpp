/*
 * Keeps the command table in one place and builds the help text from it, so a new row appears in
 * the help without further work, while the session-number parser stands apart and turns every bad
 * input into 0.
 */
#include "vyx-harness/app/slash.h"

#include <charconv>

namespace vyx::app {

const std::vector<SlashCommand>& SlashCommands() {
  // Allocated once and never freed, so the returned reference stays valid even while the process
  // exits.
  static const std::vector<SlashCommand>* table = new std::vector<SlashCommand>{
      {"/help", "", "显示本帮助"},
      {"/init", "", "分析代码库并生成/更新 AGENTS.md"},
      {"/model", "", "选择/切换模型"},
      {"/resume", "", "恢复历史会话"},
      {"/plan", "", "进入/退出计划模式"},
      {"/goal", "", "查看当前 goal"},
      {"/compact", "", "压缩会话历史为摘要"},
      {"/new", "/clear", "保存当前会话并开新会话"},
      {"/exit", "/quit", "退出"},
  };
  return *table;
}

std::string SlashHelp() {
  std::string out;
  for (const SlashCommand& c : SlashCommands()) {
    if (c.name == "/init") continue;  // sent to the model as an ordinary message in line mode
    out += c.name;
    if (!c.alias.empty()) {
      out += ' ';
      out += c.alias;
    }
    out += "  ";
    out += c.description;
    out += '\n';
  }
  out += "!cmd    行首感叹号直接执行 shell 命令（如 !git status，不经模型）\n";
  out += "（会话在每轮回复后自动保存）\n";
  return out;
}

int ParseSessionIndex(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so "+2" is cut to "2" here.
  if (text.starts_with("+")) text.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text: "3x" parses as 3 but stops early, giving 0. Overflow,
  // empty text and "-1" give 0 too.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return 0;
  return n;
}

}  // namespace vyx::app

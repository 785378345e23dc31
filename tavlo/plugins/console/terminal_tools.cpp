/*
 * Registers the tools with which an agent lists, opens, writes to, reads and kills sessions in the
 * interface's terminal panel. A handler that takes arguments parses them first, answers a bad one
 * through ArgsFailed, and then calls the TerminalAPI held in the server's deps. The ids that the
 * list and open tools give out address the other three. The read position is not kept here: the
 * caller gets it with each successful read and passes it back.
 */
#include <cctype>
#include <set>

#include "base/text.h"
#include "tavlo/plugins/console/args.h"
#include "tavlo/plugins/console/schema.h"
#include "tavlo/plugins/console/server.h"
#include "tavlo/plugins/console/tools.h"

namespace tavlo::console {

namespace {

constexpr char kTermPrefix[] =
    "操作 tavlo 界面的终端面板(用户可见:输入与输出实时显示在终端 tab 里)。适合需要人工围观的长任务(构建/测试/dev "
    "server);静默执行命令用内置终端工具即可,不必占面板。";

// The -1 lets RepairTerminalText test both digits of a \xNN before it converts them with the same
// function.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The ids the interface shows that are alive, first in the report's order. A terminal started in
// another folder is no answer to a "cwd" the agent asked for.
std::optional<std::string> VisibleTerminal(const std::string& report, const std::vector<TermInfo>& terms,
                                           const std::string& cwd) {
  // No answer here makes tavlo_terminal_new start a session, so an absent or malformed report
  // never blocks opening a terminal.
  if (report.empty()) return std::nullopt;
  auto doc = base::ParseJson(report);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find("terminals");
  if (list == doc->end() || !list->is_array() || list->empty()) return std::nullopt;
  // The report may still name sessions that have ended, so it is matched against the sessions' own
  // alive flag and, when one was asked for, the exact cwd string.
  std::set<std::string> alive;
  for (const TermInfo& t : terms) {
    if (t.alive && (cwd.empty() || t.cwd == cwd)) alive.insert(t.id);
  }
  // The whole list is checked before an id is picked: one entry that is no string rejects the
  // report, even if an earlier id would have matched.
  for (const base::Json& id : *list) {
    if (!id.is_string()) return std::nullopt;
  }
  // With a report of ["t2", "t1"] where t2 has exited, t1 is returned.
  for (const base::Json& id : *list) {
    if (alive.count(id.get<std::string>()) != 0) return id.get<std::string>();
  }
  return std::nullopt;
}

// Does nothing when emit_ui is not set; the tool's answer is the same either way.
void EmitTerminalOpen(const Server& s, const std::string& id) {
  if (s.deps().emit_ui) s.deps().emit_ui("terminal_open", base::Json{{"id", id}});
}

}  // namespace

ToolResult ArgsFailed(const base::Error& e) { return TextResult("参数解析失败: " + e.Message(), true); }

std::string RepairTerminalText(const std::string& text) {
  // A real control character shows that the escapes were already decoded, so a backslash-n beside
  // it belongs to the command, as in printf 'a\n' followed by a real line feed.
  if (text.find_first_of("\n\r\t") != std::string::npos) return text;
  // Text such as C:\new is left alone because it does not end with a literal \n; decoding it would
  // break the path.
  if (text != "\\x03" && !base::HasSuffix(text, "\\n")) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // A backslash in last place has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char n = text[i + 1];
    // A double backslash is consumed as a pair, so backslash, backslash, n becomes one backslash
    // and the letter n, not a line feed.
    if (n == '\\' || n == 'n' || n == 'r' || n == 't') {
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : '\\';
      i++;
    } else if (n == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
      // For \x03 this gives 0 * 16 + 3 = 3, the Ctrl+C byte. Skipping 3 here and 1 in the loop
      // header passes all four characters.
      out += char(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 3;
    } else {
      // An unknown escape keeps both characters, so \d in a pattern reaches the shell unchanged.
      out += c;
      out += n;
      i++;
    }
  }
  return out;
}

void Server::RegisterTerminalTools() {
  auto add = [this](const char* name, const char* own, base::Json schema, bool read_only, ToolHandler handler) {
    // Built once for each tool and captured by value, because the check outlives this call. The
    // check ignores the arguments, so it refuses listing and reading as well as writing.
    std::string refusal = std::string(name) + " 在桌面终端中运行命令,不受沙箱约束:工作区策略下不可用,请改用 bash";
    Register({name, std::string(kTermPrefix) + own, std::move(schema), read_only, std::move(handler),
              [refusal](std::string_view) { return std::optional<std::string>(refusal); }});
  };
  add("tavlo_terminal_list", "列出全部终端会话(id/工作目录/存活态;刚退出的会话最终输出仍可读)。",
            ObjectSchema(), true, [](Server& s, std::string_view) {
              std::vector<std::string> lines;
              for (const TermInfo& t : s.deps().terminal->ListTerms()) {
                lines.push_back(t.id + "  " + t.cwd + "  (" + (t.alive ? "运行中" : "已退出") + ")");
              }
              if (lines.empty()) return TextResult("(暂无终端会话,可用 tavlo_terminal_new 新建)");
              return TextResult(base::Join(lines, "\n"));
            });

  add("tavlo_terminal_new", "新建一个交互 shell 会话并打开界面终端 tab(用户可接管输入)。返回会话 id。",
            ObjectSchema({{"cwd", Prop("string", "工作目录绝对路径(缺省用户主目录;须存在)")}}), false,
            [](Server& s, std::string_view raw) {
              auto args = Args::Parse(raw);
              if (!args) return ArgsFailed(args.error());
              auto cwd = args->Text("cwd");
              if (!cwd) return ArgsFailed(cwd.error());
              TerminalAPI& term = *s.deps().terminal;
              // Reuse comes before creation, so repeated calls do not pile up tabs. Without a cwd,
              // whichever live session the interface reports first will do.
              if (auto id = VisibleTerminal(s.UIState(), term.ListTerms(), *cwd)) {
                // Sent for a reused session too, since its tab may not be the one in view.
                EmitTerminalOpen(s, *id);
                return TextResult("复用界面现有终端会话 " + *id +
                                  "(已确保终端 tab 打开;输入实时显示在终端面板)。tavlo_terminal_send 发命令(以 \\n "
                                  "结尾),tavlo_terminal_read 读输出。");
              }
              auto id = term.NewTerm(*cwd);
              if (!id) return TextResult("新建终端失败: " + id.error().Message(), true);
              EmitTerminalOpen(s, *id);
              return TextResult("已新建终端 " + *id + "(界面已打开终端 tab;cwd=" + *cwd +
                                ")。tavlo_terminal_send 发命令(以 \\n 结尾),tavlo_terminal_read 读输出。");
            });

  add("tavlo_terminal_send",
            "向会话写入输入(键入即回显在面板)。命令须以真实换行符结尾才会执行(工具参数里传 JSON \"\\n\");交互程序照常响应。若客户端把 "
                "\\n 转义成字面反斜杠+n 传入,服务端会自动还原,不必手工处理。",
            ObjectSchema({{"id", Prop("string", "会话 id(tavlo_terminal_list/new 的返回值)")},
                          {"text", Prop("string", "要写入的文本(命令 + 换行;Ctrl+C 写 \\x03)")}},
                         {"id", "text"}),
            false, [](Server& s, std::string_view raw) {
              auto args = Args::Parse(raw);
              if (!args) return ArgsFailed(args.error());
              auto id = args->Text("id");
              if (!id) return ArgsFailed(id.error());
              auto text = args->Text("text");
              if (!text) return ArgsFailed(text.error());
              // The repair comes before the write because a literal backslash-n would only be
              // typed at the prompt and would not run the command.
              base::Status w = s.deps().terminal->WriteTerm(*id, RepairTerminalText(*text));
              if (!w) return TextResult(w.error().Message() + "(可用 tavlo_terminal_list 核对 id)", true);
              return TextResult("已写入。稍候用 tavlo_terminal_read 读取输出");
            });

  add("tavlo_terminal_read",
            "增量读取会话输出(From 传上次返回的 To,首次省略/传 0)。会话退出后仍可读缓冲里的最终输出。",
            ObjectSchema({{"id", Prop("string", "会话 id")},
                          {"from", Prop("number", "上次读到的字节序号 To(缺省 0 = 从缓冲起点)")}},
                         {"id"}),
            true, [](Server& s, std::string_view raw) {
              auto args = Args::Parse(raw);
              if (!args) return ArgsFailed(args.error());
              auto id = args->Text("id");
              if (!id) return ArgsFailed(id.error());
              auto from = args->Int("from");
              if (!from) return ArgsFailed(from.error());
              // If a read from 0 answers to=120, the next call passes from=120 and gets only what
              // came after.
              auto r = s.deps().terminal->ReadTerm(*id, *from);
              if (!r) return TextResult(r.error().Message(), true);
              // No new output is not an error; the position is still given so that the caller can
              // go on polling from it.
              if (r->data.empty()) return TextResult("(暂无新输出,游标 to=" + std::to_string(r->to) + ")");
              return TextResult(r->data + "\n[游标 to=" + std::to_string(r->to) + ",下次 from 传它]");
            });

  add("tavlo_terminal_kill",
            "终止会话(dev server 之类的常驻进程收尾用;已退出视为成功)。",
            ObjectSchema({{"id", Prop("string", "会话 id")}}, {"id"}), false, [](Server& s, std::string_view raw) {
              auto args = Args::Parse(raw);
              if (!args) return ArgsFailed(args.error());
              auto id = args->Text("id");
              if (!id) return ArgsFailed(id.error());
              base::Status k = s.deps().terminal->KillTerm(*id);
              if (!k) return TextResult(k.error().Message(), true);
              return TextResult("已终止 " + *id);
            });
}

}  // namespace tavlo::console

// `vyxh config`: the summary of the effective settings, and the commands that change the step
// limit, the policy, the custom system prompt, the compaction threshold and automatic approval.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/agent/compaction.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/policy.h"
#include "vyx-harness/config/runtime.h"
#include "vyx-harness/modes.h"
#include "vyx-harness/term/tty.h"

namespace vyx::cli {
namespace {

// The agent's own step limit, used when the settings give none.
constexpr int64_t kDefaultMaxSteps = 100;

void Save(const config::Settings& s) {
  if (auto saved = s.Save(); !saved) Fatal(saved.error());
}

// A decimal integer at the start of word: leading blanks, an optional sign, digits; whatever
// follows the digits is ignored. Nothing when there are no digits or the number is out of range.
std::optional<int64_t> LeadingInt(const std::string& word) {
  size_t i = word.find_first_not_of(" \t\n\r\v\f");
  if (i == std::string::npos) return std::nullopt;
  size_t digits = i + ((word[i] == '+' || word[i] == '-') ? 1 : 0);
  if (digits >= word.size() || word[digits] < '0' || word[digits] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(word.c_str() + i, &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return n;
}

// The whole word as a decimal integer with an optional sign.
std::optional<int64_t> WholeInt(const std::string& word) {
  size_t digits = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
  if (digits >= word.size() || word.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
  errno = 0;
  long long n = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return n;
}

void RunStepsCmd(config::Settings& s, const std::vector<std::string>& words) {
  if (words.empty()) {
    PrintMaxSteps(s);
    return;
  }
  if (words[0] == "reset") {
    s.max_steps = 0;
    Save(s);
    app::Out(fmt::format("已恢复默认轮次（{}）\n", kDefaultMaxSteps));
    return;
  }
  std::optional<int64_t> n = LeadingInt(words[0]);
  if (!n || *n < 1) Fatal(fmt::format("轮次应为正整数，收到 {}", base::Quote(words[0])));
  s.max_steps = *n;
  Save(s);
  app::Out(fmt::format("循环轮次上限已设为 {}\n", *n));
}

// Whether the policy word names neither known part, so that it reads as write-workspace.
bool FallsBack(const std::string& word) {
  std::string t = base::TrimSpace(word);
  if (t.empty() || t == "off") return false;
  for (const std::string& part : base::Split(t, "|")) {
    std::string p = base::TrimSpace(part);
    if (p == "write-workspace" || p == "read-workspace") return false;
  }
  return true;
}

void RunPolicyCmd(config::Settings& s, const std::vector<std::string>& words) {
  if (words.empty()) {
    app::Out(fmt::format("策略: {}（可选: write-workspace | read-workspace 组合，off 全关；非法值回退 write-workspace）\n",
                         config::NormalizePolicy(s.policy)));
    return;
  }
  const std::string& word = words[0];
  // A blank word (an unset variable in a script) names no policy: saving "off" for it would turn
  // the sandbox off unasked.
  if (!config::PolicyGiven(word)) {
    Fatal(fmt::format("策略不能为空，收到 {}（可选: write-workspace | read-workspace 组合，off 全关）", base::Quote(word)));
  }
  std::string policy = config::NormalizePolicy(word);
  if (FallsBack(word)) {
    app::Out(fmt::format("（{} 解析出错，已回退 write-workspace）\n", base::Quote(word)));
  }
  s.policy = policy;
  Save(s);
  app::Out(fmt::format("策略已设为 {}\n", policy));
}

// Reads standard input to its end.
std::string ReadAllStdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fatal(fmt::format("read stdin: {}", std::strerror(errno)));
    if (n == 0) return text;
    text.append(buf, size_t(n));
  }
}

void RunPromptCmd(config::Settings& s, const std::vector<std::string>& words) {
  if (words.empty()) {
    std::unique_ptr<app::App> a = BootApp();
    std::string text = a->Root()->SystemText();
    // The text carries plugin warnings and skill texts: plain on a terminal, unchanged elsewhere.
    app::Out(term::IsTTY(1) ? app::Neutralize(text) : text);
    a->StopBackground();
    a->Close();
    return;
  }
  if (words[0] == "set") {
    std::vector<std::string> rest(words.begin() + 1, words.end());
    std::string prompt = base::TrimSpace(rest.empty() ? ReadAllStdin() : base::Join(rest, " "));
    if (prompt.empty()) Fatal(std::string("提示词不能为空"));
    s.system_prompt = prompt;
    Save(s);
    app::Out("自定义提示词已保存（作为 custom 段生效：只替换身份/工作方式，内置工具使用说明段仍恒定拼装）\n");
  } else if (words[0] == "reset") {
    s.system_prompt.clear();
    Save(s);
    app::Out("已恢复默认提示词\n");
  } else {
    app::ErrOut(fmt::format("未知子命令 {}，可用: set / reset\n", base::Quote(words[0])));
    Exit(2);
  }
}

}  // namespace

void PrintMaxSteps(const config::Settings& s) {
  if (s.max_steps < 1) app::Out(fmt::format("循环轮次上限: {}（默认）\n", kDefaultMaxSteps));
  else app::Out(fmt::format("循环轮次上限: {}（自定义）\n", s.max_steps));
}

void PrintCompactThreshold(const config::Settings& s) {
  if (s.compact_threshold > 0) {
    app::Out(fmt::format("自动压缩阈值: {} tokens（自定义）\n", s.compact_threshold));
  } else if (s.compact_threshold < 0) {
    app::Out("自动压缩: 关闭\n");
  } else {
    app::Out(fmt::format("自动压缩阈值: {} tokens（默认；正数覆盖，负数关闭）\n", agent::kDefaultCompactThreshold));
  }
}

void RunConfigCmd(const std::vector<std::string>& words) {
  if (!words.empty() && IsHelpWord(words[0])) {
    app::Out("用法:\n" + ConfigHelpRows());
    return;
  }
  auto loaded = config::LoadFileForUpdate();
  if (!loaded) Fatal(base::Error::WithCause("读取配置: " + loaded.error().Message(), loaded.error()));
  config::Settings& s = *loaded;
  if (words.empty()) {
    app::Out(fmt::format("配置文件: {}\n", config::Path()));
    PrintMaxSteps(s);
    // The policy in force: an empty or missing one is "off", as the policy command says.
    app::Out(fmt::format("策略: {}\n", config::NormalizePolicy(s.policy)));
    app::Out(fmt::format("非交互自动批准: {}\n", s.auto_approve));
    PrintCompactThreshold(s);
    app::Out(s.system_prompt.empty() ? "提示词: 内置默认（vyxh config prompt set 自定义）\n"
                                     : "提示词: 自定义（vyxh config prompt 预览）\n");
    return;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  const std::string& w = words[0];
  if (w == "steps") {
    RunStepsCmd(s, rest);
  } else if (w == "policy") {
    RunPolicyCmd(s, rest);
  } else if (w == "prompt") {
    RunPromptCmd(s, rest);
  } else if (w == "compact") {
    if (!rest.empty()) {
      std::optional<int64_t> n = WholeInt(rest[0]);
      if (!n) Fatal(std::string("阈值须为整数 token 数（正数=阈值，0=默认，负数=关闭）"));
      s.compact_threshold = *n;
      Save(s);
    }
    PrintCompactThreshold(s);
  } else if (w == "autoapprove") {
    // Bare, it shows the value like every other key: a look must not switch approval on.
    if (rest.empty()) {
      app::Out(fmt::format("非交互自动批准: {}\n", s.auto_approve));
      return;
    }
    std::optional<bool> on = config::ParseYesNo(rest[0]);
    if (!on) Fatal(fmt::format("取值应为 {}，收到 {}", config::kYesNoWords, base::Quote(rest[0])));
    s.auto_approve = *on;
    Save(s);
    app::Out(fmt::format("非交互自动批准: {}\n", s.auto_approve));
  } else {
    app::ErrOut(fmt::format("未知子命令 {}\n", base::Quote(w)));
    Exit(2);
  }
}

}  // namespace vyx::cli

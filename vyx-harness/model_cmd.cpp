// `vyxh model`: the model page on a terminal, `model set` and `model list` for scripts.
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/tui/model_page.h"
#include "vyx-harness/term/tty.h"

namespace vyx::cli {
namespace {

config::Settings LoadOrFatal() {
  auto s = config::LoadFileForUpdate();
  if (!s) Fatal(s.error());
  return std::move(*s);
}

void SaveOrFatal(const config::Settings& s) {
  if (auto saved = s.Save(); !saved) Fatal(saved.error());
}

void RunModelSet(const std::vector<std::string>& words) {
  // Exactly one word is taken; none or several end with status 2 before the settings are read.
  if (words.size() != 1) {
    app::ErrOut("用法: vyxh model set <provider/model>\n");
    Exit(2);
  }
  config::Settings s = LoadOrFatal();
  config::ProviderModel ref = config::SplitDefault(words[0]);
  // The iterator points into s, so what is changed through it below is part of what SaveOrFatal
  // writes.
  auto it = s.providers.find(ref.provider);
  if (it == s.providers.end()) {
    // With no providers at all the list of names would be empty, so the user is told how to add
    // one instead.
    if (s.providers.empty()) Fatal(std::string("没有已配置的提供商，先运行 vyxh model 添加"));
    Fatal(fmt::format("提供商 {} 不存在，可用: {}", base::Quote(ref.provider), base::ListText(s.SortedProviderNames())));
  }
  // A reference without a model falls back to the provider's first configured one: with models m1
  // and m2 under provider p, the default becomes p/m1.
  std::string model = ref.model;
  if (model.empty()) {
    if (it->second.models.empty()) Fatal(fmt::format("提供商 {} 未配置任何模型", base::Quote(ref.provider)));
    model = it->second.models.front();
  }
  // The name is not checked against the provider's list, so set can also introduce a model.
  it->second.AddModel(model);
  s.default_model = ref.provider + "/" + model;
  // SaveOrFatal does not return on failure, so the confirmation below is printed only for a
  // default that was saved.
  SaveOrFatal(s);
  app::Out(fmt::format("默认模型: {}/{}\n", ref.provider, model));
}

void RunModelList() {
  config::Settings s = LoadOrFatal();
  if (s.providers.empty()) {
    app::Out("（尚未配置任何提供商，运行 vyxh model 添加）\n");
    return;
  }
  std::string out;
  for (const config::ModelEntry& e : s.ListModels()) {
    // Two blanks stand in for the star, so the names line up.
    out += fmt::format("{}{}/{}\n", e.is_default ? "* " : "  ", e.provider, e.model);
  }
  // Names come from the settings file, which peers may have written: plain on a terminal.
  app::Out(term::IsTTY(1) ? app::Neutralize(out) : out);
}

}  // namespace

void RunModelCmd(const std::vector<std::string>& words) {
  if (words.empty()) {
    // The page needs a terminal; a script gets the two subcommands on standard error and status 2.
    if (!Interactive()) {
      app::ErrOut("非终端环境请使用: vyxh model list / vyxh model set <provider/model>\n");
      Exit(2);
    }
    if (auto done = tui::RunModelPage(); !done) Fatal(done.error());
    return;
  }
  if (IsHelpWord(words[0])) {
    app::Out("用法:\n" + ModelHelpRows());
    return;
  }
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (words[0] == "set") {
    RunModelSet(rest);
  } else if (words[0] == "list") {
    RunModelList();
  } else {
    app::ErrOut(fmt::format("未知子命令 {}，可用: set / list（无参数进入配置页）\n", base::Quote(words[0])));
    Exit(2);
  }
}

}  // namespace vyx::cli

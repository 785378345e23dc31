// `vyxh plugins` (a health report of the configured plugins) and `vyxh plugins download`.
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/build_platform.h"
#include "base/context.h"
#include "base/flag.h"
#include "base/text.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/plugin/release.h"
#include "vyx-harness/selfupdate/selfupdate.h"

namespace vyx::cli {
namespace {


}  // namespace

// The leading "\r" returns to the start of the line so that each call overprints the last, and the
// three trailing spaces cover what a longer text left behind. For 1572864 of 3145728 bytes it
// shows 1.5/3.0 MB.
std::string DownloadProgressText(const std::string& label, int64_t done, int64_t total) {
  constexpr double kMB = 1048576.0;
  std::string prefix = label.empty() ? "" : label + " ";
  // Covers an unannounced length (-1) as well as 0: only the amount so far is shown.
  if (total < 1) return fmt::format("\r{}下载中 {:.1f} MB   ", prefix, static_cast<double>(done) / kMB);
  return fmt::format("\r{}下载中 {:.1f}/{:.1f} MB   ", prefix, static_cast<double>(done) / kMB,
                     static_cast<double>(total) / kMB);
}

// Moves the named flags and their values to the front; flags and other words each keep their own
// order. With the name "version", {"a", "-version", "1.0", "b"} becomes {"-version", "1.0", "a",
// "b"}.
std::vector<std::string> ReorderFlags(const std::vector<std::string>& words, const std::vector<std::string>& names) {
  std::vector<std::string> flags, rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool matched = false;
    for (const std::string& name : names) {
      if (w == "-" + name || w == "--" + name) {
        flags.push_back(w);
        // The next word is taken as the value whatever it looks like, and advancing i keeps it
        // from being handled again as a plain word. A flag at the very end goes through alone, for
        // the parser to judge.
        if (i + 1 < words.size()) flags.push_back(words[++i]);
        matched = true;
        break;
      }
      // This form carries its value in the same word. Requiring the "=" keeps a longer flag such
      // as "-versions" from matching "version".
      if (base::HasPrefix(w, "-" + name + "=") || base::HasPrefix(w, "--" + name + "=")) {
        flags.push_back(w);
        matched = true;
        break;
      }
    }
    // Flags not in names land here too and so end up behind the known ones.
    if (!matched) rest.push_back(w);
  }
  flags.insert(flags.end(), rest.begin(), rest.end());
  return flags;
}

void RunPluginsCmd(const std::vector<std::string>& words) {
  // Only the first word selects the subcommand; it is removed before the rest is passed on.
  if (!words.empty() && words[0] == "download") {
    RunPluginsDownloadCmd(std::vector<std::string>(words.begin() + 1, words.end()));
    return;
  }
  base::FlagSet flags("plugins");
  // The command has no flag of its own: its help is what it does, not an empty flag listing.
  if (flags.Parse(words).outcome == base::FlagSet::Outcome::kHelp) {
    app::Out("用法:\n" + PluginsHelpRows());
    return;
  }
  // The parse above only looks for a help request; this one deals with a malformed command line.
  flags.ParseOrExit(words);
  if (!flags.Args().empty()) {
    std::string text = fmt::format("未知参数: {}\n用法: vyxh plugins [download [名称...] [-version 版本]]\n",
                                   base::ListText(flags.Args()));
    app::ErrOut(text);
    Exit(1);
  }
  // The report needs readable settings. The dereference below relies on Fatal not returning.
  auto settings = config::LoadFileForUpdate();
  if (!settings) Fatal(settings.error());

  // Both ways out from here, with and without connections, have to close the manager.
  auto manager = plugin::Manager::New();
  manager->Load(&*settings);
  auto conns = manager->Conns();
  // The warnings come whatever the count: an entry that was skipped is why there may be none.
  std::string warnings;
  if (auto list = manager->Warnings(); !list.empty()) {
    warnings = "\n警告:\n";
    for (const std::string& w : list) warnings += "  - " + app::Neutralize(w) + "\n";
  }
  if (conns.empty()) {
    // Doubled braces are format escapes and print as single ones, so the user sees a plain JSON
    // example.
    app::Out(fmt::format(
        "没有插件。\n\n自动发现目录: {}（放入可执行文件即接入，vyxh plugins download 可从官方下载）\n"
        "或在 {} 配置 \"plugins\"，例: [{{\"name\": \"本地\", \"command\": [\"程序\", \"参数\"]}}, "
        "{{\"name\": \"远程\", \"url\": \"http://主机/mcp\"}}]\n{}",
        plugin::PluginDir(), config::Path(), warnings));
    manager->Close();
    return;
  }
  std::map<std::string, std::vector<std::pair<std::string, bool>>> by_plugin;  // names come sorted
  // Turns the flat tool list into one list per plugin, keyed by the plugin name that the
  // connections are looked up with below.
  for (const auto& [name, info] : manager->Tools()) by_plugin[info.plugin].emplace_back(name, info.read_only);

  std::string out = fmt::format("插件 {} 个（自动发现目录: {}）：\n", conns.size(), plugin::PluginDir());
  for (const auto& conn : conns) {
    // Set for a plugin that could not be used: it selects the state word and adds the error line.
    // Such a plugin is still listed.
    const auto& dead = conn->DeadErr();
    out += fmt::format("\n[{}] {}  {}: {}\n", dead ? "不可用" : "已连接", app::Neutralize(conn->Name()), conn->Mode(),
                       app::Neutralize(conn->Where()));
    if (dead) out += fmt::format("    错误: {}\n", app::Neutralize(dead->Message()));
    mcp::ServerInfo info = conn->ServerInfo();
    if (!info.name.empty()) {
      out += fmt::format("    服务: {} {}\n", app::Neutralize(info.name), app::Neutralize(info.version));
    }
    // Indexing creates an empty list for a plugin without tools, so it is reported with 0 tools.
    const auto& tools = by_plugin[conn->Name()];
    out += fmt::format("    工具 {} 个:\n", tools.size());
    for (const auto& [tool, read_only] : tools) {
      out += fmt::format("    - {}{}\n", app::Neutralize(tool), read_only ? "（只读）" : "");
    }
  }
  app::Out(out + warnings);
  manager->Close();
}

// Probes for a release, shows what it offers, installs the named files (all when no name is given)
// and then reports the paths. An explicit version without plugins is an error, while finding none
// without a version is only a message.
void RunPluginsDownloadCmd(const std::vector<std::string>& words) {
  base::FlagSet flags("plugins download");
  std::string* version = flags.String("version", "", "插件版本（缺省优先与主程序同版本，其次最新）");
  // Lets names come before the flag, as in "browser -version 0.0.2".
  flags.ParseOrExit(ReorderFlags(words, {"version"}));

  // The 30 seconds cover the search for a release only; the download runs under the interrupt
  // context instead, as large files may take longer.
  auto [probe_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto release = plugin::ProbePlugins(probe_ctx, "", *version);
  cancel();
  if (!release) Fatal(release.error());
  // The outer result holds no error here, but there is no release in it.
  if (!*release) {
    app::Out(fmt::format("下载服务器（{}）上没有当前平台（{}/{}）的插件产物。\n", selfupdate::Base(), base::BuildOS(),
                      base::BuildArch()));
    return;
  }
  const plugin::PluginRelease& rel = **release;
  std::vector<std::string> files;
  // Cleans the names for display only; rel.files keeps the originals, which the download needs for
  // its addresses.
  for (const std::string& f : rel.files) files.push_back(app::Neutralize(f));
  app::Out(fmt::format("插件版本 {}：{}\n", app::Neutralize(rel.version), base::Join(files, "、")));

  // Ctrl-C ends the download through its context, so that no partial file is left behind.
  auto watch = app::InterruptWatch::Start({SIGINT, SIGTERM, SIGHUP});
  // A failed result carries just the error, so the paths finished before it are collected
  // separately.
  std::vector<std::string> installed_paths;
  auto installed = rel.Download(
      watch->Context(), flags.Args(),
      [](const std::string& file, int64_t done, int64_t total) {
        app::Out(DownloadProgressText(app::Neutralize(file), done, total));
      },
      &installed_paths);
  watch->Stop();
  // Progress texts end without a line break, so this one keeps the report off their line.
  app::Out("\n");
  std::string out;
  for (const std::string& path : installed_paths) out += fmt::format("已安装: {}\n", path);
  if (!installed) {
    // What came before the stop stays installed: say so before the error.
    app::Out(out);
    Fatal(installed.error());
  }
  // Settings that cannot be loaded only drop this note: the files are already installed.
  if (auto settings = config::LoadFileForUpdate(); settings && settings->plugins) {
    out += "注意: settings.json 配置了 plugins 键（自动发现已关闭），下载的插件不会被接入；删除该键或将其加入配置。\n";
  }
  out += "重启 vyxh 生效；vyxh plugins 可体检连接状态。\n";
  app::Out(out);
}

}  // namespace vyx::cli

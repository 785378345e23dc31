// The entry of vyxh: the dispatcher over the first command-line word, the help and version texts,
// the fatal exit path, the choice of the interactive mode, and the subcommands that live beside
// the entry (model, config, plugins, plugins download, update). Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vyx-harness/app/console.h"

namespace vyx::config {
struct Settings;
}

namespace vyx::cli {

// The whole program: dispatches argv[1..] and ends the process (never returns).
[[noreturn]] void Main(int argc, char** argv);

// The fatal exit of the whole program ("错误: " and the text, status 1).
using app::Fatal;

// Flushes standard output and ends the process with the status, without running the destructors
// of static objects (plugin and model threads may still be alive). When standard output could not
// be written (app::StdoutError, or the last flush), a status 0 becomes 1 with "错误: 写入标准输出失败:
// " and the reason on standard error; a reader that went away ends the process by SIGPIPE.
[[noreturn]] void Exit(int status);

// The version text of this build ("dev" for a local build).
std::string Version();

// The help text with the version filled in.
std::string HelpText(const std::string& version);
// Its rows of `vyxh config` and of `vyxh plugins`, which those commands print for -h.
std::string ConfigHelpRows();
std::string ModelHelpRows();
// "-h", "-help", "--help" or "help": a subcommand answers with its usage rows.
bool IsHelpWord(const std::string& word);
std::string PluginsHelpRows();

// Standard input and standard output are both terminals (IsTTY, so the null device, pipes and
// files are not).
bool Interactive();

// The subcommands of this folder; each gets the words after its own word.
void RunModelCmd(const std::vector<std::string>& words);
void RunConfigCmd(const std::vector<std::string>& words);
void RunPluginsCmd(const std::vector<std::string>& words);
void RunPluginsDownloadCmd(const std::vector<std::string>& words);
void RunUpdateCmd(const std::vector<std::string>& words);
// `vyxh server`: serves until SIGINT or SIGTERM, then stops in order; returns after the stop.
void RunServerCmd(const std::vector<std::string>& words);

// The summary lines of `vyxh config` for the step limit and the compaction threshold.
void PrintMaxSteps(const config::Settings& settings);
void PrintCompactThreshold(const config::Settings& settings);

// Moves the named flags ("-name value", "--name value", "-name=value", "--name=value") to the
// front, keeping the order of the flags and of the other words.
std::vector<std::string> ReorderFlags(const std::vector<std::string>& words, const std::vector<std::string>& names);

// The text of one progress report: "\r", the label and a space (none for an empty label), then
// "下载中 " and the megabytes so far, with "/" and the total when the total is known.
std::string DownloadProgressText(const std::string& label, int64_t done, int64_t total);

}  // namespace vyx::cli

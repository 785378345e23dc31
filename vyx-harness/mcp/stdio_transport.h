// A tool server run as a child process, one JSON message per line on its standard input and
// output. Replies are matched to calls by id, in any order; the child's standard error is kept as
// a tail of its last 8192 bytes. Once the child's output ends (or a write to it fails, or it sends
// a line over kMaxLineBytes) the transport is dead for good: every call fails at once with the
// recorded reason. All methods are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyx-harness/mcp/transport.h"

namespace vyx::mcp {

inline constexpr size_t kStderrTailBytes = 8192;
inline constexpr auto kReapWait = std::chrono::milliseconds(500);
inline constexpr auto kCloseGrace = std::chrono::seconds(3);

class StdioTransport : public Transport {
 public:
  // Starts the child (program looked up on PATH when it holds no "/"; never run through a shell)
  // in a process group of its own, with base::StripSecretEnv(extra) as its environment, and its reader
  // and waiter tasks. The terminal's interrupt does not reach it; Close and Kill end its group.
  // Fails with "启动插件 PROGRAM: cause".
  static base::Result<std::unique_ptr<StdioTransport>> Start(const std::vector<std::string>& command,
                                                             const std::vector<std::string>& extra);
  ~StdioTransport() override;

  base::Result<std::optional<base::Json>> Call(const base::Context& ctx, const std::string& method,
                                               const std::optional<base::OrderedJson>& params) override;
  // Nothing when dead. Otherwise closes the child's input and waits up to 3 s for its output to
  // end, then kills it (SIGKILL). Never waits for a killed child to be reaped.
  base::Status Close() override;
  base::Status Notify(const base::Context& ctx, const std::string& method,
                      const std::optional<base::OrderedJson>& params) override;

  std::optional<base::Error> Dead() const override;
  // A copy of the standard-error tail.
  std::string Stderr() const;
  // SIGKILL to the child.
  void Kill();
  // Waits until the child has been reaped or the timeout passes; true when reaped.
  bool WaitReaped(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit StdioTransport(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vyx::mcp

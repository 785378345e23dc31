// Helpers of the desktop's process tests: a temporary folder, a desktop home with its server's address held, waits on
// conditions, the path of the fake vyxh, and sound files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/process.h"
#include "testing/held_port.h"

namespace tavlo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A temporary folder for a desktop's home, with the address for its managed server held as long
// as the folder lives: runs on the home one after another find the address still free for them.
class DesktopHome : public TempDir {
 public:
  std::string ServerAddr() const { return server_port_.Addr(); }

 private:
  testutil::ServerPort server_port_;
};

// testing/fakes/fake_vyxh.py in the source tree.
std::string FakeVyxh();
// The built vyxh when its server subcommand is in this build ("vyxh server -h" succeeds), else "".
std::string RealVyxh();
// The built vyxh when its server is in this build, else the stand-in.
std::string VyxhForTests();
// A program of the build tree.
std::string BuiltProgram(const std::string& rel);
// Whether a TCP connection to host:port succeeds within 1 s.
bool Listening(const std::string& addr);
// True once cond holds, polling every 20 ms for at most limit.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// A signal 0 to pid succeeds.
bool Running(pid_t pid);
// A mono WAV file around little-endian sample bytes: format 1 is integer PCM, 3 is float.
std::string MonoWav(uint16_t format, uint16_t bits, uint32_t rate, const std::string& samples);

// A `tavlo test-serve` child for one test, with HOME, XDG_CONFIG_HOME and VYX_HOME of its own in a
// temporary folder and a config.json that names the vyxh to run and the home's held serverAddr. Its
// standard error goes to a file; the constructor waits (up to 20 s) for the ready lines and takes
// the direct base URL and the token from them. The destructor quits it (POST quit) and kills it
// when it does not end.
class TestServe {
 public:
  struct Options {
    std::string program = BuiltProgram("tavlo/tavlo");  // the release launcher, or a copy of it
    std::string vyxh = VyxhForTests();
    std::string server_mode = "managed";
    std::vector<std::string> args = {"-port", "0"};  // after "test-serve"
    std::vector<std::string> env;                    // extra "NAME=value" entries
    std::string vyx_settings;                        // VYX_HOME/settings.json when not empty
    bool wait_ready = true;
  };
  TestServe();
  explicit TestServe(Options options);
  ~TestServe();
  TestServe(const TestServe&) = delete;
  TestServe& operator=(const TestServe&) = delete;

  bool Ready() const { return !base_.empty(); }
  const std::string& Base() const { return base_; }  // "http://127.0.0.1:PORT/"
  const std::string& Token() const { return token_; }
  std::string ServerAddr() const { return dir_.ServerAddr(); }  // the managed server's
  const TempDir& Dir() const { return dir_; }
  std::string Home() const { return dir_ / "home"; }
  std::string ConfigDir() const { return dir_ / "xdg/tavlo"; }
  // Base() + path (path without its leading "/"), with "t=TOKEN" added to the query when with_token.
  std::string Url(const std::string& path, bool with_token = true) const;
  // One request over a client without proxies or time-outs of its own (10 s overall).
  base::Result<base::http::Response> Do(const std::string& method, const std::string& path,
                                        const base::http::Headers& headers = {}, const std::string& body = "",
                                        bool with_token = true) const;
  std::string Stderr() const;
  // POST quit, then waits up to 15 s for the exit status; -1 when it did not end.
  int Quit();
  // Sends a signal to the test-serve process.
  void Signal(int sig) {
    if (proc_) proc_->Signal(sig);
  }
  // Waits up to `limit` for the exit status; nullopt when still running.
  std::optional<base::ExitStatus> WaitExit(std::chrono::milliseconds limit);

 private:
  DesktopHome dir_;
  std::unique_ptr<base::Process> proc_;
  std::optional<base::ExitStatus> exit_;
  std::string base_, token_;
  base::http::Client client_;
};

}  // namespace tavlo::testing

// A data folder, a settings home and the fake provider for the tests of the server package.
// Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

#include "testing/fakes/fake_provider.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::server::testing {

using tools::testing::ReadText;
using tools::testing::TempDir;
using tools::testing::WriteText;

// Gates at the server's named points (Server::SetPointHook): a thread that reaches an armed point
// stops there until the test releases it, so the test decides the order of two threads. Points
// not armed pass at once. Every gate opens when the PointGates goes, so no thread stays held after
// a failed test; the hook may outlive the gates.
class PointGates {
 public:
  PointGates() : state_(std::make_shared<State>()) {}
  PointGates(const PointGates&) = delete;
  PointGates& operator=(const PointGates&) = delete;
  ~PointGates() {
    base::MutexLock lock(state_->mu);
    state_->open = true;
    state_->cv.NotifyAll();
  }

  PointHook Hook() const {
    return [state = state_](std::string_view point) {
      base::MutexLock lock(state->mu);
      Gate& gate = state->gates[std::string(point)];
      if (!gate.armed || state->open) return;
      uint64_t mine = gate.releases;
      ++gate.held;
      state->cv.NotifyAll();
      // A minute is a safety net only: a test that loses track of a gate holds no thread for ever.
      state->cv.WaitFor(state->mu, std::chrono::minutes(1), [&]() VYX_REQUIRES(state->mu) {
        return gate.releases != mine || state->open;
      });
      // A release has counted this thread out already.
      if (gate.releases == mine) --gate.held;
    };
  }

  // The next threads to reach point stop there.
  void Arm(const std::string& point) {
    base::MutexLock lock(state_->mu);
    state_->gates[point].armed = true;
  }
  // Waits until a thread is held at point (false after the safety net of a minute).
  bool WaitHeld(const std::string& point) {
    base::MutexLock lock(state_->mu);
    return state_->cv.WaitFor(state_->mu, std::chrono::minutes(1), [&]() VYX_REQUIRES(state_->mu) {
      return state_->gates[point].held > 0;
    });
  }
  // Lets the threads held at point go on; later ones pass until it is armed again. The released
  // threads no longer count as held, also before they wake: a WaitHeld right after the point is
  // armed again waits for a new arrival.
  void Release(const std::string& point) {
    base::MutexLock lock(state_->mu);
    Gate& gate = state_->gates[point];
    gate.armed = false;
    gate.held = 0;
    ++gate.releases;
    state_->cv.NotifyAll();
  }

 private:
  struct Gate {
    bool armed = false;
    int held = 0;
    uint64_t releases = 0;
  };
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    std::map<std::string, Gate> gates VYX_GUARDED_BY(mu);
    bool open VYX_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    ::setenv("VYX_HOME", home_.path().c_str(), 1);
    ::unsetenv("VYX_ORCHESTRATOR");
    ::unsetenv("VYX_TURN_WEBHOOK_URL");
    WriteText(home_ / "settings.json", R"({"plugins": []})");
    srv_ = Open();
  }

  // The server of the data folder as a new process finds it: the running one goes first, as one
  // data folder serves one server.
  std::shared_ptr<Server> Restart() {
    srv_.reset();
    srv_ = Open();
    return srv_;
  }

  // A server over the test's data folder whose conversations talk to the fake provider.
  std::shared_ptr<Server> Open() {
    auto srv = Server::New(data_.path(), "test-token");
    EXPECT_TRUE(srv) << (srv ? "" : srv.error().Message());
    if (!srv) return nullptr;
    (*srv)->SetClientFactory([this]() -> base::Result<std::shared_ptr<llm::Client>> {
      builds_++;
      return llm::NewClient("fake", fake_.BaseUrl(), "k", "fake-model");
    });
    return *srv;
  }

  std::shared_ptr<Session> MustCreate(const VyxSessionConfig* config = nullptr) {
    auto s = srv_->NewSession(base::Context::Background(), config);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }

  // A new conversation with a stored response, as its first turn leaves it: a restart keeps it.
  std::shared_ptr<Session> MustCreateAnswered() {
    auto s = MustCreate();
    if (!s) return nullptr;
    ResponseResource r;
    r.id = s->NextResp().value_or("");
    r.status = "completed";
    EXPECT_TRUE(s->SaveSnap(r));
    return s;
  }

  fakes::FakeProvider fake_;
  TempDir home_;
  TempDir data_;
  std::atomic<int> builds_{0};
  std::shared_ptr<Server> srv_;
};

}  // namespace vyx::server::testing

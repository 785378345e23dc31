// A data folder, a settings home and the fake provider for the tests of the server package.
// Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "testing/fakes/fake_provider.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::server::testing {

using tools::testing::ReadText;
using tools::testing::TempDir;
using tools::testing::WriteText;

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

  fakes::FakeProvider fake_;
  TempDir home_;
  TempDir data_;
  std::atomic<int> builds_{0};
  std::shared_ptr<Server> srv_;
};

}  // namespace vyx::server::testing

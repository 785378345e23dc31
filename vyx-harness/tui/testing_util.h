// A fixture for the tests of the full-screen chat: an App over a temporary workspace and settings
// home, its client pointed at the fake provider, and a Chat on it without a terminal. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "testing/fakes/fake_provider.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/llm/client.h"
#include "vyx-harness/tools/testing_util.h"
#include "vyx-harness/tui/chat.h"

namespace vyx::tui::testing {

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VYX_HOME", home_.path().c_str(), 1);
    for (const char* name : {"OPENAI_BASE_URL", "OPENAI_API_KEY", "VYX_MODEL", "VYX_ORCHESTRATOR", "VYX_MOUSE"}) {
      ::unsetenv(name);
    }
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    app::Options o;
    o.workspace = ws_.path();
    o.client = llm::NewClient("fake", fake_.BaseUrl(), "k", "fake-model");
    o.no_plugins = true;
    auto made = app::App::New(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    chat_.app = app_.get();
  }
  void TearDown() override {
    if (app_) {
      app_->StopBackground();
      app_->Close();
    }
  }

  tools::testing::TempDir home_;
  tools::testing::TempDir ws_;
  fakes::FakeProvider fake_;
  std::unique_ptr<app::App> app_;
  Chat chat_;
};

}  // namespace vyx::tui::testing

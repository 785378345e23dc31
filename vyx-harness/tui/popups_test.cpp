/*
 * Drives the popups, the mouse preference and a question form through the shared chat fixture,
 * feeding keys straight to the handlers in place of a terminal. The session test saves through the
 * app and then chooses from the popup, once while a run is marked active and once when idle. The
 * question test runs a real agent turn against scripted model replies, with the test thread acting
 * as the event loop.
 */
#include "vyx-harness/tui/popups.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/tui/forms.h"
#include "vyx-harness/tui/testing_util.h"

namespace vyx::tui {
namespace {

using PopupsTest = testing::ChatTest;

TEST_F(PopupsTest, NothingToChoose) {
  OpenModelPopup(chat_, std::make_shared<const app::ModelView>());
  // The empty replay function is enough here, since no popup opens and nothing can call it.
  OpenResumePopup(chat_, {});
  EXPECT_FALSE(chat_.pop);
  ASSERT_EQ(chat_.blocks.size(), 2u);
  EXPECT_EQ(chat_.blocks[0].text, "（尚未配置任何提供商，先运行 vyxh model 添加）");
  EXPECT_EQ(chat_.blocks[1].text, "（没有可恢复的历史会话）");
}

TEST_F(PopupsTest, ResumeRestoresTheChosenSessionOnlyWhenIdle) {
  llm::Message user;
  user.role = "user";
  user.content = "一个中文的会话标题";
  store::LoadedSession restored;
  restored.messages = {user};
  app_->Restore(restored);
  ASSERT_TRUE(app_->SaveSession());
  app_->NewSession();
  std::vector<std::string> replayed;
  OpenResumePopup(chat_, [&](const std::string& header, const std::string&) { replayed.push_back(header); });
  ASSERT_TRUE(chat_.pop);
  EXPECT_EQ(chat_.pop->title, "恢复会话");
  ASSERT_EQ(chat_.pop->items.size(), 1u);
  // Only the end is compared, because the row begins with the time of saving.
  EXPECT_TRUE(chat_.pop->items[0].ends_with(" · 一个中文的会话标题")) << chat_.pop->items[0];

  // The flag is raised after the popup opened, which shows that the check is made when the choice
  // is carried out.
  chat_.running = true;
  PopKey(chat_, term::KeyEv{term::Key::kEnter, 0});
  ASSERT_EQ(chat_.blocks.size(), 1u);
  EXPECT_EQ(chat_.blocks[0].kind, BlockKind::kError);
  EXPECT_EQ(chat_.blocks[0].text, "当前有任务在执行，等空闲后再恢复会话");
  EXPECT_TRUE(replayed.empty());

  chat_.running = false;
  OpenResumePopup(chat_, [&](const std::string& header, const std::string&) { replayed.push_back(header); });
  PopKey(chat_, term::KeyEv{term::Key::kEnter, 0});
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0], "已恢复会话: 一个中文的会话标题");
  auto history = app_->Root()->History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().content, "一个中文的会话标题");
}

TEST_F(PopupsTest, MousePreferenceIsSaved) {
  SaveMousePref(true);
  auto settings = config::LoadFileForUpdate();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mouse, std::optional<bool>(true));
  SaveMousePref(false);
  // An explicit false is expected, which is different from a preference that was never set.
  EXPECT_EQ(config::LoadFileForUpdate()->mouse, std::optional<bool>(false));
}

TEST_F(PopupsTest, ARealTurnAsksThroughTheForm) {
  using base::Json;
  Json args = {{"questions", Json::array({{{"id", "q1"},
                                           {"question", "继续吗?"},
                                           {"options", Json::array({{{"label", "yes"}}, {{"label", "不要"}}})}}})}};
  // Two scripted replies: the first calls the question tool, and the second is the final text once
  // the answer has gone back.
  fake_.Script(Json::array({Json{{"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "ask_user_question"},
                                                                    {"arguments", args.dump()}}})}},
                            Json{{"content", "thanks"}}}));
  app_->Root()->SetHost(std::make_shared<TuiHost>(chat_.events));
  // Run waits for the answer to the question, so it needs a thread of its own while this one
  // receives the request and presses the keys.
  auto turn = std::async(std::launch::async, [&] { return app_->Root()->Run(base::Context::Background(), "hi"); });
  // The test's event loop: the request becomes a form, answered with the second option.
  auto msg = chat_.events->Recv(base::Context::Background());
  ASSERT_TRUE(msg);
  HostRequest(chat_, std::move(*msg));
  ASSERT_TRUE(chat_.ask);
  // The form starts on "yes", so one Down reaches the second option and Enter sends it.
  AskKey(chat_, term::KeyEv{term::Key::kDown, 0});
  AskKey(chat_, term::KeyEv{term::Key::kEnter, 0});
  auto reply = turn.get();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "thanks");
  Json requests = fake_.Requests();
  // At least one request for each scripted reply; the last one must contain the chosen label.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests.back().dump().find("不要"), std::string::npos) << requests.back().dump();
}

TEST(SessionTimeTest, Format) {
  EXPECT_EQ(SessionTime(std::nullopt), "更早");
  std::tm tm{};
  // Years count from 1900 and months from 0, so this is 4 March 2026 and the month prints as 03.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  // Lets mktime work out daylight saving. It and SessionTime both use the local zone, so the
  // expected text does not depend on where the test runs.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(SessionTime(when), "03-04 07:05");
}

}  // namespace
}  // namespace vyx::tui

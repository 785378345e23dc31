#include "vyx-harness/tools/todo.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyx::tools {
namespace {

class TodoWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<TodoState>();
    // Appends without a lock, which works because the fixture's tests call the tool and the state
    // from one thread.
    state_->SetOnChange([this](const TodoList& items) { events_.push_back(TodosJson(items)); });
    ASSERT_TRUE(RegisterTodoWrite(reg_, state_));
  }
  std::string Call(std::string_view args) { return reg_.Execute(base::Context::Background(), "todo_write", args).text; }

  Registry reg_;
  std::shared_ptr<TodoState> state_;
  std::vector<std::string> events_;
};

TEST_F(TodoWriteTest, ReplacesTheListAndAnnouncesIt) {
  EXPECT_EQ(Call(R"({"todos":[{"content":" Plan <a> ","status":"in_progress"}]})"), "todo list updated (1 item)");
  EXPECT_EQ(state_->Items(), (std::vector<Todo>{{" Plan <a> ", "in_progress"}}));
  EXPECT_EQ(Call(R"({"todos":[]})"), "todo list updated (0 items)");
  EXPECT_EQ(Call(R"({"todos":null})"), "todo list updated (0 items)");
  EXPECT_EQ(Call(R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"pending"}]})"),
            "todo list updated (2 items)");
  // Reset passes nullopt, so the last event is "null" rather than "[]".
  state_->Reset();
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"([{"content":" Plan \u003ca\u003e ","status":"in_progress"}])",
                         "[]",
                         "null",
                         R"([{"content":"a","status":"completed"},{"content":"b","status":"pending"}])",
                         "null",
                     }));
  EXPECT_TRUE(state_->Items().empty());
}

TEST_F(TodoWriteTest, RefusalsLeaveTheListAndSendNoEvent) {
  ASSERT_EQ(Call(R"({"todos":[{"content":"keep","status":"pending"}]})"), "todo list updated (1 item)");
  // An empty want stands for a refusal by the decoding instead of Validate; only the start of its
  // message is compared.
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"done"}]})",
       "error: invalid status \"done\" (use pending|in_progress|completed)"},
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"a","status":"completed"}]})",
       "error: duplicate todo content \"a\""},
      {R"({"todos":[{"content":"  \t","status":"pending"}]})", "error: todo content must not be empty"},
      {R"({"todos":[{"content":"","status":"bogus"}]})",
       "error: invalid status \"bogus\" (use pending|in_progress|completed)"},
      {R"({"todos":{}})", ""},
  };
  for (const auto& c : cases) {
    std::string got = Call(c.args);
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("error: invalid arguments", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(state_->Items(), (std::vector<Todo>{{"keep", "pending"}}));
  // The one event comes from the accepted call at the top.
  EXPECT_EQ(events_.size(), 1u);
}

TEST(TodoStateTest, ConcurrentWritersAnnounceInReplacementOrder) {
  auto state = std::make_shared<TodoState>();
  std::vector<std::string> events;  // only touched by the hook, which runs one at a time
  state->SetOnChange([&](const TodoList& items) {
    // The hook sees its own replacement, not a later one.
    EXPECT_EQ(TodosJson(std::optional(state->Items())), TodosJson(items));
    events.push_back(TodosJson(items));
  });
  std::vector<std::thread> writers;
  // Each writer has its own range of contents, writer 2 using 2000 to 2199, so all 800
  // replacements differ and a hook that saw another writer's list would fail the comparison.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) state->Replace(std::vector<Todo>{{std::to_string(w * 1000 + i), "pending"}});
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(events.size(), 800u);
  // Holds only if the last notification belongs to the last replacement.
  EXPECT_EQ(events.back(), TodosJson(std::optional(state->Items())));
}

}  // namespace
}  // namespace vyx::tools

// The session's to-do list: the todo_write tool replaces the whole list on every call and each
// change is announced through the state's change hook (the harness emits it as a "todos" event).
// One TodoState exists per harness and every agent of it, sub-agents included, writes to it; it
// is safe for concurrent use, and replacements and their notifications happen one at a time so
// that the order of events matches the order of replacements.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

// One item. JSON: "content", "status" ("pending", "in_progress" or "completed").
struct Todo {
  std::string content;
  std::string status;

  bool operator==(const Todo&) const = default;
};

base::OrderedJson ToJson(const Todo& todo);
base::Status FromJson(const base::Json& json, Todo* out);

// A list as it was received: nullopt stands for an absent or null list (written as null), which
// differs from an empty one (written as []).
using TodoList = std::optional<std::vector<Todo>>;

// The list as compact JSON: an array of {"content","status"} objects, or "null".
std::string TodosJson(const TodoList& items);

class TodoState {
 public:
  using ChangeFunc = std::function<void(const TodoList& items)>;

  // Installs the change hook (the harness does so once, after building).
  void SetOnChange(ChangeFunc on_change);
  // A copy of the current items (empty when none).
  std::vector<Todo> Items() const;
  // Replaces the list, then calls the hook with it. The hook may read Items().
  void Replace(TodoList items);
  // Empties the list and calls the hook with no list (a conversation reset).
  void Reset() { Replace(std::nullopt); }

 private:
  base::Mutex change_mu_;     // held across a replacement and its notification
  mutable base::Mutex mu_;    // taken after change_mu_
  std::vector<Todo> items_ VYX_GUARDED_BY(mu_);
  ChangeFunc on_change_ VYX_GUARDED_BY(mu_);
};

// Registers todo_write bound to state.
base::Status RegisterTodoWrite(Registry& registry, std::shared_ptr<TodoState> state);

}  // namespace vyx::tools

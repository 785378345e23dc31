#include "vyx-harness/tools/todo.h"

#include <set>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"

namespace vyx::tools {

base::OrderedJson ToJson(const Todo& todo) {
  base::OrderedJson j = base::OrderedJson::object();
  j["content"] = todo.content;
  j["status"] = todo.status;
  return j;
}

base::Status FromJson(const base::Json& json, Todo* out) {
  if (!json.is_null() && !json.is_object()) {
    return base::Errf("cannot decode {} into a todo object", JsonKindName(json));
  }
  VYX_RETURN_IF_ERROR(ReadField(json, "content", &out->content));
  VYX_RETURN_IF_ERROR(ReadField(json, "status", &out->status));
  return base::Ok();
}

std::string TodosJson(const TodoList& items) {
  if (!items) return "null";
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& t : *items) arr.push_back(ToJson(t));
  return base::WriteJson(arr);
}

void TodoState::SetOnChange(ChangeFunc on_change) {
  base::MutexLock lock(mu_);
  on_change_ = std::move(on_change);
}

std::vector<Todo> TodoState::Items() const {
  base::MutexLock lock(mu_);
  return items_;
}

// change_mu_ stays held through the hook call, which keeps notifications in the order of
// replacements. mu_ is released before it, so the hook can call Items(); a hook that called
// Replace or Reset would take change_mu_ a second time on the same thread.
void TodoState::Replace(TodoList items) {
  base::MutexLock change(change_mu_);
  ChangeFunc hook;
  {
    base::MutexLock lock(mu_);
    items_ = items ? *items : std::vector<Todo>{};
    hook = on_change_;
  }
  if (hook) hook(items);
}

namespace {

struct TodoWriteArgs {
  TodoList todos;
};
base::Status FromJson(const base::Json& j, TodoWriteArgs* a) {
  const base::Json* v = FindField(j, "todos");
  if (v == nullptr || v->is_null()) return base::Ok();
  std::vector<Todo> items;
  VYX_RETURN_IF_ERROR(ReadRecords(j, "todos", &items));
  a->todos = std::move(items);
  return base::Ok();
}

// Status is checked before content, so an item wrong in both reports its status. Duplicates are
// compared untrimmed: "a" and "a " pass as two items.
base::Status Validate(const std::vector<Todo>& items) {
  std::set<std::string> seen;
  for (const auto& t : items) {
    if (t.status != "pending" && t.status != "in_progress" && t.status != "completed") {
      return base::Errf("invalid status {} (use pending|in_progress|completed)", base::Quote(t.status));
    }
    if (base::TrimSpace(t.content).empty()) return base::Errf("todo content must not be empty");
    if (!seen.insert(t.content).second) return base::Errf("duplicate todo content {}", base::Quote(t.content));
  }
  return base::Ok();
}

}  // namespace

base::Status RegisterTodoWrite(Registry& registry, std::shared_ptr<TodoState> state) {
  return registry.Register("todo_write", [state](const base::Context&, std::string_view arguments) -> base::Result<Result> {
    TodoWriteArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    // Taken before the list is moved into Replace.
    size_t n = args.todos ? args.todos->size() : 0;
    if (args.todos) VYX_RETURN_IF_ERROR(Validate(*args.todos));
    state->Replace(std::move(args.todos));
    return TextResult(fmt::format("todo list updated ({} item{})", n, n == 1 ? "" : "s"));
  });
}

}  // namespace vyx::tools

/*
 * Runs a model-written JavaScript script as the `workflow` tool. The registered handler locks the
 * session, and RunWorkflow decodes and checks the arguments, then runs the script with host
 * functions that start sub-agents. Each such function returns a future, and the futures share one
 * WorkflowCtx with the agent count, the gate, the recorded failure and the list of started tasks.
 * When the script ends, the context is cancelled and every started task is awaited before the
 * result is returned as JSON.
 */
#include "vyx-harness/agent/workflow.h"

#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/manager.h"
#include "vyx-harness/agent/structured_output.h"
#include "vyx-harness/js/interp.h"
#include "vyx-harness/tools/args.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::agent {
namespace {

// Values nested deeper than JSON text may nest convert to null, so that the recursive copies
// stay far from any stack limit.
constexpr int kMaxConvertDepth = base::kMaxJsonDepth;
// Used when the options give no label, an empty one, or one that is not a string.
constexpr std::string_view kDefaultLabel = "workflow-agent";
constexpr std::string_view kSchemaSuffix =
    "\n\n(End your final message with a single JSON object — no prose around it — satisfying the "
    "requested schema.)";
constexpr std::string_view kNoSchemaObject =
    "最终消息未含符合 schema 的 JSON 对象（详见上方输出或重试该子任务）";

struct WorkflowArgs {
  std::string script;
  std::optional<base::Json> meta;  // nullopt: absent; null kept as null
  std::optional<base::Json> args;
};

// A missing key leaves its optional unset, while null or an object is stored. Another kind is
// refused: "args": [1] fails with an error that names the kind found and the field.
base::Status FromJson(const base::Json& json, WorkflowArgs* out) {
  VYX_RETURN_IF_ERROR(tools::ReadField(json, "script", &out->script));
  for (auto [key, field] : {std::pair{"meta", &out->meta}, std::pair{"args", &out->args}}) {
    const base::Json* v = tools::FindField(json, key);
    if (v == nullptr) continue;
    if (!v->is_null() && !v->is_object()) {
      return base::Errf("cannot decode {} into field \"{}\" of type object", tools::JsonKindName(*v), key);
    }
    *field = *v;
  }
  return base::Ok();
}

// A counting gate whose waits end when the context is done. Copies share one gate.
class Gate {
 public:
  explicit Gate(int places) : st_(std::make_shared<State>()) { st_->free = places; }

  // Ok means that a place was taken and the caller owes one Release. An error means that none was
  // taken, so the caller must not release.
  base::Status Acquire(const base::Context& ctx) const {
    // The wake-up holds the state itself: it may run on the cancelling thread at any time.
    base::Context::Registration wake = ctx.OnDone([st = st_] {
      // Notifying under the mutex closes the gap between a waiter's test of the context and its
      // sleep; a cancellation falling into that gap would otherwise go unnoticed.
      base::MutexLock lock(st->mu);
      st->cv.NotifyAll();
    });
    // Declared after wake, so it is unlocked before the registration is destroyed. The callback
    // needs the same mutex and must not be blocked by this function while it leaves.
    base::MutexLock lock(st_->mu);
    st_->cv.Wait(st_->mu, [&]() VYX_REQUIRES(st_->mu) { return st_->free > 0 || ctx.IsDone(); });
    // The context is tested before the place is taken, so a cancelled call gets an error even when
    // places are free.
    if (ctx.IsDone()) return ctx.Check();
    st_->free--;
    return base::Ok();
  }

  void Release() const {
    base::MutexLock lock(st_->mu);
    st_->free++;
    // Waking one waiter is enough, since one place came free. All waiters of a gate here use the
    // same context, so if the woken one leaves because of cancellation, the others leave too.
    st_->cv.NotifyOne();
  }

 private:
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    int free VYX_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> st_;
};

// The state of one workflow call.
struct WorkflowCtx {
  WorkflowCtx(std::shared_ptr<Agent> agent, std::shared_ptr<Manager> manager, base::Context context,
              std::string name)
      : a(std::move(agent)), m(std::move(manager)), ctx(std::move(context)), meta_name(std::move(name)) {}

  // Held only for short reads and writes, never while waiting for a future or a gate, because the
  // running tasks need it to add futures and record failures.
  base::Mutex mu;
  const Gate sem{kWorkflowMaxRunning};
  // Only grows: a run that failed or finished still counts, so this limits the runs of the whole
  // call, while sem limits how many run at once.
  int used VYX_GUARDED_BY(mu) = 0;
  std::optional<base::Error> fail_err VYX_GUARDED_BY(mu);
  std::vector<std::shared_ptr<js::Future>> started VYX_GUARDED_BY(mu);
  // Owning pointers: tasks hold this struct, and through it the agent and the manager stay alive
  // until the last task has ended.
  const std::shared_ptr<Agent> a;
  const std::shared_ptr<Manager> m;
  const base::Context ctx;
  const std::string meta_name;

  void Emit(const std::string& text) const { a->Emit("phase", text); }

  void Track(std::shared_ptr<js::Future> f) {
    base::MutexLock lock(mu);
    started.push_back(std::move(f));
  }

  // Waits for every task the call started, including ones started while waiting.
  void WaitAll() {
    // Uses an index because a task may append to the list during the wait, which can move its
    // elements. If task 1 starts task 2 while it is awaited, the next round finds index 2 and
    // waits for it as well.
    for (size_t i = 0;; i++) {
      std::shared_ptr<js::Future> f;
      {
        base::MutexLock lock(mu);
        if (i >= started.size()) return;
        f = started[i];
      }
      (void)f->Await();
    }
  }

  // Returns a copy and leaves the error stored, so each later Finish fails with it too.
  std::optional<base::Error> TakeFail() {
    base::MutexLock lock(mu);
    return fail_err;
  }

  void RecordFail(const base::Error& e) {
    base::MutexLock lock(mu);
    fail_err = e;
  }

  // One agent() run. Errors are only the RuntimeErrors a script must see (cap, rejected option);
  // every other failure gives null and a phase event.
  base::Result<js::Value> RunAgent(std::string prompt, const base::Json& opts) {
    {
      base::MutexLock lock(mu);
      // The test and the increment share one lock, so two calls cannot both take the last
      // permitted run.
      if (used >= kWorkflowMaxAgents) {
        return base::Err(js::RtErr(
            "workflow agent cap reached ({} concurrent agents total); refusing to start more",
            kWorkflowMaxAgents));
      }
      used++;
    }
    std::string label(kDefaultLabel);
    std::string phase;
    if (const auto* v = tools::FindField(opts, "label"); v != nullptr && v->is_string() &&
                                                        !v->get<std::string>().empty()) {
      label = v->get<std::string>();
    }
    if (const auto* v = tools::FindField(opts, "phase"); v != nullptr && v->is_string()) {
      phase = v->get<std::string>();
    }
    // With phase "build" and label "lint" the events read "[build] lint"; without a phase just
    // "lint".
    std::string prefix = phase.empty() ? label : "[" + phase + "] " + label;
    auto fail = [&](const std::string& why) {
      Emit(prefix + " ✗ " + why);
      return js::Value();
    };

    if (base::Status s = sem.Acquire(ctx); !s) return fail("子代理失败: " + s.error().Message());
    // Set up only after Acquire succeeded; from here every return gives the place back.
    base::ScopeExit release([&] { sem.Release(); });

    if (opts.is_object()) {
      for (const auto& [key, value] : opts.items()) {
        (void)value;
        // An unknown key such as "lable" becomes a RuntimeError for the script instead of being
        // ignored. The run has been counted by then, and release frees its place.
        if (key != "label" && key != "phase" && key != "schema" && key != "provider" && key != "model" &&
            key != "node") {
          return base::Err(js::RtErr(
              "agent() opts.{} is rejected (allowed: label, phase, schema, provider, model, node)", key));
        }
      }
    }
    if (!phase.empty()) Emit(prefix);
    const base::Json* schema = tools::FindField(opts, "schema");
    // A schema that is not an object is treated as absent, so the reply comes back as a plain
    // string.
    bool has_schema = schema != nullptr && schema->is_object();
    if (has_schema) prompt += kSchemaSuffix;

    // Started in the foreground, so the call returns with the final text, and the place in sem
    // stays taken until then.
    auto started_run = m->Start(ctx, a, label, prompt, /*background=*/false, {});
    if (!started_run) return fail("子代理失败: " + started_run.error().Message());
    if (!has_schema) return js::Value::String(std::move(started_run->text));
    auto found = ExtractJSONForSchema(started_run->text, *schema);
    if (!found) return fail(std::string(kNoSchemaObject));
    return ToJSValue(*found);
  }

  // Runs fn for every index on threads of its own, at most 8 at a time; a failed item stays null.
  // Items not yet started when the call is cancelled stay null too. Script code that fn calls runs
  // on the engine's large stacks (CallValue moves there), so plain threads suffice. The list and
  // the threads count on the memory budget bound to the calling thread: too many items fail.
  base::Result<std::vector<js::Value>> RunConcurrently(size_t n,
                                                       const std::function<base::Result<js::Value>(size_t)>& fn) {
    // Claimed before anything is allocated, so a list that is too long fails here and not halfway
    // through starting threads.
    js::MemClaim held;
    VYX_RETURN_IF_ERROR(held.Add(static_cast<int64_t>(n * (sizeof(js::Value) + sizeof(std::thread)))));
    // Sized in full beforehand: each thread writes only its own element, so the writes need no
    // lock and the results keep the order of the items.
    std::vector<js::Value> out(n);
    // A gate of its own, separate from sem. An item holds its place while its script code may wait
    // for agent(); if both drew on one gate, waiting items could take every place and no agent
    // could start.
    Gate gate(kWorkflowMaxRunning);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t i = 0; i < n; i++) {
      if (!gate.Acquire(ctx)) break;
      try {
        // out and fn are captured by reference, which is valid because every thread is joined
        // before this function returns. The gate is copied, and its copies share one state.
        threads.emplace_back([&out, &fn, gate, i] {
          try {
            if (auto r = fn(i)) out[i] = std::move(*r);
          } catch (...) {
            // A crashed item is a failed item: it stays null.
          }
          gate.Release();
        });
      } catch (const std::system_error&) {
        gate.Release();  // no thread: the item stays null
      }
    }
    // Reached after an early break too. Destroying a thread that was not joined would terminate
    // the process.
    for (auto& t : threads) t.join();
    return out;
  }

  base::Result<js::Value> Finish(std::vector<js::Value> values) {
    // RunConcurrently turns a failed item into null, which would hide a reached cap or a rejected
    // option. Checking the recorded error here makes the whole pipeline or parallel call fail
    // instead.
    if (auto e = TakeFail()) return base::Err(*e);
    return js::Value::MakeArray(std::move(values));
  }
};

// The outermost value has depth 0, so a value at depth kMaxConvertDepth is still converted and
// anything inside it becomes null.
js::Value ToJSValueDepth(const base::Json& j, int depth) {
  if (depth > kMaxConvertDepth) return js::Value();
  switch (j.type()) {
    case base::Json::value_t::array: {
      js::Array items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(ToJSValueDepth(e, depth + 1));
      return js::Value::MakeArray(std::move(items));
    }
    case base::Json::value_t::object: {
      js::Object entries;
      for (const auto& [k, v] : j.items()) entries.emplace(k, ToJSValueDepth(v, depth + 1));
      return js::Value::MakeObject(std::move(entries));
    }
    case base::Json::value_t::string:
      return js::Value::String(j.get<std::string>());
    case base::Json::value_t::boolean:
      return js::Value::Bool(j.get<bool>());
    case base::Json::value_t::number_integer:
      // A script number is a double, so integers beyond 2^53 may be rounded: 9007199254740993
      // arrives as 9007199254740992.
      return js::Value::Number(static_cast<double>(j.get<int64_t>()));
    case base::Json::value_t::number_unsigned:
      return js::Value::Number(static_cast<double>(j.get<uint64_t>()));
    case base::Json::value_t::number_float:
      return js::Value::Number(j.get<double>());
    default:
      return js::Value();
  }
}

base::Json FromJSValueDepth(const js::Value& v, int depth) {
  if (depth > kMaxConvertDepth) return nullptr;
  switch (v.kind()) {
    case js::Kind::kBool:
      return v.AsBool();
    case js::Kind::kNumber: {
      double d = v.AsNumber();
      // Whole numbers turn into JSON integers, so 3.0 is written as 3. The bound lies below 2^53,
      // where the cast is exact; 2.5 and 1e16 stay floating point.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
      // JSON has no NaN or infinity, so they become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case js::Kind::kString:
      return v.AsString();
    case js::Kind::kArray: {
      base::Json out = base::Json::array();
      for (const auto& e : v.AsArray()) out.push_back(FromJSValueDepth(e, depth + 1));
      return out;
    }
    case js::Kind::kObject: {
      base::Json out = base::Json::object();
      for (const auto& [k, e] : v.AsObject()) out[k] = FromJSValueDepth(e, depth + 1);
      return out;
    }
    default:
      return nullptr;
  }
}

// Wrong arguments fail at once in the calling script. The slow work goes into a future, so a
// script can start several runs before it awaits one.
js::HostMap Hooks(const std::shared_ptr<WorkflowCtx>& w) {
  js::HostMap host;
  // The tasks that the hooks start count what they build on the run's memory budget.
  host["agent"] = [w](js::Interp& in, const std::vector<js::Value>& args) -> base::Result<js::Value> {
    js::Value p = js::Arg(args, 0);
    if (!p.IsString() || base::TrimSpace(p.AsString()).empty()) {
      return base::Err(js::RtErr("agent(prompt, opts?) expects a non-empty string prompt"));
    }
    base::Json opts = base::Json::object();
    // A second argument that is not an object is ignored. The options are copied to JSON before
    // the task starts, so the script can change its object afterwards without affecting the run.
    if (js::Value o = js::Arg(args, 1); o.IsObject()) opts = FromJSValueDepth(o, 0);
    // Holds the interpreter as well as w, so the memory budget bound below exists for as long as
    // the task runs.
    auto future = js::NewFuture([w, interp = in.shared_from_this(), prompt = p.AsString(), opts]() -> base::Result<js::Value> {
      js::MemBinding counted(interp->Memory());
      try {
        auto r = w->RunAgent(prompt, opts);
        // Kept for Finish, because an agent() call inside a pipeline stage or a parallel function
        // may have its error turned into null.
        if (!r && js::AsRuntimeError(r.error()) != nullptr) w->RecordFail(r.error());
        return r;
      } catch (const std::exception& e) {
        return base::Errf("agent hook panic: {}", e.what());
      } catch (...) {
        return base::Errf("agent hook panic: unknown exception");
      }
    });
    // Tracked even if the script never awaits it, so that WaitAll can wait for it.
    w->Track(future);
    return js::Value::MakeFuture(std::move(future));
  };

  host["pipeline"] = [w](js::Interp& in, const std::vector<js::Value>& args) -> base::Result<js::Value> {
    js::Value items = js::Arg(args, 0);
    if (!items.IsArray()) {
      return base::Err(js::RtErr("pipeline(items, ...stages) expects an array as its first argument"));
    }
    std::vector<js::Value> stages;
    for (size_t i = 1; i < args.size(); i++) {
      // Stages are numbered from 0 while args[0] is the list, hence i - 1: args[1] is stage 0.
      if (!args[i].IsFunction()) return base::Err(js::RtErr("pipeline stage {} is not a function", i - 1));
      stages.push_back(args[i]);
    }
    auto interp = in.shared_from_this();
    auto future = js::NewFuture([w, interp, items, stages]() -> base::Result<js::Value> {
      js::MemBinding counted(interp->Memory());
      const js::Array& list = items.AsArray();
      VYX_ASSIGN_OR_RETURN(auto values, w->RunConcurrently(list.size(), [&](size_t i) -> base::Result<js::Value> {
        js::Value cur = list[i];
        // Each item goes through the stages on its own, without waiting for the others. For the
        // items [5] and the stages f and g, the result is g(f(5, 5, 0), 5, 0). A stage that fails
        // ends the chain, and its item becomes null.
        for (const auto& stage : stages) {
          VYX_ASSIGN_OR_RETURN(cur, interp->CallValue(stage, {cur, list[i], js::Value::Number(double(i))}));
        }
        return cur;
      }));
      return w->Finish(std::move(values));
    });
    w->Track(future);
    return js::Value::MakeFuture(std::move(future));
  };

  host["parallel"] = [w](js::Interp& in, const std::vector<js::Value>& args) -> base::Result<js::Value> {
    js::Value thunks = js::Arg(args, 0);
    if (!thunks.IsArray()) return base::Err(js::RtErr("parallel(thunks) expects an array of zero-argument functions"));
    const js::Array& list = thunks.AsArray();
    // Every entry is checked before any is started, so a bad third entry does not leave the first
    // two running.
    for (size_t i = 0; i < list.size(); i++) {
      if (!list[i].IsFunction()) return base::Err(js::RtErr("parallel item {} is not a function", i));
    }
    auto interp = in.shared_from_this();
    auto future = js::NewFuture([w, interp, thunks]() -> base::Result<js::Value> {
      js::MemBinding counted(interp->Memory());
      const js::Array& fns = thunks.AsArray();
      VYX_ASSIGN_OR_RETURN(auto values,
                           w->RunConcurrently(fns.size(), [&](size_t i) { return interp->CallValue(fns[i], {}); }));
      return w->Finish(std::move(values));
    });
    w->Track(future);
    return js::Value::MakeFuture(std::move(future));
  };

  // What the script prints shares the interpreter's print cap.
  host["phase"] = [w](js::Interp& in, const std::vector<js::Value>& args) -> base::Result<js::Value> {
    if (args.empty()) return js::Value();
    if (auto shown = in.ClipPrint(js::ToString(args[0]))) w->Emit(*shown);
    return js::Value();
  };

  host["log"] = [w](js::Interp& in, const std::vector<js::Value>& args) -> base::Result<js::Value> {
    std::string text = "[" + w->meta_name + "]";
    for (const auto& a : args) text += " " + js::ToString(a);
    // log() without arguments still emits the name followed by a space; log("a", 1) emits "[name]
    // a 1".
    if (args.empty()) text += " ";
    if (auto shown = in.ClipPrint(std::move(text))) w->Emit(*shown);
    return js::Value();
  };
  return host;
}

base::Result<tools::Result> RunWorkflow(const base::Context& ctx, const std::shared_ptr<Agent>& agent,
                                        const std::shared_ptr<Manager>& manager, std::string_view arguments) {
  WorkflowArgs in;
  VYX_RETURN_IF_ERROR(tools::DecodeJSON(arguments, &in));
  if (base::TrimSpace(in.script).empty()) {
    return base::Errf("script is required (plain JavaScript body, ends with return <json-value>)");
  }
  // Past this check meta is present and its name is a string, which the in.meta->at("name") below
  // depends on.
  VYX_RETURN_IF_ERROR(ValidateWorkflowMeta(in.meta ? &*in.meta : nullptr));

  // Everything the script starts runs under this context; it is cancelled when the script is done
  // so that unawaited work stops before the call answers.
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto w = std::make_shared<WorkflowCtx>(agent, manager, wctx, in.meta->at("name").get<std::string>());
  auto interp = js::New(Hooks(w));
  // A run that spent a budget can only fail, wherever it spent it: what it started stops at once
  // instead of running on until the script would have looked at it.
  interp->OnBudgetSpent = cancel;
  // Absent or null args become an empty object, so a script can read args.x without testing args
  // first.
  js::Value args_value = in.args && !in.args->is_null() ? ToJSValue(*in.args) : js::Value::MakeObject({});
  interp->Global()->Declare("args", std::move(args_value));
  auto result = interp->RunEvalCtx(wctx, in.script);
  // Must come before WaitAll; in the other order the call would sit through the full run of every
  // agent that the script did not await.
  cancel();
  w->WaitAll();
  {
    base::MutexLock lock(w->mu);
    // The functions given to the futures capture w, and w holds the futures. Clearing the list
    // breaks this cycle, which could otherwise keep the call's state alive.
    w->started.clear();
  }
  if (!result) return base::Err(base::Wrap(result.error(), "workflow script failed"));
  // A script without a return value still has to answer with valid JSON.
  if (result->IsUndefined()) return tools::TextResult("null");
  std::string text = js::JSONStringify(*result);
  // An oversized result is an error and is not cut, since cut JSON could no longer be parsed.
  if (text.size() > js::kStringCap) return base::Errf("workflow script failed: its result exceeds {} bytes", js::kStringCap);
  return tools::TextResult(std::move(text));
}

}  // namespace

js::Value ToJSValue(const base::Json& json) { return ToJSValueDepth(json, 0); }
base::Json FromJSValue(const js::Value& value) { return FromJSValueDepth(value, 0); }

base::Status ValidateWorkflowMeta(const base::Json* meta) {
  if (meta == nullptr || meta->is_null()) return base::Errf("meta is required (name + description)");
  const base::Json* name = tools::FindField(*meta, "name");
  const base::Json* desc = tools::FindField(*meta, "description");
  if (name == nullptr || desc == nullptr || !name->is_string() || !desc->is_string() ||
      base::TrimSpace(name->get<std::string>()).empty() || base::TrimSpace(desc->get<std::string>()).empty()) {
    return base::Errf("meta requires non-empty name and description strings");
  }
  // "my flow" is refused and "my-flow" accepted. The name also stands in brackets before each log
  // line.
  if (name->get<std::string>().find(' ') != std::string::npos) {
    return base::Errf("meta.name must be short kebab-case (no spaces)");
  }
  return base::Ok();
}

base::Status RegisterWorkflow(tools::Registry& registry, const std::shared_ptr<Agent>& agent,
                              const std::shared_ptr<Manager>& manager) {
  // The registry stores the handler, so weak pointers keep a registered tool from extending the
  // life of the agent or the manager.
  std::weak_ptr<Agent> weak_agent = agent;
  std::weak_ptr<Manager> weak_manager = manager;
  return registry.Register(
      "workflow",
      [weak_agent, weak_manager](const base::Context& ctx, std::string_view arguments) -> base::Result<tools::Result> {
        // The locked pair stays in scope until RunWorkflow returns, so both objects outlive the
        // call. If locking fails, its error is the tool's answer.
        VYX_ASSIGN_OR_RETURN(BoundSession bound, LockSession(weak_agent, weak_manager));
        return RunWorkflow(ctx, bound.first, bound.second, arguments);
      });
}

}  // namespace vyx::agent

/*
 * Defines the browser panel's tools and registers them with the server. A call's raw arguments are
 * parsed and read into a record, bad input is answered at once, and only then is the browser lock
 * taken for the page work, which stays locked through any polling. Most page work builds a script,
 * evaluates it in the panel and turns the decoded value or error into a tool result. Handlers keep
 * no state between calls.
 */
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tavlo/plugins/console/args.h"
#include "tavlo/plugins/console/browser_eval.h"
#include "tavlo/plugins/console/js/page_scripts.h"
#include "tavlo/plugins/console/navurl.h"
#include "tavlo/plugins/console/schema.h"
#include "tavlo/plugins/console/tools.h"

namespace tavlo::console {

namespace {

using std::chrono::milliseconds;

constexpr char kBrowserPrefix[] =
    "操作 tavlo 界面右栏的内嵌浏览器面板(用户可见,与其共享登录态)——适合本地开发调试:打开 dev "
    "server、复现操作、读控制台/网络定位问题。";
constexpr char kRefText[] = "tavlo_browser_snapshot 输出里的元素引用(如 e12)";
constexpr char kRefOrSelector[] = "ref 与 selector 至少提供一个";
constexpr char kNeedRef[] = "需要 ref";
// The parentheses make the braces an object literal; without them JavaScript could read a block.
constexpr char kStateScript[] = "({url: location.href, title: document.title, readyState: document.readyState})";
constexpr size_t kMaxTextCodePoints = 20000;

// The members of a tool's argument record, read up front: the first one of a wrong type spoils the
// whole record, as a parse failure would.
class Record {
 public:
  explicit Record(const Args& a) : a_(a) {}
  std::string Text(std::string_view key) { return Keep(a_.Text(key)); }
  bool Flag(std::string_view key) { return Keep(a_.Flag(key)); }
  int64_t Int(std::string_view key) { return Keep(a_.Int(key)); }
  double Number(std::string_view key) { return Keep(a_.Number(key)); }
  std::optional<std::vector<std::string>> Texts(std::string_view key) { return Keep(a_.Texts(key)); }
  // "参数解析失败: …" for the first member of a wrong type.
  std::optional<ToolResult> Failed() const {
    if (!error_) return std::nullopt;
    return ArgsFailed(*error_);
  }

 private:
  // Stands in a zero value for a failed read, so a handler can read its members in a row and ask
  // Failed() once. Only the first error is kept: for a click with a numeric "ref" and a textual
  // "double_click", the reply is about "ref". The values must not be used before Failed() has been
  // checked.
  template <class T>
  T Keep(base::Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = r.error();
    return T();
  }
  // Held by reference, so the Args must outlive the record; in WithArgs both are locals of the
  // same call.
  const Args& a_;
  std::optional<base::Error> error_;
};

// A tool whose handler reads its record, checks it, and then takes the browser lock itself.
ToolHandler WithArgs(std::function<ToolResult(Server&, Record&)> handler) {
  return [handler = std::move(handler)](Server& s, std::string_view raw) {
    // Blank arguments parse to an empty object, so a missing required member shows up later as its
    // zero value and not as an error here.
    auto args = Args::Parse(raw);
    if (!args) return ArgsFailed(args.error());
    Record r(*args);
    return handler(s, r);
  };
}

// A tool without arguments: the page work under the lock, taken first thing.
ToolHandler Locked(std::function<ToolResult(Server&)> work) {
  // Going through WithArgs means that malformed JSON or a non-object is refused before the lock is
  // taken, while members of a valid object are ignored.
  return WithArgs([work = std::move(work)](Server& s, Record&) {
    base::MutexLock lock(s.browser_lock());
    return work(s);
  });
}

// A clock supplied in deps moves only the deadlines; the pauses between polls still sleep in real
// time.
std::chrono::steady_clock::time_point Now(const Server& s) {
  return s.deps().now ? s.deps().now() : std::chrono::steady_clock::now();
}

ToolResult Failed(const base::Error& e, std::string_view prefix = "", std::string_view suffix = "") {
  return TextResult(std::string(prefix) + e.Message() + std::string(suffix), true);
}

// Opens the browser tab, sends it the address, then polls until the page is there. The caller
// holds the browser lock throughout, so other browser tools wait for the whole navigation.
ToolResult Navigate(Server& s, const std::string& url) {
  if (base::Status ok = CheckNavURL(url); !ok) return Failed(ok.error());
  std::string target = base::TrimSpace(url);
  if (s.deps().emit_ui) s.deps().emit_ui("side_tab_open", base::Json{{"defId", "browser"}});
  // The tab is opened first and given a moment before it is sent the address. This pause is not
  // part of the ten seconds below.
  std::this_thread::sleep_for(milliseconds(700));
  if (s.deps().emit_ui) s.deps().emit_ui("open_browser", base::Json{{"url", target}});
  auto deadline = Now(s) + std::chrono::seconds(10);
  // Failed evaluations are simply tried again, since the page may be changing. Running out of time
  // is no error by itself: the state read after the loop tells the caller which URL is showing and
  // how far it has loaded.
  while (Now(s) < deadline) {
    auto href = BrowserEval(s, "location.href");
    // The address is compared before readyState is asked, because the previous page may still be
    // showing and would already report "complete".
    if (href && href->is_string() && !href->get<std::string>().empty() &&
        SameNavTarget(href->get<std::string>(), target)) {
      auto ready = BrowserEval(s, "document.readyState");
      if (ready && ready->is_string() && *ready == "complete") break;
    }
    std::this_thread::sleep_for(milliseconds(300));
  }
  auto state = EvalText(s, kStateScript);
  if (!state) return Failed(state.error(), "已导航,但读取页面状态失败: ");
  return TextResult("已打开面板浏览器:\n" + *state +
                    "\n\n下一步:tavlo_browser_snapshot 获取元素引用,或 tavlo_browser_console / tavlo_browser_network 查看报错。");
}

// Reads the text until two reads in a row agree, four reads at most. With "a", "ab", "ab" it stops
// at the third read, after two pauses of 400 ms. Blank text never counts as settled, so an empty
// page takes all four reads; if nothing settles, the last read is used.
ToolResult GetText(Server& s) {
  std::string text, previous;
  for (int round = 0; round < 4; round++) {
    auto v = BrowserEval(s, "document.body ? document.body.innerText : ''");
    if (!v) return Failed(v.error());
    text = v->is_string() ? v->get<std::string>() : "";
    if (!base::TrimSpace(text).empty() && round > 0 && text == previous) break;
    previous = text;
    std::this_thread::sleep_for(milliseconds(400));
  }
  if (base::TrimSpace(text).empty()) return TextResult("(页面无可见文本:body 未生成或为空)");
  // Counted and cut in code points, so the limit means the same for Chinese and Latin text and no
  // UTF-8 sequence is split.
  if (base::utf8::RuneCount(text) > kMaxTextCodePoints) {
    text = base::utf8::FirstRunes(text, kMaxTextCodePoints) + "\n…(截断,可用 tavlo_browser_evaluate 精查)";
  }
  return TextResult(std::move(text));
}

// Takes the page's capture list whole (emptying it) and keeps its newest `keep` lines (0: all).
ToolResult Drain(Server& s, std::string_view drain, int64_t keep, const char* none) {
  auto v = BrowserEval(s, std::string(drain));
  if (!v) return Failed(v.error());
  std::vector<std::string> lines;
  if (v->is_array()) {
    // With 120 entries and keep 50, skip is 70 and entries 70 to 119 are returned; the skipped
    // ones are gone from the page too. The keep > 0 test is needed because 0 would otherwise skip
    // the whole list.
    size_t skip = keep > 0 && size_t(keep) < v->size() ? v->size() - size_t(keep) : 0;
    for (size_t i = skip; i < v->size(); i++) lines.push_back(JsonText((*v)[i]));
  }
  // An answer that is not an array ends here as well, reported like an empty list.
  if (lines.empty()) return TextResult(none);
  return TextResult(base::Join(lines, "\n"));
}

// Evaluates the wait script every 250 ms until it holds or the deadline (fixed before the lock) has
// passed; at least once. An evaluation that a navigation cut off (kind canceled) is one more try:
// the wait goes on into the new page, and a time-out names the last address read.
ToolResult WaitFor(Server& s, const std::string& script, std::chrono::steady_clock::time_point deadline,
                   double timeout_ms) {
  // Starts as null, so a time-out before any successful read prints "null" as the address.
  base::Json url;
  for (;;) {
    auto v = BrowserEval(s, script);
    if (!v && !v.error().Is(base::ErrorKind::kCanceled)) return Failed(v.error());
    if (v) {
      url = v->is_object() && v->contains("url") ? (*v)["url"] : base::Json();
      if (v->is_object() && v->value("ok", base::Json()) == true) return TextResult("条件满足: " + JsonText(url));
    }
    // Tested after the evaluation, so a condition that holds on the last try wins over the
    // time-out. The pause is not shortened to fit, so the reply can come some 250 ms plus one
    // evaluation after the deadline.
    if (Now(s) >= deadline) {
      return TextResult(fmt::format("等待超时({:.0f}ms),当前 URL: {}", timeout_ms, JsonText(url)), true);
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
}

}  // namespace

// Adds the browser tools to the server's table. Handlers that read arguments follow one order:
// read all members, check Failed(), check the values, take the lock, evaluate. Keep that order in
// new tools, so that a bad call is answered without waiting behind a long navigation or wait.
void Server::RegisterBrowserTools() {
  // The shared prefix goes in front of each description, so `own` holds only what sets the tool
  // apart.
  auto add = [this](const char* name, const char* own, base::Json schema, bool read_only, ToolHandler handler) {
    Register({name, std::string(kBrowserPrefix) + own, std::move(schema), read_only, std::move(handler)});
  };

  add("tavlo_browser_navigate",
      "本工具打开指定 URL(当前面板视图导航),等页面加载完成后返回标题与最终 URL。后续操作建议先 tavlo_browser_snapshot "
      "获取可交互元素引用。需要独立无头浏览器(爬取/自动化)时改用 vyx-browser 插件的 browser_navigate。",
      ObjectSchema({{"url", Prop("string", "目标 URL(含 http:// 或 https://,本地开发服如 http://localhost:5173)")}}, {"url"}),
      false, WithArgs([](Server& s, Record& r) {
        std::string url = r.Text("url");
        if (auto failed = r.Failed()) return *failed;
        base::MutexLock lock(s.browser_lock());
        return Navigate(s, url);
      }));
  for (auto [name, own, script] : {std::tuple{"tavlo_browser_back", "面板浏览器后退一页。", "history.back()"},
                                   std::tuple{"tavlo_browser_forward", "面板浏览器前进一页。", "history.forward()"}}) {
    // The handler outlives the loop and owns a copy of its script. It answers once the script was
    // evaluated and does not wait for the new page, which is why the reply points to a fresh
    // snapshot.
    add(name, own, ObjectSchema(), false, Locked([script = std::string(script)](Server& s) {
          auto v = BrowserEval(s, script);
          if (!v) return Failed(v.error());
          return TextResult("完成。建议 tavlo_browser_snapshot 查看新页面");
        }));
  }
  add("tavlo_browser_reload", "刷新面板当前页面(改完代码后的回归验证)。", ObjectSchema(), false,
      Locked([](Server& s) {
        // Returns without waiting for the page to load; the reply tells the caller to look once it
        // is ready.
        s.deps().browser->Reload();
        return TextResult("已刷新。页面就绪后可 tavlo_browser_snapshot / console 复核");
      }));
  add("tavlo_browser_state", "读取当前页面状态(URL / 标题 / 加载状态)。", ObjectSchema(), true,
      Locked([](Server& s) {
        auto v = EvalText(s, kStateScript);
        if (!v) return Failed(v.error());
        return TextResult(std::move(*v));
      }));
  add("tavlo_browser_snapshot",
      "抓取页面大纲(角色/名称/[ref=…] 与主要文本块),交互元素打上快照引用,遍历穿透 shadow DOM 与同源 iframe。"
      "tavlo_browser_click/type/hover/select_option/scroll 都以这里的 ref 定位;页面变化后需重拍。纯文本阅读用 "
      "tavlo_browser_get_text 更省。",
      ObjectSchema(), true, Locked([](Server& s) {
        auto outline = EvalText(s, std::string(kOutlineScript));
        if (!outline) return Failed(outline.error());
        // A blank outline is a normal answer, not an error: the caller is pointed to the state
        // tool to see whether the page is still loading.
        if (base::TrimSpace(*outline).empty()) {
          return TextResult("(页面无可见元素:body 未生成或全部被隐藏,可 tavlo_browser_state 查加载状态)");
        }
        return TextResult(std::move(*outline));
      }));
  add("tavlo_browser_click",
      "点击快照引用的元素(合成 mousedown/mouseup/click;注意非 isTrusted,个别严格校验真实事件的页面不适用,那种页面请换 "
      "vyx-browser 插件)。页面随后可能变化,建议重新 snapshot。",
      ObjectSchema({{"ref", Prop("string", kRefText)},
                    {"selector", Prop("string", "备用:直接 CSS 选择器(ref 缺失或失效时用)")},
                    {"double_click", Prop("boolean", "双击(默认单击)")}}),
      false, WithArgs([](Server& s, Record& r) {
        std::string ref = r.Text("ref"), selector = r.Text("selector");
        bool double_click = r.Flag("double_click");
        if (auto failed = r.Failed()) return *failed;
        std::string element = JsRefOrSelector(ref, selector);
        // Neither member is required by the schema, so the "at least one" rule is enforced here;
        // an empty expression means that neither was given.
        if (element.empty()) return TextResult(kRefOrSelector, true);
        base::MutexLock lock(s.browser_lock());
        auto done = EvalActionResult(s, ClickExpr(element, double_click));
        if (!done) return Failed(done.error(), "点击失败: ");
        return TextResult("已点击:" + element + "\n" + JsonText(*done));
      }));
  add("tavlo_browser_type",
      "向快照引用的输入框填入文本(原生 value setter + input/change 事件);submit=true 时随后提交表单(优先 requestSubmit)。",
      ObjectSchema({{"ref", Prop("string", kRefText)},
                    {"selector", Prop("string", "备用:直接 CSS 选择器")},
                    {"text", Prop("string", "要输入的文本")},
                    {"submit", Prop("boolean", "输入后提交表单(回车)")}},
                   {"text"}),
      false, WithArgs([](Server& s, Record& r) {
        std::string ref = r.Text("ref"), selector = r.Text("selector"), text = r.Text("text");
        bool submit = r.Flag("submit");
        if (auto failed = r.Failed()) return *failed;
        std::string element = JsRefOrSelector(ref, selector);
        if (element.empty()) return TextResult(kRefOrSelector, true);
        base::MutexLock lock(s.browser_lock());
        auto done = EvalActionResult(s, TypeExpr(element, text, submit));
        // The suffix suggests a new snapshot, since a reference from an earlier one may no longer
        // fit the page.
        if (!done) return Failed(done.error(), "输入失败: ", "(可重新 tavlo_browser_snapshot 获取新引用)");
        return TextResult("已输入到 " + element);
      }));
  add("tavlo_browser_press_key", "向当前聚焦元素发送按键:单键(enter/esc/tab/arrowdown 等)或组合(ctrl+a、cmd+shift+t)。",
      ObjectSchema({{"key", Prop("string", "按键或组合,如 Enter、Escape、ctrl+a")}}, {"key"}), false,
      WithArgs([](Server& s, Record& r) {
        std::string key = r.Text("key");
        if (auto failed = r.Failed()) return *failed;
        // The script is built before locking, because a key it cannot accept is an error that
        // needs no page.
        auto script = PressKeyExpr(key);
        if (!script) return Failed(script.error());
        base::MutexLock lock(s.browser_lock());
        auto done = EvalText(s, *script);
        if (!done) return Failed(done.error());
        return TextResult("已按键 " + key + "(" + *done + ")");
      }));
  add("tavlo_browser_hover", "把鼠标悬停到快照引用的元素上(合成 mouseover/mouseenter,触发依赖 hover 的菜单/提示)。",
      ObjectSchema({{"ref", Prop("string", kRefText)}}, {"ref"}), false, WithArgs([](Server& s, Record& r) {
        std::string ref = r.Text("ref");
        if (auto failed = r.Failed()) return *failed;
        // An absent "ref" reads as empty text even though the schema requires it, so the handler
        // has to check for itself.
        if (ref.empty()) return TextResult(kNeedRef, true);
        base::MutexLock lock(s.browser_lock());
        auto done = EvalActionResult(s, HoverExpr(JsRefOrSelector(ref, "")));
        if (!done) return Failed(done.error(), "悬停失败: ");
        return TextResult("已悬停 " + ref);
      }));
  add("tavlo_browser_select_option", "在快照引用的下拉框中按 value 或可见文本选中选项。",
      ObjectSchema({{"ref", Prop("string", kRefText)},
                    {"values", Prop("array", "选项 value 或文本列表", {{"items", {{"type", "string"}}}})}},
                   {"ref", "values"}),
      false, WithArgs([](Server& s, Record& r) {
        std::string ref = r.Text("ref");
        // The optional keeps a missing list apart from an empty one: missing is sent as null, []
        // as [].
        auto values = r.Texts("values");
        if (auto failed = r.Failed()) return *failed;
        if (ref.empty()) return TextResult(kNeedRef, true);
        // No list reaches the page as null, and the page's own failure says so.
        std::string values_json = values ? base::WriteJson(base::Json(*values)) : "null";
        base::MutexLock lock(s.browser_lock());
        auto done = EvalActionResult(s, SelectExpr(JsRefOrSelector(ref, ""), values_json));
        if (!done) return Failed(done.error(), "选择失败: ");
        return TextResult("已选择:" + JsonText(*done));
      }));
  add("tavlo_browser_scroll",
      "滚动页面(up/down/left/right,按像素)或把快照引用的元素滚到视口中央。方向滚动走 window.scrollBy(内层滚动容器的应用布局"
      "可能不动,可用 ref 定位或 tavlo_browser_evaluate 精控)。",
      ObjectSchema({{"direction", Prop("string", "滚动方向(缺省 down)", {{"enum", {"up", "down", "left", "right"}}})},
                    {"amount", Prop("number", "滚动像素(缺省 600)")},
                    {"ref", Prop("string", "给出则改为把该元素滚到视口中央(优先于方向/像素)")}}),
      false, WithArgs([](Server& s, Record& r) {
        std::string direction = r.Text("direction"), ref = r.Text("ref");
        double amount = r.Number("amount");
        if (auto failed = r.Failed()) return *failed;
        // An absent amount reads as 0 and gets the default. So does a negative one: "up" with -100
        // scrolls up by 600, not down by 100.
        if (amount <= 0) amount = 600;
        if (direction.empty()) direction = "down";
        base::MutexLock lock(s.browser_lock());
        // A given ref takes precedence: the element expression is passed along with the direction,
        // and the reply below then speaks of the element alone.
        std::string element = ref.empty() ? "" : JsRefOrSelector(ref, "");
        auto done = EvalActionResult(s, ScrollExpr(direction, element, amount));
        if (!done) return Failed(done.error(), "滚动失败: ");
        if (!ref.empty()) return TextResult("已把 " + ref + " 滚动到视口中央");
        return TextResult(fmt::format("已滚动 {} {:.0f}px\n{}", direction, amount, JsonText(*done)));
      }));
  add("tavlo_browser_evaluate", "在面板当前页面执行任意 JavaScript 并返回结果(紧凑 JSON)。精查 DOM、读取变量用。",
      ObjectSchema({{"expression", Prop("string", "JS 表达式(在页面上下文求值,支持 Promise)")}}, {"expression"}), false,
      WithArgs([](Server& s, Record& r) {
        std::string expression = r.Text("expression");
        if (auto failed = r.Failed()) return *failed;
        if (base::TrimSpace(expression).empty()) return TextResult("expression 不能为空", true);
        base::MutexLock lock(s.browser_lock());
        // Text results come back without quotes, so the string "1" and the number 1 read the same
        // in the reply.
        auto v = EvalText(s, expression);
        if (!v) return Failed(v.error());
        return TextResult(std::move(*v));
      }));
  // GetText runs under the lock including its pauses, up to 1.6 s in all when the text does not
  // settle.
  add("tavlo_browser_get_text", "读取当前页面可见文本(innerText,截断 2 万字符;自动等渲染稳定)。只读、比快照省。",
      ObjectSchema(), true, Locked(GetText));
  add("tavlo_browser_screenshot",
      "截取面板当前视口 PNG(多模态回传)。注意:面板隐藏时可能是最后一帧;仅 macOS 与 Linux 支持(Windows 暂不支持,可用 "
      "tavlo_browser_snapshot 替代)。",
      ObjectSchema(), true, Locked([](Server& s) {
        auto png = s.deps().browser->SnapshotPNG();
        if (!png) return Failed(png.error(), "截图失败: ");
        return ImageResult(*png);
      }));
  // Not marked read-only, since reading empties the page's list and a second call does not see the
  // same lines again.
  add("tavlo_browser_console",
      "读取并清空面板页面捕获的控制台输出(console.* / 页面异常 / 未处理拒绝)。调试报错的第一入口:复现操作后读这里。"
      "捕获自页面加载起(macOS)或工具首次调用起(Windows)。",
      ObjectSchema({{"limit", Prop("number", "最多返回条数(缺省全部)")}}), false, WithArgs([](Server& s, Record& r) {
        // Read as an integer although the schema says number: 2.5 fails the call. Absent reads as
        // 0, which Drain takes as all lines.
        int64_t limit = r.Int("limit");
        if (auto failed = r.Failed()) return *failed;
        base::MutexLock lock(s.browser_lock());
        return Drain(s, kDrainConsole, limit,
                     "(暂无捕获的控制台输出;注意 Windows 下捕获自本工具首次调用起,更早的日志没有)");
      }));
  add("tavlo_browser_network",
      "读取并清空面板页面捕获的网络请求(fetch/XHR:方法 URL -> 状态/耗时/类型)。查接口报错与失败请求用。静态资源与 "
      "WebSocket 不在此列(那是 vyx-browser 插件 CDP 的能力)。",
      ObjectSchema({{"limit", Prop("number", "最多返回条数(缺省 50)")}}), false, WithArgs([](Server& s, Record& r) {
        int64_t limit = r.Int("limit");
        if (auto failed = r.Failed()) return *failed;
        // Drain would take 0 as no limit, so the default has to be filled in before the call; zero
        // and negative limits both become 50.
        if (limit <= 0) limit = 50;
        base::MutexLock lock(s.browser_lock());
        return Drain(s, kDrainNetwork, limit, "(暂无捕获的网络请求)");
      }));
  add("tavlo_browser_wait_for",
      "等待页面出现指定文本(body.innerText 包含)或 URL 包含指定子串——点击后的异步跳转/渲染用。轮询 250ms,超时报错。",
      ObjectSchema({{"text", Prop("string", "等待出现的文本(与 url 至少给一个)")},
                    {"url", Prop("string", "等待 URL 包含的子串")},
                    {"timeout_ms", Prop("number", "超时毫秒(缺省 10000,上限 30000)")}}),
      false, WithArgs([](Server& s, Record& r) {
        std::string text = r.Text("text"), url = r.Text("url");
        double timeout_ms = r.Number("timeout_ms");
        if (auto failed = r.Failed()) return *failed;
        if (text.empty() && url.empty()) return TextResult("text 与 url 至少提供一个", true);
        if (timeout_ms <= 0) timeout_ms = 10000;
        // Capping before the conversion below keeps a huge value from overflowing the integer; the
        // most it can yield is 30,000,000 microseconds. Going through microseconds keeps
        // fractions: 1.5 ms becomes 1500.
        if (timeout_ms > 30000) timeout_ms = 30000;
        // Time spent waiting for the lock counts.
        auto deadline = Now(s) + std::chrono::microseconds(int64_t(timeout_ms * 1000));
        base::MutexLock lock(s.browser_lock());
        return WaitFor(s, WaitExpr(text, url), deadline, timeout_ms);
      }));
}

}  // namespace tavlo::console

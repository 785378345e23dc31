// The page scripts in headless Chromium on fixture pages served from 127.0.0.1, evaluated through
// the browser view's evaluation wrapper as the browser tools evaluate them.
#include <map>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http_server.h"
#include "base/text.h"
#include "base/json.h"
#include "tavlo/internal/browser/manager.h"
#include "tavlo/plugins/console/js/page_scripts.h"
#include "testing/fakes/loopback_peer.h"

namespace tavlo::console {
namespace {

using base::Json;

// The pages. The other origin (another port) serves only /frame.
const std::map<std::string, std::string>& Pages() {
  // Built on the first call and never deleted, so a handler still answering at exit cannot read a
  // destroyed map. C++ also guarantees that two first calls at once initialise it only once.
  static const auto* pages = new std::map<std::string, std::string>{
      {"/outline", R"(<!doctype html><title>o</title><body>
<header><h1>Title "quoted"</h1><nav><a href="/x">Home</a><a>no href</a></nav></header>
<main>
  <p>Some   text
     here</p>
  <div><div><button aria-label="Close it">x</button></div></div>
  <input value="hello">
  <input type="checkbox" title="Agree">
  <input type="submit" value="Send">
  <textarea placeholder="Note"></textarea>
  <select><option>One</option></select>
  <img alt="Logo">
  <span role="switch">Mode</span>
  <div onclick="void 0">Clickable</div>
  <button disabled>Off</button>
  <div style="display:none"><button>Hidden</button></div>
  <div style="visibility:hidden"><button>Invisible</button></div>
  <div aria-hidden="true"><button>Aria</button></div>
  <script>void 0</script><svg><a href="/s">svg</a></svg>
  <ul><li>One item</li></ul>
</main>
</body>)"},
      {"/frames", R"(<!doctype html><body>
<div id="host"></div>
<iframe id="same" src="/inner"></iframe>
<iframe id="other"></iframe>
<script>
  const root = document.getElementById('host').attachShadow({mode: 'open'});
  root.innerHTML = '<button id="deep">Deep</button>';
  window.clicks = [];
  root.getElementById('deep').addEventListener('click', () => clicks.push('deep'));
  document.getElementById('other').src = 'http://127.0.0.1:' + new URLSearchParams(location.search).get('other') + '/frame';
</script>
</body>)"},
      {"/inner", R"(<!doctype html><body><button>Inner</button></body>)"},
      {"/frame", R"(<!doctype html><body><button>Foreign</button></body>)"},
      {"/many", R"(<!doctype html><body><div id="list"></div><script>
  const list = document.getElementById('list');
  for (let i = 0; i < 900; i++) list.appendChild(document.createElement('button')).textContent = 'b' + i;
</script></body>)"},
      {"/hidden", R"(<!doctype html><body style="display:none"><button>x</button></body>)"},
      {"/form", R"(<!doctype html><body style="height:5000px">
<form id="f"><input id="name" name="name"><textarea id="bio"></textarea></form>
<input id="loose">
<div id="box">plain</div>
<select id="pick"><option value="a">Apple</option><option value="b"> Banana </option></select>
<button id="btn">Press me</button>
<div id="scroller" style="height:100px;overflow-y:auto"><div style="height:1000px">tall</div></div>
<div id="far" style="margin-top:3000px">far</div>
<script>
  window.seen = [];
  // The browser's own pointer events are not the scripts': the headless shell moves its pointer
  // over a page it has just shown.
  const note = (e) => (e.isTrusted && e.type.startsWith('mouse')) ||
    seen.push([e.type, e.target.id || e.target.localName, e.key, e.code, e.keyCode, e.which,
      e.ctrlKey, e.altKey, e.shiftKey, e.metaKey, e.bubbles]);
  for (const t of ['input', 'change', 'submit', 'keydown', 'keypress', 'keyup', 'mousedown', 'mouseup', 'click',
                   'dblclick', 'mouseover', 'mousemove']) {
    document.addEventListener(t, note, true);
  }
  document.getElementById('btn').addEventListener('mouseenter', note);
  document.getElementById('f').addEventListener('submit', (e) => e.preventDefault());
</script></body>)"},
      {"/console", R"(<!doctype html><body><script>
  console.log('inline', {a: 1}, 2);
  const cyc = {}; cyc.self = cyc;
  console.warn(cyc);
</script><script src="/boom.js"></script></body>)"},
      {"/boom.js", "throw new Error('kaput');"},
      {"/data", R"({"x": 1})"},
  };
  return *pages;
}

// Both servers answer with the same handler; their ports alone make them different origins, which
// is enough for the browser to hide a frame's document from the page around it. Members are
// destroyed in reverse order, so the servers go before the browser process.
struct World {
  std::unique_ptr<fakes::PeerProcess> chromium;
  base::http::Server site, other;
  World() {
    for (auto* s : {&site, &other}) {
      // Registered for GET alone. HookCapturesFetchAndXhr depends on this: its POST to /missing
      // and PUT to /data must be answered 405 without reaching the lookup below.
      s->Handle("GET", "/.*", [](const base::http::ServerRequest& req, base::http::ServerResponse& res) {
        // The key is the path without its query, so "/form?step=2" and "/frames?other=PORT" find
        // the "/form" and "/frames" entries.
        auto it = Pages().find(req.path);
        if (it == Pages().end()) {
          res.status = 404;
          return;
        }
        res.body = it->second;
        // The type matters to the tests as well as to the browser: the network list quotes it, so
        // /data has to come back as "application/json" for the expected fetch line.
        res.content_type = base::HasSuffix(req.path, ".js") ? "text/javascript"
                           : req.path == "/data"             ? "application/json"
                                                             : "text/html; charset=utf-8";
      });
    }
  }
};

// Stays null when a prerequisite is absent, which is how the teardown knows there is nothing to
// stop.
World* world = nullptr;

// One browser and one pair of servers serve the whole suite, since starting them is the slow part.
// Tests stay independent because each opens its own page first; event lists, references and hook
// state live in that page.
class PageScriptsTest : public ::testing::Test {
 protected:
  // Only records what is absent instead of skipping here, because SetUp decides for each test
  // whether that is a skip or a failure. When both prerequisites are absent, the second check
  // overwrites the first and only playwright-core is named.
  static void SetUpTestSuite() {
    const std::string source = fakes::SourceDir();
    std::string missing;
    const std::string browser = "/usr/bin/chromium-headless-shell";
    if (!base::FileExists(browser)) missing = browser;
    if (!base::IsDir(source + "/tavlo/frontend/node_modules/playwright-core")) {
      missing = "tavlo/frontend/node_modules/playwright-core";
    }
    if (!missing.empty()) {
      skip_ = missing + " is missing: run scripts/bootstrap";
      return;
    }
    world = new World;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The number is
    // known only after Start, hence Url() and the frames test ask Port() each time.
    ASSERT_TRUE(world->site.Start("127.0.0.1", 0).has_value());
    ASSERT_TRUE(world->other.Start("127.0.0.1", 0).has_value());
    world->chromium = std::make_unique<fakes::PeerProcess>(
        std::vector<std::string>{"node", source + "/testing/chromium_page.mjs", source},
        fakes::PeerProcess::Stream::kStdout, "PORT");
    // A failed ASSERT leaves only this function, and world is already set by then; SetUp therefore
    // checks the browser process again before a test uses it.
    ASSERT_TRUE(world->chromium->Ok()) << world->chromium->Error();
  }
  // The quit request has to go out before the delete, while the process object still exists, and
  // is sent only to a browser that came up. Resetting the pointer keeps later code from using the
  // freed World.
  static void TearDownTestSuite() {
    if (world == nullptr) return;
    if (world->chromium && world->chromium->Ok()) world->chromium->Control("chromium", "POST", "/quit", "{}");
    delete world;
    world = nullptr;
  }
  // With a prerequisite absent, the test fails where NpmPeersRequired() says the npm peers must be
  // there and is skipped elsewhere. FAIL returns at once, so the skip is not reached after it.
  void SetUp() override {
    if (!skip_.empty()) {
      if (fakes::NpmPeersRequired()) FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(world->chromium->Ok());
  }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(world->site.Port()) + path;
  }

  // A fresh page with the console hook (unless hook is false).
  static void Open(const std::string& path, bool hook = true) {
    // The hook travels with the open request as "init" rather than being evaluated afterwards: the
    // /console page logs from an inline script while loading, and a later evaluation would miss
    // those lines.
    Json body = {{"url", Url(path)}};
    if (hook) body["init"] = std::string(kConsoleHook);
    Json r = world->chromium->Control("chromium", "POST", "/open", body.dump());
    // In a helper an ASSERT leaves only the helper. The calling test is marked failed but carries
    // on, so later failures in the same test may merely follow from this one.
    ASSERT_EQ(r, (Json{{"ok", true}}));
  }

  // The evaluation envelope of expr, as the view's wrapper makes it.
  static Json Envelope(const std::string& expr) {
    // Two layers of JSON come back: the driver's answer, whose "value" is a string, and the
    // envelope written inside that string. If either layer is not as expected, the raw answer is
    // returned under "driver" or "unparsed" so that the failure message can show it.
    Json r = world->chromium->Control("chromium", "POST", "/eval", Json{{"expr", browser::WrapEval(expr)}}.dump());
    if (!r.contains("value") || !r["value"].is_string()) return Json{{"driver", r}};
    auto env = base::ParseJson(r["value"].get<std::string>());
    return env ? *env : Json{{"unparsed", r["value"]}};
  }

  // The value of expr; a failed evaluation fails the test.
  static Json Value(const std::string& expr) {
    // Tests that expect an exception call Envelope directly, because this helper demands success.
    // The default false also catches "driver" and "unparsed" answers, which have no "ok". An
    // envelope without a value yields JSON null.
    Json env = Envelope(expr);
    EXPECT_EQ(env.value("ok", false), true) << expr.substr(0, 200) << "\n-> " << env.dump();
    return env.value("value", Json());
  }

  // The events the /form page saw since the last call: [type, target, key, code, keyCode, which,
  // ctrl, alt, shift, meta, bubbles].
  static Json Seen() { return Value("window.seen.splice(0)"); }
  // Only the types of Seen().
  static std::vector<std::string> SeenTypes() {
    // Writes each event as type@target, for example "click@btn". It drains the page's list through
    // Seen(), so a second call reports only events that came after the first.
    std::vector<std::string> types;
    for (const Json& e : Seen()) types.push_back(e[0].get<std::string>() + "@" + e[1].get<std::string>());
    return types;
  }

  // The get throws when the value is not a string, so a failed outline ends the test here instead
  // of being compared as empty text.
  static std::string Outline() { return Value(std::string(kOutlineScript)).get<std::string>(); }

  // Empty means the suite can run. SetUpTestSuite writes it once and every SetUp reads it; inline
  // lets the static be defined inside the class.
  static inline std::string skip_;
};


// --- outline --------------------------------------------------------------------------------

TEST_F(PageScriptsTest, OutlineListsRolesNamesAndRefs) {
  Open("/outline");
  // Names and lines follow different rules. The disabled "Off" and the aria-hidden "Aria" still
  // count in main's name but get no line, while display:none and visibility:hidden content appears
  // in neither. The bare divs around "Close it" add no line or indentation, aria-label wins over
  // the text "x", and double quotes in a name become single ones so the quoted form stays
  // readable.
  EXPECT_EQ(Outline(),
            "- header \"Title 'quoted' Homeno href\"\n"
            "  - heading \"Title 'quoted'\"\n"
            "  - nav \"Homeno href\"\n"
            "    - link \"Home\" [ref=e1]\n"
            "    - a \"no href\" [ref=e2]\n"
            "- main \"Some text here x One Mode Clickable Off Aria One item\"\n"
            "  - p \"Some text here\"\n"
            "  - button \"Close it\" [ref=e3]\n"
            "  - textbox \"hello\" [ref=e4]\n"
            "  - checkbox \"Agree\" [ref=e5]\n"
            "  - button \"Send\" [ref=e6]\n"
            "  - textbox \"Note\" [ref=e7]\n"
            "  - combobox \"One\" [ref=e8]\n"
            "  - image \"Logo\"\n"
            "  - switch \"Mode\" [ref=e9]\n"
            "  - div \"Clickable\" [ref=e10]\n"
            "  - li \"One item\"");
  // The number is stored on the element itself, which is what lets a later script find it by
  // attribute. The first input is fourth, after the two anchors and the "Close it" button.
  EXPECT_EQ(Value("document.querySelector('input').getAttribute('data-tavlo-ref')"), "e4");
  // A name beyond 100 UTF-16 units is cut; an input's children are never walked.
  Value("(document.querySelector('p').textContent = 'x'.repeat(150),"
        " document.querySelector('input').appendChild(document.createElement('button')))");
  // The 150 characters must come back as 100 and an ellipsis. Had the button placed inside the
  // input been visited, it would have taken a number and moved the last reference from e10 to e11.
  std::string outline = Outline();
  EXPECT_NE(outline.find("  - p \"" + std::string(100, 'x') + "…\"\n"), std::string::npos) << outline;
  EXPECT_NE(outline.find("[ref=e10]"), std::string::npos);
  EXPECT_EQ(outline.find("[ref=e11]"), std::string::npos);
}

TEST_F(PageScriptsTest, OutlineOfEmptyPages) {
  // An invisible body and an absent document are told apart: the first gives an empty string, the
  // second, once the root element is removed, the fixed text.
  Open("/hidden");
  EXPECT_EQ(Outline(), "");
  Value("document.documentElement.remove()");
  EXPECT_EQ(Outline(), "(空页面)");
}

TEST_F(PageScriptsTest, ShadowButtonClickedThroughTheDeepQueryAndFramesNoted) {
  // The page's script reads the port from the query and points the second frame at it, because the
  // static page text cannot contain a port chosen at run time.
  Open("/frames?other=" + std::to_string(world->other.Port()));
  // The other origin's frame is loaded once its document is no longer readable.
  Value("new Promise((ok) => { const f = document.getElementById('other');"
        " if (f.contentDocument === null) ok(); else f.addEventListener('load', () => ok()); })");
  // A frame starts with an empty blank document that may already report "complete". Requiring a
  // child in the body tells the loaded /inner page from that one; otherwise the outline could run
  // too early and lack the "Inner" button.
  Value("new Promise((ok) => { const f = document.getElementById('same');"
        " if (f.contentDocument && f.contentDocument.readyState === 'complete' && f.contentDocument.body.children.length) ok();"
        " else f.addEventListener('load', () => ok()); })");
  // The shadow host and the readable frame add no line of their own, and numbering runs on through
  // both. The foreign frame is noted without a reference, since nothing inside it can be reached.
  EXPECT_EQ(Outline(),
            "- button \"Deep\" [ref=e1]\n"
            "- button \"Inner\" [ref=e2]\n"
            "- iframe \"(跨域或未加载,不可注入)\"");
  // A plain document.querySelector does not see into a shadow root, so success here shows that the
  // click script uses the deep query the outline installed. The order matters: without the outline
  // there would be neither query nor reference.
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("e1", ""), false)),
            (Json{{"ok", true}, {"tag", "button"}, {"name", "Deep"}}));
  EXPECT_EQ(Value("window.clicks"), (Json{"deep"}));
  // The same-origin frame's button is found by its ref too.
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("e2", ""), false))["name"], "Inner");
}

TEST_F(PageScriptsTest, OutlineStopsAtItsBudget) {
  Open("/many");
  std::vector<std::string> lines = base::Split(Outline(), "\n");
  ASSERT_EQ(lines.size(), 801u);
  EXPECT_EQ(lines[799], "- button \"b799\" [ref=e800]");
  EXPECT_EQ(lines[800], "…(内容超出快照上限,可用 tavlo_browser_evaluate 精查)");
  // Numbering stops with the listing: the 100 buttons beyond the budget carry no reference, so a
  // tool cannot be handed one that the outline did not show.
  EXPECT_EQ(Value("document.querySelectorAll('[data-tavlo-ref]').length"), 800);
}

TEST_F(PageScriptsTest, SecondOutlineRenumbersAndDropsTheFirstRefs) {
  // The controls number in document order: name e1, bio e2, loose e3, pick e4, btn e5. Removing
  // the form takes away the first two, so the second outline has loose e1, pick e2 and btn e3.
  Open("/form");
  std::string first = Outline();
  EXPECT_NE(first.find("- button \"Press me\" [ref=e5]"), std::string::npos) << first;
  Value("document.getElementById('f').remove()");
  std::string second = Outline();
  EXPECT_EQ(second.find("- form"), std::string::npos) << second;
  EXPECT_NE(second.find("- textbox [ref=e1]"), std::string::npos) << second;
  EXPECT_NE(second.find("- button \"Press me\" [ref=e3]"), std::string::npos) << second;
  // Exactly three attributes remain, so the second outline replaced the earlier numbers rather
  // than adding to them.
  EXPECT_EQ(Value("document.querySelectorAll('[data-tavlo-ref]').length"), 3);
  // The button is still on the page but is now e3. A reference from an older outline has to fail
  // with the hint to take a new snapshot, not land on some other element.
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("e5", ""), false)),
            (Json{{"ok", false},
                  {"error", "元素不存在: [data-tavlo-ref=\"e5\"](页面已变化?请重新 tavlo_browser_snapshot)"}}));
}

// --- element scripts ------------------------------------------------------------------------

TEST_F(PageScriptsTest, ClickScript) {
  Open("/form");
  using V = std::vector<std::string>;
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("", "#btn"), false)),
            (Json{{"ok", true}, {"tag", "button"}, {"name", "Press me"}}));
  // These events come from the script: the page's recorder drops trusted mouse events, so the
  // browser's own pointer cannot add to the list or hide a lost one.
  EXPECT_EQ(SeenTypes(), (V{"mousedown@btn", "mouseup@btn", "click@btn"}));
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("", "#btn"), true))["ok"], true);
  // A double click adds one dblclick after the usual three events; the mousedown, mouseup and
  // click are not repeated.
  EXPECT_EQ(SeenTypes(), (V{"mousedown@btn", "mouseup@btn", "click@btn", "dblclick@btn"}));
  // Without rendered text the value names it.
  Value("document.getElementById('loose').value = 'typed'");
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("", "#loose"), false))["name"], "typed");
  Seen();
  EXPECT_EQ(Value(ClickExpr(JsRefOrSelector("", "#nope"), false)),
            (Json{{"ok", false}, {"error", "元素不存在: #nope(页面已变化?请重新 tavlo_browser_snapshot)"}}));
  // A selector that does not parse is the page's exception.
  Json bad = Envelope(ClickExpr(JsRefOrSelector("", "##"), false));
  // Contrast with "#nope" above: a selector that matches nothing is an ordinary answer with ok
  // false inside the value, whereas one that cannot be parsed fails the envelope itself. Only the
  // prefix is compared, as the rest is the browser's wording.
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(base::HasPrefix(bad.value("error", ""), "执行异常: ")) << bad.dump();
}

TEST_F(PageScriptsTest, TypeScript) {
  Open("/form");
  using V = std::vector<std::string>;
  // Quotes, a closing script tag and U+2028 are the characters most likely to break text pasted
  // into a script. Reading the same string back from the textarea shows that the literal carried
  // them unchanged.
  const std::string text = "a \"quoted\" </script> \u2028 line";
  EXPECT_EQ(Value(TypeExpr(JsRefOrSelector("", "#bio"), text, false)), (Json{{"ok", true}}));
  EXPECT_EQ(Value("document.getElementById('bio').value"), text);
  EXPECT_EQ(Value("document.activeElement.id"), "bio");
  EXPECT_EQ(SeenTypes(), (V{"input@bio", "change@bio"}));
  // In a form: submitted through requestSubmit.
  EXPECT_EQ(Value(TypeExpr(JsRefOrSelector("", "#name"), "n", true)), (Json{{"ok", true}}));
  // requestSubmit fires a submit event, which form.submit() would not. The page prevents the
  // default action, so there is no navigation and the recorded events survive to be read.
  EXPECT_EQ(SeenTypes(), (V{"input@name", "change@name", "submit@f"}));
  // Outside a form: Enter.
  EXPECT_EQ(Value(TypeExpr(JsRefOrSelector("", "#loose"), "x", true)), (Json{{"ok", true}}));
  Json seen = Seen();
  // Five events are input and change, then the three key events, which is why the loop reads from
  // index 2. Each must carry 13 as both keyCode and which, no modifier, and bubbles true.
  ASSERT_EQ(seen.size(), 5u) << seen.dump();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[2 + i], (Json{std::vector<const char*>{"keydown", "keypress", "keyup"}[i], "loose", "Enter", "Enter",
                                 13, 13, false, false, false, false, true}));
  }
  EXPECT_EQ(Value(TypeExpr(JsRefOrSelector("", "#nope"), "x", false)),
            (Json{{"ok", false}, {"error", "元素不存在: #nope(可重新 tavlo_browser_snapshot)"}}));
  // The input element's own value setter refuses a div.
  Json refused = Envelope(TypeExpr(JsRefOrSelector("", "#box"), "x", false));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(base::HasPrefix(refused.value("error", ""), "执行异常: ")) << refused.dump();
}

TEST_F(PageScriptsTest, HoverScript) {
  Open("/form");
  EXPECT_EQ(Value(HoverExpr(JsRefOrSelector("", "#btn"))), (Json{{"ok", true}}));
  Json seen = Seen();
  // The count relies on two listeners: the document records mouseover and mousemove, while
  // mouseenter does not bubble and is recorded by a listener on the button itself. Index 10 of an
  // entry is the bubbles flag.
  ASSERT_EQ(seen.size(), 3u) << seen.dump();
  EXPECT_EQ(seen[0][0], "mouseover");
  EXPECT_EQ(seen[0][10], true);
  EXPECT_EQ(seen[1][0], "mouseenter");
  EXPECT_EQ(seen[1][10], false);
  EXPECT_EQ(seen[2][0], "mousemove");
  EXPECT_EQ(Value(HoverExpr(JsRefOrSelector("", "#nope"))), (Json{{"ok", false}, {"error", "元素不存在: #nope"}}));
}

TEST_F(PageScriptsTest, SelectScript) {
  Open("/form");
  const std::string pick = JsRefOrSelector("", "#pick");
  struct Case {
    const char* values;
    Json want;
    const char* selected;
  } cases[] = {
      {R"(["b","zzz"])", Json{{"ok", true}, {"matched", {"b"}}}, "b"},
      {R"(["Apple"])", Json{{"ok", true}, {"matched", {"Apple"}}}, "a"},
      {R"(["Banana"])", Json{{"ok", true}, {"matched", {"Banana"}}}, "b"},
      {R"(["zzz"])", Json{{"ok", false}, {"matched", Json::array()}, {"error", R"(没有匹配的选项: ["zzz"])"}}, "b"},
  };
  // The rows share one page and depend on their order. An option matches by value or by trimmed
  // text (" Banana " for "Banana"), and "matched" repeats the wanted string, not the option's
  // value. The last row matches nothing and must leave "b" from the row before selected.
  for (const Case& c : cases) {
    EXPECT_EQ(Value(SelectExpr(pick, c.values)), c.want) << c.values;
    EXPECT_EQ(Value("document.getElementById('pick').value"), c.selected) << c.values;
  }
  // Throws away the events of the table above, so the next check sees only those of a single
  // selection.
  Seen();
  EXPECT_EQ(Value(SelectExpr(pick, R"(["a"])"))["ok"], true);
  EXPECT_EQ(SeenTypes(), (std::vector<std::string>{"input@pick", "change@pick"}));
  EXPECT_EQ(Value(SelectExpr(JsRefOrSelector("", "#box"), R"(["a"])")),
            (Json{{"ok", false}, {"matched", Json::array()}, {"error", "元素不存在或不是下拉框: #box"}}));
  // The literal null stands for a call that got no list. It has to surface as a failed envelope,
  // unlike an unmatched list, which is an ordinary answer with ok false.
  Json none = Envelope(SelectExpr(pick, "null"));
  EXPECT_EQ(none["ok"], false);
  EXPECT_TRUE(base::HasPrefix(none.value("error", ""), "执行异常: ")) << none.dump();
}

TEST_F(PageScriptsTest, ScrollScripts) {
  Open("/form");
  Value("document.getElementById('scroller').scrollTop = 250");
  // The window positions build on one another: 600 down, then 200 up gives 400, then 100 in an
  // unknown direction counts as down and gives 500. The inner value stays at the 250 set above,
  // since only the window moves.
  EXPECT_EQ(Value(ScrollExpr("down", "", 600)), (Json{{"ok", true}, {"win", 600}, {"inner", 250}}));
  EXPECT_EQ(Value(ScrollExpr("up", "", 200))["win"], 400);
  EXPECT_EQ(Value(ScrollExpr("sideways", "", 100))["win"], 500);
  EXPECT_EQ(Value(ScrollExpr("down", JsRefOrSelector("", "#far"), 0)), (Json{{"ok", true}}));
  // A lower bound is used because the exact position after centring depends on the window's
  // height; the 3000 pixel margin above the element puts it well past 2000.
  EXPECT_GT(Value("window.scrollY").get<double>(), 2000);
  EXPECT_EQ(Value(ScrollExpr("down", JsRefOrSelector("", "#nope"), 0)),
            (Json{{"ok", false}, {"error", "元素不存在: #nope(页面已变化?请重新 tavlo_browser_snapshot)"}}));
}

TEST_F(PageScriptsTest, KeyScript) {
  Open("/form");
  // Letters are lower-cased before use, so "A" and "shift+a" both send key "a", and shift is
  // reported only when named. For a single character the key code is that of its upper-case form:
  // "a" gives 65, and "é" gives 201, the code of "É", with code "Unidentified".
  struct Case {
    const char* key;
    Json event;  // key, code, keyCode, which, ctrl, alt, shift, meta
  } cases[] = {
      {"A", Json{"a", "KeyA", 65, 65, false, false, false, false}},
      {"shift+a", Json{"a", "KeyA", 65, 65, false, false, true, false}},
      {"Space", Json{" ", "Space", 32, 32, false, false, false, false}},
      {"é", Json{"é", "Unidentified", 201, 201, false, false, false, false}},
      {"7", Json{"7", "Digit7", 55, 55, false, false, false, false}},
      {"ctrl+alt+cmd+Enter", Json{"Enter", "Enter", 13, 13, true, true, false, true}},
      {"control+option+meta+esc", Json{"Escape", "Escape", 27, 27, true, true, false, true}},
      {"command+tab", Json{"Tab", "Tab", 9, 9, false, false, false, true}},
      {"return", Json{"Enter", "Enter", 13, 13, false, false, false, false}},
      {"escape", Json{"Escape", "Escape", 27, 27, false, false, false, false}},
      {"backspace", Json{"Backspace", "Backspace", 8, 8, false, false, false, false}},
      {"delete", Json{"Delete", "Delete", 46, 46, false, false, false, false}},
      {"ArrowUp", Json{"ArrowUp", "ArrowUp", 38, 38, false, false, false, false}},
      {"arrowdown", Json{"ArrowDown", "ArrowDown", 40, 40, false, false, false, false}},
      {"arrowleft", Json{"ArrowLeft", "ArrowLeft", 37, 37, false, false, false, false}},
      {"arrowright", Json{"ArrowRight", "ArrowRight", 39, 39, false, false, false, false}},
      {"up", Json{"ArrowUp", "ArrowUp", 38, 38, false, false, false, false}},
      {"down", Json{"ArrowDown", "ArrowDown", 40, 40, false, false, false, false}},
      {"left", Json{"ArrowLeft", "ArrowLeft", 37, 37, false, false, false, false}},
      {"right", Json{"ArrowRight", "ArrowRight", 39, 39, false, false, false, false}},
      {"PageUp", Json{"PageUp", "PageUp", 33, 33, false, false, false, false}},
      {"pagedown", Json{"PageDown", "PageDown", 34, 34, false, false, false, false}},
      {"home", Json{"Home", "Home", 36, 36, false, false, false, false}},
      {"end", Json{"End", "End", 35, 35, false, false, false, false}},
  };
  for (const Case& c : cases) {
    auto script = PressKeyExpr(c.key);
    ASSERT_TRUE(script.has_value()) << c.key;
    EXPECT_EQ(Value(*script), (Json{{"ok", true}, {"target", "body"}})) << c.key;
    Json seen = Seen();
    // Three events are expected for every row, including arrows and Escape, for which a real key
    // press in Chromium sends no keypress. Seen() has emptied the list, so the next row starts
    // clean of this one's events.
    ASSERT_EQ(seen.size(), 3u) << c.key << seen.dump();
    const char* types[] = {"keydown", "keypress", "keyup"};
    for (int i = 0; i < 3; i++) {
      Json e = seen[i];
      EXPECT_EQ(e[0], types[i]) << c.key;
      EXPECT_EQ(e[1], "body");
      // Entries 2 to 9 are the eight fields listed in Case, in the same order; 0 and 1 are type
      // and target, and 10 is bubbles.
      EXPECT_EQ(Json(std::vector<Json>(e.begin() + 2, e.begin() + 10)), c.event) << c.key;
      EXPECT_EQ(e[10], true);
    }
  }
  // The focused element is the target.
  Value("document.getElementById('loose').focus()");
  // The result is dereferenced unchecked, which is valid only because "x", a single character, is
  // a key the builder accepts.
  EXPECT_EQ(Value(*PressKeyExpr("x")), (Json{{"ok", true}, {"target", "input"}}));
  EXPECT_EQ(Seen()[0][1], "loose");
}

TEST_F(PageScriptsTest, WaitScript) {
  Open("/form?step=2");
  struct Case {
    const char* text;
    const char* url;
    bool ok;
  } cases[] = {
      {"Press me", "", true},  {"", "step=2", true},        {"Press me", "step=2", true},
      {"", "", true},          {"Absent", "", false},       {"Press me", "step=3", false},
  };
  // Both conditions must hold and an empty one counts as met, so "Press me" with "step=3" fails on
  // the address alone. The current address is returned on failure too.
  for (const Case& c : cases) {
    EXPECT_EQ(Value(WaitExpr(c.text, c.url)), (Json{{"ok", c.ok}, {"url", Url("/form?step=2")}}))
        << c.text << " " << c.url;
  }
  Value("document.body.remove()");
  // Without a body the script may answer any value but true, so the test does not insist on false.
  // Value() still requires that it does not throw.
  EXPECT_NE(Value(WaitExpr("Press me", ""))["ok"], true);
}

// --- console hook and drains ----------------------------------------------------------------

TEST_F(PageScriptsTest, HookCapturesConsoleAndPageErrors) {
  Open("/console");
  Value("new Promise((ok) => setTimeout(ok, 0))");
  // The comma expression makes its second promise the awaited value, so the wrapper never handles
  // the rejected one. The 50 ms give the browser time to report it, as that happens only after the
  // current task.
  Value("(Promise.reject({why: 'nobody'}), new Promise((ok) => setTimeout(ok, 50)))");
  Json lines = Value(std::string(kDrainConsole));
  ASSERT_EQ(lines.size(), 4u) << lines.dump();
  // Strings are written bare, objects as JSON, and the parts are joined by a space. The cyclic
  // object on the next line cannot be turned into JSON and falls back to its plain string form.
  EXPECT_EQ(lines[0], "[log] inline {\"a\":1} 2");
  EXPECT_EQ(lines[1], "[warn] [object Object]");
  // The throwing script is a separate file so that the recorded line can name an address and a
  // line number of its own.
  EXPECT_EQ(lines[2], "[pageerror] Uncaught Error: kaput @ " + Url("/boom.js") + ":1");
  EXPECT_EQ(lines[3], "[unhandledrejection] {\"why\":\"nobody\"}");
  // Drained: empty now; running the hook again changes nothing.
  EXPECT_EQ(Value(std::string(kDrainConsole)), Json::array());
  // The hook's text is the left side of a comma expression here, so it must not end in a
  // semicolon. If the second run wrapped the console again, "once" would be recorded twice.
  Value(std::string(kConsoleHook) + ", console.info('once')");
  EXPECT_EQ(Value(std::string(kDrainConsole)), (Json{"[info] once"}));
}

TEST_F(PageScriptsTest, HookKeepsTheNewest500Lines) {
  Open("/form");
  // Writes n0 to n500, one more than the limit, so exactly n0 is dropped and n1 becomes the oldest
  // line.
  Value("(() => { for (let i = 0; i < 501; i++) console.debug('n' + i); })()");
  Json lines = Value(std::string(kDrainConsole));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "[debug] n1");
  EXPECT_EQ(lines.back(), "[debug] n500");
}

TEST_F(PageScriptsTest, HookCapturesFetchAndXhr) {
  Open("/form");
  Value("fetch('/data').then((r) => r.json())");
  // Passing a Request object shows up in the line: its address is absolute and its method already
  // upper-case, whereas the string call above is recorded as "/data", just as the page wrote it.
  Value("fetch(new Request('/missing', {method: 'post', body: 'x'}))");
  // The page still sees the failure.
  EXPECT_EQ(Value("fetch('http://127.0.0.1:1/gone').then(() => 'resolved', (e) => 'rejected: ' + e.message)"),
            "rejected: Failed to fetch");
  // The load end event fires after success and failure alike, so the same wait serves both
  // requests. An XHR line keeps the method as the page wrote it ("put") and has no content type; a
  // failed one shows status 0.
  Value("new Promise((ok) => { const x = new XMLHttpRequest(); x.open('put', '/data'); x.onloadend = ok; x.send(); })");
  Value("new Promise((ok) => { const x = new XMLHttpRequest(); x.open('GET', 'http://127.0.0.1:1/x'); x.onloadend = ok; x.send(); })");
  Json lines = Value(std::string(kDrainNetwork));
  ASSERT_EQ(lines.size(), 5u) << lines.dump();
  const std::string data = Url("/data");
  // Durations differ from run to run, hence patterns instead of equality. The order of the five
  // lines is fixed because each request was awaited before the next began.
  EXPECT_TRUE(std::regex_match(lines[0].get<std::string>(), std::regex("GET /data -> 200 \\(\\d+ms, application/json\\)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1].get<std::string>(),
                               std::regex("POST " + Url("/missing") + " -> 405 \\(\\d+ms, text/plain; charset=utf-8\\)")))
      << lines[1];
  EXPECT_EQ(lines[2], "GET http://127.0.0.1:1/gone -> 失败: Failed to fetch");
  EXPECT_TRUE(std::regex_match(lines[3].get<std::string>(), std::regex("put /data -> 405 \\(\\d+ms\\)"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4].get<std::string>(), std::regex("GET http://127.0.0.1:1/x -> 0 \\(\\d+ms\\)")))
      << lines[4];
  EXPECT_EQ(Value(std::string(kDrainNetwork)), Json::array());
}

TEST_F(PageScriptsTest, DrainsWithoutTheHookAreNull) {
  // Null rather than an empty list lets a caller tell a page without the hook from one that has
  // simply logged nothing.
  Open("/form", /*hook=*/false);
  EXPECT_EQ(Value(std::string(kDrainConsole)), Json());
  EXPECT_EQ(Value(std::string(kDrainNetwork)), Json());
}

}  // namespace
}  // namespace tavlo::console

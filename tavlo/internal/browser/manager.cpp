/*
 * Drives one native panel view and turns its callback-style evaluations and snapshots into
 * blocking calls. Manager keeps the wanted rectangle, colour and visibility under its lock and
 * applies them on the main thread, making the view when first needed. Eval and SnapshotPNG
 * register a waiter under a fresh cookie, start the work on the main thread, and then block
 * without Manager's lock until Deliver fills the waiter or the time limit passes. Callbacks hold
 * only the cookie, so one that arrives late finds no entry and does nothing.
 */
#include "tavlo/internal/browser/manager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/crypto.h"
#include "base/text.h"

namespace tavlo::browser {
namespace {

// An evaluation fills text and a snapshot fills png; on failure only err matters.
struct EvalResult {
  std::string text;
  std::string png;
  std::string err;  // empty: success
};

// Shared by the table and the blocked caller, so it outlives its removal from the table by either
// side.
struct Waiter {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<EvalResult> result VYX_GUARDED_BY(mu);
};

// The waiter table: one waiter per cookie of an evaluation or snapshot in progress.
struct Waiters {
  base::Mutex mu;
  std::map<uint64_t, std::shared_ptr<Waiter>> byCookie VYX_GUARDED_BY(mu);
};
Waiters& Table() {
  // Allocated once and not destroyed, so a completion arriving during process exit still finds a
  // valid table.
  static Waiters* t = new Waiters;
  return *t;
}

constexpr auto kEvalLimit = std::chrono::seconds(25);

// Must run before the work is started, since the completion may arrive before the caller begins to
// wait.
std::shared_ptr<Waiter> Enter(uint64_t cookie) {
  auto w = std::make_shared<Waiter>();
  base::MutexLock lock(Table().mu);
  Table().byCookie[cookie] = w;
  return w;
}

// Hands a completion to its waiter; dropped when the caller gave up or the cookie is unknown.
void Deliver(uint64_t cookie, EvalResult result) {
  std::shared_ptr<Waiter> w;
  {
    base::MutexLock lock(Table().mu);
    auto it = Table().byCookie.find(cookie);
    if (it == Table().byCookie.end()) return;
    w = it->second;
    // Removing the entry here makes the first completion win; a second one with the same cookie
    // finds nothing. The table lock is released before the waiter's own lock is taken, so the two
    // are not held together.
    Table().byCookie.erase(it);
  }
  base::MutexLock lock(w->mu);
  w->result = std::move(result);
  w->cv.NotifyAll();
}

// Drops a waiter whose work never reached the view.
void Forget(uint64_t cookie) {
  base::MutexLock lock(Table().mu);
  Table().byCookie.erase(cookie);
}

// Blocks until the waiter has a result or the limit passes. The predicate is checked before
// sleeping, so a result delivered earlier returns at once. The result is moved out, so a waiter
// serves one caller only.
base::Result<EvalResult> Await(uint64_t cookie, const std::shared_ptr<Waiter>& w) {
  {
    base::MutexLock lock(w->mu);
    if (w->cv.WaitFor(w->mu, kEvalLimit, [&]() VYX_REQUIRES(w->mu) { return w->result.has_value(); })) {
      if (w->result->err == platform::kEvalCutOff) return base::Err(base::Error(w->result->err, base::ErrorKind::kCanceled));
      // The message goes in as an argument and not as the format, so braces in a script error stay
      // plain text.
      if (!w->result->err.empty()) return base::Errf("{}", w->result->err);
      return std::move(*w->result);
    }
  }
  // Reached on timeout only. Without this the entry would stay in the table if no completion ever
  // came.
  Forget(cookie);
  return base::Errf("求值超时(25s)");
}

// Both values sit under one lock, so a reader cannot pair a new URL with an old key.
struct Channel {
  base::Mutex mu;
  std::string base_url VYX_GUARDED_BY(mu);
  std::string key VYX_GUARDED_BY(mu);
};
Channel& TheChannel() {
  static Channel* c = new Channel;
  return *c;
}

// A decimal integer as C's "%d" reads it: optional sign, digits. Advances s.
std::optional<int> ScanInt(std::string_view& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  // A lone sign or no digit at all is refused, and s is left where it was.
  if (i == digits) return std::nullopt;
  int v = 0;
  // from_chars accepts a minus but not a plus, so a leading plus is cut off: "+12" is parsed as
  // "12", while s still advances by all three characters.
  std::string_view num = s.substr(s[0] == '+' ? 1 : 0, i - (s[0] == '+' ? 1 : 0));
  if (std::from_chars(num.data(), num.data() + num.size(), v).ec != std::errc()) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

// Returns the number skipped, which lets ParseRgb insist on a space after each comma.
size_t SkipSpaces(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && std::isspace(static_cast<unsigned char>(s[n]))) ++n;
  s.remove_prefix(n);
  return n;
}

// Reads three integers from rest, the part after the "rgb" or "rgba" prefix, and the alpha from
// whole. "rgb(255, 0, 51)" gives 1, 0, 0.2 and alpha 1.
std::optional<Rgba> ParseRgb(std::string_view whole, std::string_view rest) {
  if (rest.empty() || rest[0] != '(') return std::nullopt;
  rest.remove_prefix(1);
  SkipSpaces(rest);
  double c[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest[0] != ',') return std::nullopt;
      rest.remove_prefix(1);
      if (SkipSpaces(rest) == 0) return std::nullopt;
    }
    auto v = ScanInt(rest);
    if (!v) return std::nullopt;
    c[i] = *v / 255.0;
  }
  Rgba out{c[0], c[1], c[2], 1};
  // A third comma anywhere in the text carries the alpha.
  size_t pos = 0;
  // In "rgba(0, 0, 0, 0.5)" the third comma is at index 12, so the tail is " 0.5)"; strtod stops
  // at the parenthesis and gives 0.5. With fewer commas pos ends as npos and alpha stays 1.
  for (int commas = 0; commas < 3 && pos != std::string_view::npos; ++commas) {
    pos = whole.find(',', commas == 0 ? 0 : pos + 1);
  }
  if (pos != std::string_view::npos) {
    std::string tail(whole.substr(pos + 1));
    const char* start = tail.c_str();
    while (std::isspace(static_cast<unsigned char>(*start))) ++start;
    char* end = nullptr;
    double a = std::strtod(start, &end);
    if (end != start) out.a = a;
  }
  return out;
}

}  // namespace

std::optional<Rgba> ParseColour(std::string_view text) {
  std::string s = base::ToLowerAscii(base::TrimSpace(text));
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) ? std::stoi(std::string(1, ch), nullptr, 16) : -1; };
  if (!s.empty() && s[0] == '#') {
    std::string_view d = std::string_view(s).substr(1);
    // Checked before any arithmetic, because hex returns -1 for a character that is not a hex
    // digit.
    if (!std::all_of(d.begin(), d.end(), [&](char ch) { return hex(ch) >= 0; })) return std::nullopt;
    // Multiplying by 17 doubles the digit: "#f80" gives 255, 136 and 0 before the division, the
    // same as "#ff8800".
    if (d.size() == 3) return Rgba{17.0 * hex(d[0]) / 255, 17.0 * hex(d[1]) / 255, 17.0 * hex(d[2]) / 255, 1};
    if (d.size() == 6) {
      auto pair = [&](size_t i) { return (16 * hex(d[i]) + hex(d[i + 1])) / 255.0; };
      return Rgba{pair(0), pair(2), pair(4), 1};
    }
    return std::nullopt;
  }
  // Tested before "rgb", which also matches "rgba"; ParseRgb would then meet the "a" where it
  // needs the parenthesis.
  if (s.starts_with("rgba")) return ParseRgb(s, std::string_view(s).substr(4));
  if (s.starts_with("rgb")) return ParseRgb(s, std::string_view(s).substr(3));
  return std::nullopt;
}

// The expression stands on lines of its own, so a trailing // comment in it cannot swallow the
// closing parenthesis. The first try catches what the expression throws or rejects with, the
// second a value JSON.stringify refuses, such as a cyclic object. A syntax error breaks the whole
// script, so it yields no envelope.
std::string WrapEval(std::string_view expression) {
  return "(async () => {\n"
         "  let v;\n"
         "  try {\n"
         "    v = await (\n" +
         std::string(expression) +
         "\n    );\n"
         "  } catch (e) {\n"
         "    return JSON.stringify({ok: false, error: \"执行异常: \" + (e && e.message !== undefined ? e.message : String(e))});\n"
         "  }\n"
         "  try {\n"
         "    return JSON.stringify({ok: true, value: v === undefined ? null : v});\n"
         "  } catch (e) {\n"
         "    return JSON.stringify({ok: false, error: \"结果无法序列化: \" + String(e)});\n"
         "  }\n"
         "})()";
}

uint64_t NewEvalCookie() {
  std::string bytes = base::RandomBytes(8);
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
  // Drops the lowest bit, which keeps the cookie below 2^63.
  n >>= 1;
  if (n > 1) return n;
  static base::Mutex mu;
  static uint64_t counter = 0;
  base::MutexLock lock(mu);
  return ++counter;
}

void SetReportChannel(std::string base_url, std::string key) {
  base::MutexLock lock(TheChannel().mu);
  TheChannel().base_url = std::move(base_url);
  TheChannel().key = std::move(key);
}

std::pair<std::string, std::string> ReportChannel() {
  base::MutexLock lock(TheChannel().mu);
  return {TheChannel().base_url, TheChannel().key};
}

void CompleteEvalWaiter(std::string_view cookie, std::string text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(cookie.data(), cookie.data() + cookie.size(), n);
  // The whole text must be one number: "12x", a sign, an overflowing value and empty text are all
  // ignored.
  if (ec != std::errc() || end != cookie.data() + cookie.size() || cookie.empty()) return;
  Deliver(n, {std::move(text), "", ""});
}

struct Manager::View {
  std::shared_ptr<platform::PanelView> h;
  // What was asked for by Show and Hide, kept apart from what is on screen. Both flags belong to
  // the view, so a view made after Close starts with them false.
  bool visible = false;
  // Set once a URL was loaded; until then Show and SetRect record their values but do not place
  // the view.
  bool navigated = false;
};

Manager::Manager(Logger log, platform::Application* app, std::string hook)
    : log_(std::move(log)), app_(app), hook_(std::move(hook)) {}

Manager::~Manager() { Close(); }

// Returns after fn has run, or without running it once the main loop has ended, which is why fn
// may capture locals by reference. Callers often hold mu_ here, so fn must not take it: the main
// thread would wait for a lock whose holder is waiting for the main thread.
void Manager::OnMain(const std::function<void()>& fn) {
  if (app_) {
    app_->InvokeSync(fn);
  } else {
    fn();
  }
}

bool Manager::FindWindow() {
  if (!main_win_ && app_) main_win_ = app_->FindWindow("main");
  return main_win_ != nullptr;
}

// Needs main_win_, so FindWindow must have succeeded first. A colour set before the view existed
// is applied here.
bool Manager::EnsureView() {
  if (v_) return true;
  std::shared_ptr<platform::PanelView> h;
  platform::Window* win = main_win_;
  OnMain([&h, win, this] { h = win->CreatePanelView(hook_); });
  if (!h) {
    log_("ERROR", kViewFailed);
    return false;
  }
  v_ = std::make_shared<View>();
  v_->h = h;
  if (auto c = ParseColour(bg_)) OnMain([h, c] { h->SetBackground(c->r, c->g, c->b, c->a); });
  return true;
}

// Needs an existing view. Lays it out before unhiding it, so it does not appear at an old
// position; hiding is left to Hide.
void Manager::Place() {
  if (!has_rect_) return;
  OnMain([h = v_->h, x = x_, y = y_, w = w_, ht = h_, show = v_->visible] {
    h->Layout(x, y, w, ht);
    if (show) h->SetHidden(false);
  });
}

bool Manager::Navigate(const std::string& url) {
  base::MutexLock lock(mu_);
  if (!FindWindow()) {
    log_("WARN", kNoMainWindow);
    return false;
  }
  if (!EnsureView()) return false;
  if (!url.empty()) {
    OnMain([h = v_->h, &url] { h->Load(url); });
    v_->navigated = true;
  }
  Place();
  return true;
}

void Manager::Show() {
  base::MutexLock lock(mu_);
  if (!FindWindow() || !EnsureView()) return;
  v_->visible = true;
  if (v_->navigated) Place();
}

void Manager::Hide() {
  base::MutexLock lock(mu_);
  if (!v_) return;
  v_->visible = false;
  OnMain([h = v_->h] { h->SetHidden(true); });
}

void Manager::SetRect(int x, int y, int w, int h) {
  base::MutexLock lock(mu_);
  x_ = x, y_ = y, w_ = w, h_ = h;
  // Remembered even without a view and kept across Close, so the next view can be placed at once.
  has_rect_ = true;
  if (v_ && v_->visible && v_->navigated) Place();
}

void Manager::SetBackground(const std::string& colour) {
  if (colour.empty()) return;
  base::MutexLock lock(mu_);
  // Stored before it is parsed, for a view made later; text that does not parse leaves the current
  // view's colour alone.
  bg_ = colour;
  if (!v_) return;
  if (auto c = ParseColour(colour)) OnMain([h = v_->h, c] { h->SetBackground(c->r, c->g, c->b, c->a); });
}

void Manager::Reload() {
  base::MutexLock lock(mu_);
  if (v_) OnMain([h = v_->h] { h->Reload(); });
}

void Manager::Close() {
  base::MutexLock lock(mu_);
  if (!v_) return;
  OnMain([h = v_->h] { h->Detach(); });
  v_ = nullptr;
}

base::Result<std::string> Manager::Eval(const std::string& expression) {
  // The empty URL only ensures that a view exists and leaves its page in place.
  if (!Navigate("")) return base::Errf("{}", kUnsupportedPanel);
  std::shared_ptr<platform::PanelView> h;
  {
    base::MutexLock lock(mu_);
    // Navigate has released the lock, so Close may have run in between and h may stay null. The
    // copied pointer keeps the view object alive while this call waits unlocked.
    if (v_) h = v_->h;
  }
  uint64_t cookie = NewEvalCookie();
  auto waiter = Enter(cookie);
  std::string body = "return " + WrapEval(expression);
  bool asked = false;
  OnMain([&] {
    asked = true;
    if (!h) {
      // Goes through the waiter like any other failure, so Await returns it without sleeping.
      Deliver(cookie, {"", "", "视图不存在"});
      return;
    }
    h->Eval(body, [cookie](bool ok, std::string text, std::string err) {
      Deliver(cookie, {std::move(text), "", ok ? "" : std::move(err)});
    });
  });
  // The main loop has ended (the desktop is quitting): nothing will ever complete this one.
  if (!asked) {
    Forget(cookie);
    return base::Errf("{}", kLoopEnded);
  }
  auto r = Await(cookie, waiter);
  if (!r) return base::Err(r.error());
  return std::move(r->text);
}

// Unlike Eval this makes no view. An error from the view wins over image data, and an empty image
// without an error is reported as a failure too.
base::Result<std::string> Manager::SnapshotPNG() {
  std::shared_ptr<platform::PanelView> h;
  {
    base::MutexLock lock(mu_);
    if (!v_) return base::Errf("{}", kUnsupportedPanel);
    h = v_->h;
  }
  uint64_t cookie = NewEvalCookie();
  auto waiter = Enter(cookie);
  bool asked = false;
  OnMain([&] {
    asked = true;
    h->Snapshot([cookie](std::string png, std::string err) {
      if (!err.empty()) {
        Deliver(cookie, {"", "", std::move(err)});
      } else if (!png.empty()) {
        Deliver(cookie, {"", std::move(png), ""});
      } else {
        Deliver(cookie, {"", "", "空截图"});
      }
    });
  });
  if (!asked) {
    Forget(cookie);
    return base::Errf("{}", kLoopEnded);
  }
  auto r = Await(cookie, waiter);
  if (!r) return base::Err(r.error());
  return std::move(r->png);
}

}  // namespace tavlo::browser

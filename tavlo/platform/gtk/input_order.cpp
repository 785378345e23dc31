#include "tavlo/platform/gtk/input_order.h"

#include <algorithm>

namespace tavlo::platform::gtk {
namespace {

// The page's count lives in a script world of its own, out of the page's reach.
constexpr char kWorld[] = "tavlo-input";
constexpr char kCounter[] = R"JS(
(() => {
  let seen = 0;
  for (const type of ["keydown", "keyup", "mousedown", "mouseup"]) {
    addEventListener(type, (e) => { if (e.isTrusted) seen++; }, { capture: true, passive: true });
  }
  globalThis.__tavloInputSeen = () => seen;
})();
)JS";
constexpr char kAskCount[] = "typeof __tavloInputSeen === 'function' ? __tavloInputSeen() : -1";
// Answers without the awaited event in the count: far more round trips through the web process
// than WebKit needs to send on what it still holds, so the event is one it keeps from the page.
constexpr int kGiveUpAfter = 50;
constexpr guint kAskPauseMs = 5;
// Presses handed on whose second pass may still come: WebKit answers them in order, a few behind
// at most; a press the page handled has none and leaves once this many came after it.
constexpr size_t kPassesKept = 16;

bool IsKeyOrButton(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return true;
    default:
      return false;
  }
}

bool IsMultiPress(const GdkEvent* event) { return event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS; }

// GTK follows the press that completes a double or triple click with a press of its own of that
// kind. WebKit counts the clicks itself, by time and distance, and skips a press when it finds such
// a press queued next, to take the page's press from that one instead. A press handed on from the
// held ones has its follower held, not queued: WebKit then takes both, and the page gets presses
// of counts 2 and 3 and no dblclick (a double click on the title area did not maximise). So WebKit
// never gets the followers: one queued behind a press handed on now is taken away first.
void DropQueuedMultiPress(const GdkEvent* press) {
  GdkDisplay* display = gdk_window_get_display(press->button.window);
  GdkEvent* next = gdk_display_peek_event(display);
  const bool follower = next && IsMultiPress(next) && next->button.window == press->button.window && next->button.time == press->button.time;
  if (next) gdk_event_free(next);
  if (follower) gdk_event_free(gdk_display_get_event(display));
}

bool SameKey(const GdkEvent* a, const GdkEvent* b) {
  return a && b && a->type == b->type && a->key.time == b->key.time && a->key.keyval == b->key.keyval &&
         a->key.hardware_keycode == b->key.hardware_keycode && a->key.state == b->key.state;
}

}  // namespace

std::shared_ptr<InputOrder> InputOrder::Attach(WebKitWebView* view) {
  std::shared_ptr<InputOrder> order(new InputOrder(view));
  WebKitUserScript* counter = webkit_user_script_new_for_world(kCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), counter);
  webkit_user_script_unref(counter);
  for (const char* signal : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                             "motion-notify-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(OnInput), order.get());
  }
  g_signal_connect(view, "event-after", G_CALLBACK(OnInputDone), order.get());
  g_signal_connect(view, "destroy", G_CALLBACK(OnDestroy), order.get());
  return order;
}

InputOrder::~InputOrder() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  OnDestroy(nullptr, this);
}

gboolean InputOrder::OnInput(GtkWidget*, GdkEvent* event, gpointer self) {
  return static_cast<InputOrder*>(self)->Input(event) ? GDK_EVENT_PROPAGATE : GDK_EVENT_STOP;
}

// True: the event goes on to WebKit now.
bool InputOrder::Input(GdkEvent* event) {
  if (IsMultiPress(event)) return false;
  if (event->type == GDK_KEY_PRESS && SecondPass(event)) return true;
  if (event == replaying_) {
    replaying_ = nullptr;
  } else if (waiting_ || !held_.empty()) {
    Hold(event);
    return false;
  }
  if (!IsKeyOrButton(event)) return true;
  if (event->type == GDK_BUTTON_PRESS) DropQueuedMultiPress(event);
  expected_++;
  await_after_ = true;
  if (event->type == GDK_KEY_PRESS) {
    if (passed_.size() == kPassesKept) {
      gdk_event_free(passed_.front());
      passed_.pop_front();
    }
    passed_.push_back(gdk_event_copy(event));
  }
  return true;
}

bool InputOrder::SecondPass(const GdkEvent* event) {
  auto it = std::find_if(passed_.begin(), passed_.end(), [&](const GdkEvent* p) { return SameKey(event, p); });
  if (it == passed_.end()) return false;
  gdk_event_free(*it);
  passed_.erase(it);
  return true;
}

void InputOrder::Hold(GdkEvent* event) {
  held_.push_back(gdk_event_copy(event));
  // As WebKit would on the press: the keys typed after it come here and wait behind it.
  if (event->type == GDK_BUTTON_PRESS && !gtk_widget_has_focus(GTK_WIDGET(view_))) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// After the view's own handlers: WebKit has sent the event on or queued it.
void InputOrder::OnInputDone(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<InputOrder*>(p);
  if (!self->await_after_) return;
  self->await_after_ = false;
  self->waiting_ = true;
  self->unchanged_ = 0;
  self->AskCount();
}

void InputOrder::AskCount() {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, kAskCount, -1, kWorld, nullptr, nullptr, &InputOrder::OnCount,
                                      new std::weak_ptr<InputOrder>(weak_from_this()));
}

void InputOrder::OnCount(GObject* view, GAsyncResult* result, gpointer weak_self) {
  std::unique_ptr<std::weak_ptr<InputOrder>> weak(static_cast<std::weak_ptr<InputOrder>*>(weak_self));
  // A failed run (no page, or one going away) counts as no counter.
  int seen = -1;
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    if (jsc_value_is_number(value)) seen = jsc_value_to_int32(value);
    g_object_unref(value);
  }
  g_clear_error(&error);
  if (auto self = weak->lock()) self->Counted(seen);
}

void InputOrder::Counted(int seen) {
  // No counter, or a new page whose count began again: nothing more to wait for.
  const bool new_page = seen < 0 || seen < seen_;
  unchanged_ = seen > seen_ ? 0 : unchanged_ + 1;
  seen_ = std::max(seen, 0);
  if (new_page || seen_ >= expected_ || unchanged_ >= kGiveUpAfter) {
    expected_ = seen_;
    Taken();
    return;
  }
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kAskPauseMs,
      [](gpointer weak) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<InputOrder>*>(weak)->lock()) self->AskCount();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<InputOrder>(weak_from_this()), [](gpointer weak) { delete static_cast<std::weak_ptr<InputOrder>*>(weak); });
}

void InputOrder::Taken() {
  waiting_ = false;
  HandOnHeld();
}

void InputOrder::HandOnHeld() {
  while (view_ && !waiting_ && !held_.empty()) {
    GdkEvent* event = held_.front();
    held_.pop_front();
    // Through the widgets as it came: a key goes to whatever has the focus now (a click handed on
    // before it may have moved it).
    replaying_ = event;
    gtk_propagate_event(GTK_WIDGET(view_), event);
    replaying_ = nullptr;
    gdk_event_free(event);
  }
}

void InputOrder::OnDestroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<InputOrder*>(p);
  self->view_ = nullptr;
  for (GdkEvent* event : self->held_) gdk_event_free(event);
  self->held_.clear();
  for (GdkEvent* event : self->passed_) gdk_event_free(event);
  self->passed_.clear();
}

}  // namespace tavlo::platform::gtk

#include "tavlo/platform/gtk/input_order.h"

namespace tavlo::platform::gtk {
namespace {

bool IsKeyOrButton(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return true;
    default:
      return false;
  }
}

bool SameKey(const GdkEvent* a, const GdkEvent* b) {
  return a && b && a->type == b->type && a->key.time == b->key.time && a->key.keyval == b->key.keyval &&
         a->key.hardware_keycode == b->key.hardware_keycode && a->key.state == b->key.state;
}

}  // namespace

std::shared_ptr<InputOrder> InputOrder::Attach(WebKitWebView* view) {
  std::shared_ptr<InputOrder> order(new InputOrder(view));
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
  if (event->type == GDK_KEY_PRESS && SameKey(event, pressed_)) {
    gdk_event_free(pressed_);
    pressed_ = nullptr;
    return true;
  }
  const bool replayed = event == replaying_;
  if (replayed) {
    replaying_ = nullptr;
  } else if (waiting_ || !held_.empty()) {
    Hold(event);
    return false;
  } else if (IsKeyOrButton(event) && moved_) {
    // WebKit may still hold motion back: the page answers once it has taken that too.
    Hold(event);
    AwaitTaken();
    return false;
  }
  if (!IsKeyOrButton(event)) {
    moved_ = true;
    return true;
  }
  await_after_ = true;
  if (event->type == GDK_KEY_PRESS) {
    if (pressed_) gdk_event_free(pressed_);
    pressed_ = gdk_event_copy(event);
  }
  return true;
}

void InputOrder::Hold(GdkEvent* event) {
  held_.push_back(gdk_event_copy(event));
  // As WebKit would on the press: the keys typed after it come here and wait behind it.
  if (event->type == GDK_BUTTON_PRESS && !gtk_widget_has_focus(GTK_WIDGET(view_))) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// After the view's own handlers: WebKit has sent the event on (or kept it queued behind one it
// sent), so a script asked for now runs behind it.
void InputOrder::OnInputDone(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<InputOrder*>(p);
  if (!self->await_after_) return;
  self->await_after_ = false;
  self->AwaitTaken();
}

void InputOrder::AwaitTaken() {
  if (!view_) return;
  waiting_ = true;
  webkit_web_view_evaluate_javascript(view_, "0", 1, nullptr, nullptr, nullptr, &InputOrder::OnTaken,
                                      new std::weak_ptr<InputOrder>(weak_from_this()));
}

void InputOrder::OnTaken(GObject* view, GAsyncResult* result, gpointer weak_self) {
  std::unique_ptr<std::weak_ptr<InputOrder>> weak(static_cast<std::weak_ptr<InputOrder>*>(weak_self));
  // A failed run (the page went away) lets the input go on all the same.
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) g_object_unref(value);
  g_clear_error(&error);
  if (auto self = weak->lock()) self->Taken();
}

void InputOrder::Taken() {
  waiting_ = false;
  moved_ = false;
  if (pressed_) {
    gdk_event_free(pressed_);
    pressed_ = nullptr;
  }
  HandOnHeld();
}

void InputOrder::HandOnHeld() {
  while (view_ && !waiting_ && !held_.empty()) {
    GdkEvent* event = held_.front();
    if (IsKeyOrButton(event) && moved_) {
      AwaitTaken();
      return;
    }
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
  if (self->pressed_) gdk_event_free(self->pressed_);
  self->pressed_ = nullptr;
}

}  // namespace tavlo::platform::gtk

#include "tavlo/platform/gtk/main_thread.h"

#include <glib.h>

namespace tavlo::platform::gtk {

void PostToMain(std::function<void()> fn) {
  // Always a source of the default context, never g_main_context_invoke: that one runs the work
  // at once on the calling thread whenever no loop holds the context (before the loop starts,
  // after it ended), and GTK or WebKit called off the main thread aborts the process.
  using Fn = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace tavlo::platform::gtk

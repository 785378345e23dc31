#include "tavlo/platform/gtk/main_thread.h"

#include <glib.h>

namespace tavlo::platform::gtk {

void PostToMain(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace tavlo::platform::gtk

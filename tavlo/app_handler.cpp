/*
 * Wraps one lambda in the host guard: it holds app as a bare pointer and a root handler built
 * once, and tries runtime paths first.
 */
#include "tavlo/app_handler.h"

#include "tavlo/internal/desktop/server/proxy.h"
#include "tavlo/internal/webui/webui.h"
#include "tavlo/platform/runtime.h"

namespace tavlo {

base::http::Router AppHandler(const platform::Application* app) {
  return desktop::LoopbackHostGuard(
      [app, root = desktop::RootHandler(webui::AssetRoute)](const base::http::ServerRequest& head) {
        if (platform::IsRuntimePath(head.path)) return platform::RuntimeRoute(head, *app);
        return root(head);
      });
}

}  // namespace tavlo

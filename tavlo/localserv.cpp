/*
 * Runs one HTTP server on the loopback address, held in a guarded global from ServeLocal until
 * StopLocalServer. A new server is bound before the previous one is stopped, so a failed start
 * leaves the previous one running.
 */
#include "tavlo/localserv.h"

#include <memory>

#include <fmt/format.h>

#include "base/mutex.h"

namespace tavlo {

namespace {

base::Mutex server_mu;
std::unique_ptr<base::http::Server> server VYX_GUARDED_BY(server_mu);

}  // namespace

std::string ServeLocal(const std::string& host, int port, base::http::Router router) {
  base::http::ServerOptions options;
  options.router = std::move(router);
  options.header_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(60);
  options.idle_timeout = std::chrono::seconds(120);
  auto started = std::make_unique<base::http::Server>(std::move(options));
  auto bound = started->Start("127.0.0.1", port);
  if (!bound) return "";
  base::MutexLock lock(server_mu);
  if (server) server->Stop();
  server = std::move(started);
  // host appears in the returned URL alone and does not affect the binding.
  return fmt::format("http://{}:{}/", host, *bound);
}

void StopLocalServer() {
  std::unique_ptr<base::http::Server> stopping;
  {
    base::MutexLock lock(server_mu);
    // Moved out under the lock and stopped after its release, so the lock is not held during Stop;
    // a second call finds null.
    stopping = std::move(server);
  }
  if (stopping) stopping->Stop();
}

}  // namespace tavlo

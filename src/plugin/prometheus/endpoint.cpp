#include "plugin/prometheus/endpoint.hpp"

#include <fmt/format.h>

#include <array>

#include "log.hpp"

namespace zundar::plugin::prometheus {

namespace {

constexpr size_t kReadSize = 4096;

Error poisoned_error() { return Error("Tried accessing a poisoned lock"); }

// Reads and drops what the client still sends, until it ends its side, an
// error, a stop, or `limit` has passed; also once it has taken the whole
// answer and then sent nothing for `quiet` (a client keeping its connection
// open). While the answer's tail is still on its way, a quiet client is
// waited for: a request it sends once it has read the answer must be read,
// else closing would reset the connection under that tail.
void drain(platform::TcpConnection& conn, std::chrono::milliseconds limit,
           std::chrono::milliseconds quiet) {
  using Clock = platform::TcpConnection::Clock;
  const auto end = Clock::now() + limit;
  std::array<char, kReadSize> buf;
  for (;;) {
    try {
      if (conn.read(buf.data(), buf.size(), std::min(end, Clock::now() + quiet)) == 0) return;
      // A client that never stops sending must not hold the server past the
      // limit or a stop either.
      if (Clock::now() >= end || conn.stopped()) return;
    } catch (const Error& e) {
      if (!platform::timed_out(e) || Clock::now() >= end || conn.unacknowledged() == 0) return;
    }
  }
}

// Tries the addresses of `address` in order and keeps the first that binds.
platform::TcpListener bind_listener(const config::LocalAddress& address) {
  log::debug(kPrometheusTarget, "new: listening for connections on address {}", address);
  // A port alone stands for both families: the IPv6 wildcard socket takes
  // IPv4 too where it can, else the IPv4 wildcard address is tried.
  const bool dual_stack = !address.is_explicit();
  std::optional<Error> last;
  for (const auto& addr : address.to_socket_addrs()) {
    try {
      return platform::TcpListener::bind(addr, dual_stack);
    } catch (Error& e) {
      last = std::move(e);
    }
  }
  throw std::move(*last).context(fmt::format("Failed to bind to {}", address));
}

}  // namespace

Prometheus::Prometheus(PrometheusConfig cfg, ServerTimeouts timeouts)
    : cfg_(std::move(cfg)),
      metrics_(std::make_shared<SharedMetrics>(Metrics::create(cfg_.enums))),
      listener_(bind_listener(cfg_.address)) {
  log::debug(kPrometheusTarget, "new: starting tcp listener");
  platform::TcpListener server_socket =
      with_context("failed to clone socket", [&] { return listener_.try_clone(); });

  thread_handle_.emplace([listener = std::move(server_socket), metrics = metrics_,
                          outcome = outcome_, timeouts]() mutable {
    try {
      *outcome = tcp_handler(std::move(listener), std::move(metrics), timeouts);
    } catch (...) {
      *outcome = thread_panic_error(std::current_exception());
    }
  });
}

Prometheus::~Prometheus() {
  if (!thread_handle_) return;
  log::trace(kPrometheusTarget, "drop: wait for server thread to shut down");
  listener_.stop();
  thread_handle_->join();
  thread_handle_.reset();
  if (*outcome_) {
    log::trace(kPrometheusTarget, "drop: server thread shut down Err({})", (*outcome_)->joined());
  } else {
    log::trace(kPrometheusTarget, "drop: server thread shut down Ok(())");
  }
}

void Prometheus::run(Receiver<SharedUpdate> rx) {
  log::trace(kPrometheusTarget, "run: start");
  while (auto update = rx.recv()) {
    const auto* only = std::get_if<velk::PluginUpdate::ResourceOnly>(&(*update)->value());
    if (!only) continue;
    std::lock_guard lock(metrics_->mu);
    if (metrics_->poisoned) {
      log::error(kPrometheusTarget,
                 "run: could not lock metrics: poisoned lock: another task failed inside");
      throw poisoned_error();
    }
    if (only->event_type == velk::EventType::Destroy) {
      metrics_->metrics.remove(only->resource.name);
    } else {
      metrics_->metrics.update(only->resource);
    }
  }
  log::trace(kPrometheusTarget, "run: exit");
}

Error tcp_handler(platform::TcpListener listener, std::shared_ptr<SharedMetrics> metrics,
                  ServerTimeouts timeouts) {
  for (;;) {
    platform::TcpConnection conn;
    try {
      conn = listener.accept();
    } catch (Error& e) {
      if (listener.stopped()) return std::move(e).context("closed socket");
      // Out of descriptors, a connection aborted before it was taken, ...:
      // none of these ends the endpoint; only the stop does.
      log::debug(kPrometheusTarget, "tcp_handler: accept failed, trying again: {}", e.joined());
      std::this_thread::sleep_for(timeouts.accept_retry);
      continue;
    }
    try {
      handle_connection(std::move(conn), *metrics, timeouts);
    } catch (const std::exception& e) {
      log::warn(kPrometheusTarget, "tcp_handler: could not handle connection: {}", e.what());
    }
  }
}

void handle_connection(platform::TcpConnection conn, SharedMetrics& metrics,
                       const ServerTimeouts& timeouts) {
  using Clock = platform::TcpConnection::Clock;

  // One read; what it holds is never looked at. A client that keeps silent
  // gets the answer once the read's bound has passed, or at once when the
  // endpoint is stopping (the answer is ready; only its write may be cut).
  std::array<char, kReadSize> buf{};
  try {
    conn.read(buf.data(), buf.size(), Clock::now() + timeouts.read);
  } catch (const Error& e) {
    if (!platform::timed_out(e) && !conn.stopped()) throw;
  }

  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(metrics.mu);
    if (metrics.poisoned) throw poisoned_error();
    try {
      body = metrics.metrics.get();
    } catch (const Error&) {
      throw;
    } catch (...) {
      metrics.poisoned = true;
      throw;
    }
  }

  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain;version=0.0.4\r\nContent-Length: {}\r\n\r\n",
      body->size());
  conn.write_all({head, *body}, Clock::now() + timeouts.write);

  try {
    conn.shutdown_write();
  } catch (const Error&) {
    return;  // the client is gone already
  }
  drain(conn, timeouts.drain, timeouts.drain_quiet);
}

}  // namespace zundar::plugin::prometheus

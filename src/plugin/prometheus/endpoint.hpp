// The metrics endpoint: one `[[prometheus]]` entry. It keeps the latest copy
// of every resource and answers every TCP connection on its address with one
// fixed HTTP response carrying the whole text exposition.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "platform/tcp_listener.hpp"
#include "plugin/plugin.hpp"
#include "plugin/prometheus/metrics.hpp"

namespace zundar::plugin::prometheus {

// Bounds of each connection, and of how many are open at once. Connections
// are served side by side, each against its own bounds, so a client that is
// silent or reads slowly holds only its own connection. The request is never
// looked at, so a read that times out is answered all the same; the write
// bound covers the whole answer. A stop ends every connection at once.
struct ServerTimeouts {
  std::chrono::milliseconds read{5000};
  std::chrono::milliseconds write{10000};
  // After the answer: how long at most to read what the client still sends,
  // so that closing with unread bytes does not reset the connection under
  // the answer. The drain ends early at the client's end of stream, and
  // once the client has taken the whole answer and then sent nothing for
  // `drain_quiet`.
  std::chrono::milliseconds drain{1000};
  std::chrono::milliseconds drain_quiet{100};
  // Pause before accepting again after an accept failed (other than by stop).
  std::chrono::milliseconds accept_retry{100};
  // Open connections at most. A new one past it closes the connection that
  // has made no progress for the longest time. A connection makes progress
  // when a byte of its request comes in, when the system takes a byte of its
  // answer, and when the system's count of its bytes that the client has not
  // acknowledged falls (looked at for every connection every round; where
  // the system keeps no count, the answer's last byte handed over is its
  // last progress). A client taking its answer in makes progress all the
  // time; one that stopped reading makes none at all, whatever the buffers
  // took. When every connection made progress within `stall`, the one
  // longest without progress of those whose client has not shown yet that
  // it takes its answer in is closed (a burst of new clients that never
  // read); where the system keeps no count, a client that has shown it goes
  // for its stall only once none of those is left. When every client takes
  // its answer in, the new connection is closed instead. Each closing counts
  // as a failure.
  size_t max_connections = 64;
  std::chrono::milliseconds stall{250};
  // Failed connections: the first is logged as it comes, the others counted
  // and logged once per interval.
  std::chrono::milliseconds failure_log_interval{10000};
  // What the answers hold together. Each answer holds its text until it is
  // written, and with a changing store each new text is a new copy of the
  // whole exposition, so clients that ask and never read could make the
  // endpoint hold one copy each. A request that comes while the latest text
  // is still being written to another client, and is younger than
  // `share_window`, gets that text too, even if the store has changed since.
  // And at most `max_texts` texts are held by answers at once, the one being
  // built included: to build another, the answers holding the oldest are
  // dropped.
  std::chrono::milliseconds share_window{2000};
  size_t max_texts = 3;
};

// The store behind its one lock. A computation that ends by anything other
// than an `Error` leaves the lock broken for good.
struct SharedMetrics {
  explicit SharedMetrics(Metrics m) : metrics(std::move(m)) {}
  std::mutex mu;
  bool poisoned = false;
  Metrics metrics;
};

class Prometheus : public Plugin {
 public:
  // Binds and starts the server thread; fails with "Failed to bind to {}"
  // or "failed to clone socket" over the system's error.
  explicit Prometheus(PrometheusConfig cfg, ServerTimeouts timeouts = {});
  ~Prometheus() override;
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  static std::unique_ptr<Plugin> create(PrometheusConfig cfg) {
    return std::make_unique<Prometheus>(std::move(cfg));
  }

  void run(Receiver<SharedUpdate> rx) override;
  PluginCfg get_config() const override { return PluginCfg(cfg_); }

  // Where the listener is bound (the port the system chose for port 0).
  net::SocketAddr local_addr() const { return listener_.local_addr(); }

 private:
  PrometheusConfig cfg_;
  // Made before the listener: the store reads the tool versions first.
  std::shared_ptr<SharedMetrics> metrics_;
  platform::TcpListener listener_;
  std::optional<std::thread> thread_handle_;
  // What the server thread ended with; read after the join.
  std::shared_ptr<std::optional<Error>> outcome_ = std::make_shared<std::optional<Error>>();
};

// The server thread's body: serves every connection until the listener is
// stopped; gives the error that ended it.
Error tcp_handler(platform::TcpListener listener, std::shared_ptr<SharedMetrics> metrics,
                  ServerTimeouts timeouts);

}  // namespace zundar::plugin::prometheus

// The AgentX sub-agent plugin: keeps a copy of every resource from its
// update channel and answers the master agent's requests for the subtree
// 1.3.6.1.4.1.23302 over one TCP connection, reconnecting after every ended
// session until it is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/tcp_client.hpp"
#include "plugin/agentx/codec.hpp"
#include "plugin/agentx/metrics.hpp"
#include "plugin/plugin.hpp"

namespace zundar::plugin::agentx {

inline constexpr std::string_view kDescription = "VELK by zundar::agentx";

// The session's waits; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds reconnect_pause{2000};
  std::chrono::milliseconds shutdown_interval{200};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds burst{15000};
  Metrics::Clock clock;
};

// The connection to the master agent: reads, writes and the stop's shutdown
// take the lock shared; only a reconnection takes it exclusively.
struct SharedStream {
  std::shared_mutex mu;
  std::unique_ptr<platform::TcpStream> stream;
};

struct SharedMetrics {
  explicit SharedMetrics(Metrics m) : metrics(std::move(m)) {}
  std::mutex mu;
  Metrics metrics;
};

class AgentX : public Plugin {
 public:
  // Builds the store and opens the first connection; fails with "Failed to
  // connect to snmp daemon on address {}" over the connection's error.
  AgentX(AgentXConfig cfg, SessionTimings timings = {});
  static std::unique_ptr<Plugin> create(AgentXConfig cfg) {
    return std::make_unique<AgentX>(std::move(cfg));
  }
  // Stops the handler thread: shuts the connection down until the thread
  // has seen the stop, then joins it.
  ~AgentX() override;

  void run(Receiver<SharedUpdate> rx) override;
  PluginCfg get_config() const override { return PluginCfg(cfg_); }

 private:
  AgentXConfig cfg_;
  SessionTimings timings_;
  std::shared_ptr<SharedMetrics> metrics_;
  std::shared_ptr<SharedStream> stream_;
  // Each instance has its own flag, so that two entries never stop or wait
  // for each other. Raised by the stop, cleared by the handler thread last.
  std::shared_ptr<std::atomic<bool>> terminate_;
  std::thread thread_;
};

// The answers to one received request (the whole PDU), as the bytes of the
// Response to send.
std::vector<uint8_t> get(std::span<const uint8_t> pdu, SharedMetrics& m);
std::vector<uint8_t> get_next(std::span<const uint8_t> pdu, SharedMetrics& m);
std::vector<uint8_t> get_bulk(std::span<const uint8_t> pdu, SharedMetrics& m);

}  // namespace zundar::plugin::agentx

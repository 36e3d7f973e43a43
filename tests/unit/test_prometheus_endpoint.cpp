// The metrics endpoint on loopback: answers, bad clients, updates, bind
// failures, rebinding and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "channel.hpp"
#include "error.hpp"
#include "log.hpp"
#include "platform/tcp_listener.hpp"
#include "plugin/prometheus/endpoint.hpp"
#include "socket_addr.hpp"
#include "tcp_test_client.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using zundar::Error;
using zundar::config::LocalAddress;
using zundar::plugin::SharedUpdate;
using zundar::plugin::prometheus::Prometheus;
using zundar::plugin::prometheus::PrometheusConfig;
using zundar::plugin::prometheus::ServerTimeouts;
using zundar::testing::TcpTestClient;
namespace velk = zundar::velk;
namespace net = zundar::net;

namespace {

net::SocketAddr loopback(uint16_t port) { return net::SocketAddrV4{{{127, 0, 0, 1}}, port}; }

PrometheusConfig config_on(uint16_t port, bool enums = false) {
  PrometheusConfig cfg;
  cfg.address = LocalAddress::explicit_addr(loopback(port));
  cfg.enums = enums;
  return cfg;
}

uint16_t port_of(const Prometheus& p) {
  return std::visit([](const auto& a) { return a.port; }, p.local_addr());
}

// The tool versions are read from the fake; no scenario means 0.0.0.
struct Endpoint {
  zundar::testing::Fakes fakes;
  std::unique_ptr<Prometheus> plugin;
  explicit Endpoint(PrometheusConfig cfg = config_on(0), ServerTimeouts t = {}) {
    plugin = std::make_unique<Prometheus>(std::move(cfg), t);
  }
  uint16_t port() const { return port_of(*plugin); }
  std::string ask(std::string_view request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") {
    TcpTestClient c(loopback(port()));
    c.send(request);
    return c.read_all();
  }
};

const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain;version=0.0.4\r\nContent-Length: ";

// Checks the fixed header and the length and gives the body.
std::string body_of(const std::string& answer) {
  EXPECT_TRUE(answer.starts_with(kHead)) << answer.substr(0, 200);
  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  size_t length = std::stoul(answer.substr(kHead.size(), end - kHead.size()));
  std::string body = answer.substr(end + 4);
  EXPECT_EQ(body.size(), length);
  return body;
}

SharedUpdate resource_only(velk::EventType et, velk::Resource r) {
  return std::make_shared<const velk::PluginUpdate>(
      velk::PluginUpdate::ResourceOnly{et, std::move(r)});
}

std::string resources_line(size_t n) {
  return "velk_resource_resources " + std::to_string(n) + "\n";
}

}  // namespace

// Whatever a client sends, it gets the same complete answer.
TEST(PrometheusEndpoint, EveryRequestGetsTheSameAnswer) {
  Endpoint ep;
  const std::string reference = ep.ask();
  const std::string body = body_of(reference);
  EXPECT_TRUE(body.starts_with("# TYPE zundar_up gauge\n")) << body;
  EXPECT_NE(body.find(resources_line(0)), std::string::npos);

  const std::string requests[] = {
      "GET /anything/else?x=1 HTTP/1.0\r\n\r\n", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      std::string("\x00\xff no http at all\n", 17),
      std::string(5000, 'x'),  // more than one read takes
  };
  for (const auto& r : requests) EXPECT_EQ(ep.ask(r), reference) << r.substr(0, 40);

  // Nothing sent, sending side closed: the read gives 0 bytes.
  TcpTestClient quiet(loopback(ep.port()));
  quiet.shutdown_write();
  EXPECT_EQ(quiet.read_all(), reference);
}

// A client that sends a megabyte before it reads still gets the whole
// answer, not a reset.
TEST(PrometheusEndpoint, LargeRequestStillGetsTheAnswer) {
  Endpoint ep;
  const std::string reference = ep.ask();
  TcpTestClient big(loopback(ep.port()));
  EXPECT_TRUE(big.send(std::string(1 << 20, 'a')));
  big.shutdown_write();
  EXPECT_EQ(big.read_all(), reference);
}

// A silent client is answered once the read bound has passed; it does not
// keep the next client waiting for good.
TEST(PrometheusEndpoint, IdleClientIsAnsweredAfterTheReadBound) {
  ServerTimeouts t;
  t.read = 200ms;
  Endpoint ep(config_on(0), t);
  TcpTestClient idle(loopback(ep.port()));
  std::string second = ep.ask();
  EXPECT_NE(body_of(second).find(resources_line(0)), std::string::npos);
  EXPECT_EQ(idle.read_all(), second);
}

// Clients that go away mid-answer, and many at once, leave the server
// serving.
TEST(PrometheusEndpoint, BadAndManyClientsLeaveTheServerServing) {
  Endpoint ep;
  // A big body, so the answer is still being written when the reset comes.
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  std::thread runner([&, rx = std::move(rx)]() mutable { ep.plugin->run(std::move(rx)); });
  for (int i = 0; i < 300; ++i) {
    velk::Resource r = velk::Resource::with_name("res" + std::to_string(i));
    r.devices.resize(4);
    tx.send(resource_only(velk::EventType::Exists, r));
  }
  tx.reset();
  runner.join();

  for (int i = 0; i < 5; ++i) {
    TcpTestClient gone(loopback(ep.port()));
    gone.send("GET / HTTP/1.1\r\n\r\n");
    gone.read_some(100, 5s);
    gone.reset();
  }
  TcpTestClient vanished(loopback(ep.port()));
  vanished.reset();

  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      TcpTestClient c(loopback(ep.port()));
      c.send("GET / HTTP/1.1\r\n\r\n");
      std::string answer = c.read_all(30s);
      if (answer.find(resources_line(300)) != std::string::npos) ++complete;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(complete.load(), 16);
}

// The update loop stores ResourceOnly copies and drops Destroy-ed
// resources; other updates change nothing.
TEST(PrometheusEndpoint, UpdatesReachTheStore) {
  zundar::log::Capture cap;
  Endpoint ep(config_on(0, true));
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  std::thread runner([&, rx = std::move(rx)]() mutable { ep.plugin->run(std::move(rx)); });

  velk::Resource a = velk::Resource::with_name("a");
  velk::Resource b = velk::Resource::with_name("b");
  b.role = velk::Role::Primary;
  tx.send(resource_only(velk::EventType::Exists, a));
  tx.send(resource_only(velk::EventType::Create, b));
  velk::ResourcePluginUpdate per_object{velk::EventType::Destroy, "a", {}, {}, a};
  tx.send(std::make_shared<const velk::PluginUpdate>(per_object));
  tx.send(resource_only(velk::EventType::Destroy, a));
  b.role = velk::Role::Secondary;
  tx.send(resource_only(velk::EventType::Change, b));
  tx.reset();
  runner.join();

  const std::string body = body_of(ep.ask());
  EXPECT_NE(body.find(resources_line(1)), std::string::npos) << body;
  EXPECT_EQ(body.find("name=\"a\""), std::string::npos);
  EXPECT_NE(body.find("velk_resource_role{name=\"b\",velk_resource_role=\"Secondary\"} 1\n"),
            std::string::npos);
  ep.ask();
  EXPECT_TRUE(cap.contains("run: start"));
  EXPECT_TRUE(cap.contains("run: exit"));
  EXPECT_TRUE(cap.contains("Metrics::get: serving from cache"));

  ep.plugin.reset();
  EXPECT_TRUE(cap.contains("drop: wait for server thread to shut down"));
  EXPECT_TRUE(cap.contains("drop: server thread shut down Err(closed socket: listener stopped)"));
}

TEST(PrometheusEndpoint, PortInUseFailsTheBind) {
  Endpoint first;
  const uint16_t port = first.port();
  try {
    Endpoint second(config_on(port));
    FAIL() << "bound twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to bind to 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(e.chain().size(), 2u);
  }
  // The first one still answers.
  EXPECT_FALSE(body_of(first.ask()).empty());
}

// A rebuilt endpoint (reload, restart) binds the same port at once, even
// with connections of the old one still closing.
TEST(PrometheusEndpoint, RebindsTheSamePortAtOnce) {
  auto ep = std::make_unique<Endpoint>();
  const uint16_t port = ep->port();
  for (int i = 0; i < 3; ++i) ep->ask();
  ep.reset();
  Endpoint again(config_on(port));
  EXPECT_EQ(again.port(), port);
  EXPECT_FALSE(body_of(again.ask()).empty());
}

// Stopping while a client is connected and silent ends once its read bound
// has passed; stopping with nobody connected returns at once.
TEST(PrometheusEndpoint, StopWhileConnected) {
  ServerTimeouts t;
  t.read = 300ms;
  Endpoint ep(config_on(0), t);
  const uint16_t port = ep.port();
  TcpTestClient idle(loopback(port));
  std::this_thread::sleep_for(50ms);  // let the server take it
  ep.plugin.reset();
  // The silent client was answered, and nothing listens any more.
  EXPECT_FALSE(body_of(idle.read_all()).empty());
  EXPECT_THROW(TcpTestClient{loopback(port)}, std::runtime_error);

  Endpoint unused;
  unused.plugin.reset();
}

// A port alone listens on the wildcard addresses: IPv4 loopback reaches it,
// and IPv6 loopback too where the system has IPv6.
TEST(PrometheusEndpoint, PortAloneListensOnBothFamilies) {
  PrometheusConfig cfg;
  cfg.address = LocalAddress::unspecified(0);
  Endpoint ep(cfg);
  const net::SocketAddr bound = ep.plugin->local_addr();
  const uint16_t port = port_of(*ep.plugin);
  TcpTestClient v4(loopback(port));
  v4.shutdown_write();
  EXPECT_FALSE(body_of(v4.read_all()).empty());
  if (std::holds_alternative<net::SocketAddrV6>(bound)) {
    net::SocketAddrV6 v6addr;
    v6addr.ip.octets[15] = 1;
    v6addr.port = port;
    TcpTestClient v6(v6addr);
    v6.shutdown_write();
    EXPECT_FALSE(body_of(v6.read_all()).empty());
  }
}

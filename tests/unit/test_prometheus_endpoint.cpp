// The metrics endpoint on loopback: answers, bad clients, updates, bind
// failures, rebinding and stop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "platform/abort.hpp"
#include "platform/tcp_listener.hpp"
#include "plugin/prometheus/endpoint.hpp"
#include "plugin/prometheus/failure_log.hpp"
#include "tcp_test_client.hpp"
#include "test_support.hpp"
#include "util/channel.hpp"
#include "util/log.hpp"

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

// Stopping while a client is connected and silent does not wait for its
// read bound: the client is answered at once; stopping with nobody
// connected returns at once too.
TEST(PrometheusEndpoint, StopWhileConnected) {
  ServerTimeouts t;
  t.read = 20s;
  Endpoint ep(config_on(0), t);
  const uint16_t port = ep.port();
  TcpTestClient idle(loopback(port));
  // The server takes connections in the order they came: once a later
  // client is answered, it holds the silent one.
  EXPECT_FALSE(body_of(ep.ask()).empty());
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

namespace {

// Feeds the store `n` resources with long names, about 55 kB of answer each.
void fill(Endpoint& ep, int n) {
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  std::thread runner([&, rx = std::move(rx)]() mutable { ep.plugin->run(std::move(rx)); });
  for (int i = 0; i < n; ++i) {
    velk::Resource r = velk::Resource::with_name(std::to_string(i) + std::string(1000, 'n'));
    r.devices.resize(4);
    tx.send(resource_only(velk::EventType::Exists, r));
  }
  tx.reset();
  runner.join();
}

// An answer (some 8 MB) far larger than what the socket buffers of both
// sides take at once.
void fill_large(Endpoint& ep) { fill(ep, 160); }

// Reads the whole answer by its length, without waiting for the end of the
// stream: what a client that keeps its connection open does.
std::string read_answer(TcpTestClient& c) {
  std::string got;
  for (;;) {
    std::string part = c.read_some(65536, 5s);
    if (part.empty()) return got;
    got += part;
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos || !got.starts_with(kHead)) continue;
    size_t length = std::stoul(got.substr(kHead.size(), end - kHead.size()));
    if (got.size() >= end + 4 + length) return got;
  }
}

bool logged(const zundar::log::Capture& cap, std::string_view part) {
  for (const auto& r : cap.records()) {
    if (r.message.find(part) != std::string::npos) return true;
  }
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The write bound covers the whole answer: a client that reads, but too
// slowly to take the answer within it, is dropped once it has passed, even
// though every single send makes progress.
TEST(PrometheusEndpoint, SlowReaderIsDroppedAfterTheWriteBound) {
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.write = 200ms;
  Endpoint ep(config_on(0), t);
  fill_large(ep);

  TcpTestClient slow(loopback(ep.port()), 4096);
  slow.send("GET / HTTP/1.1\r\n\r\n");
  // Keeps reading a little at a time until the server gives up; were the
  // bound per send, that would take the whole answer's length (minutes).
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  while (seconds_since(start) < 10 && !logged(cap, "could not handle connection")) {
    got += slow.read_some(4096, 1s).size();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logged(cap, "could not handle connection")) << got << " bytes read";
  slow.reset();
  // The server goes on with the next client.
  TcpTestClient next(loopback(ep.port()));
  next.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(next.read_some(kHead.size(), 5s).starts_with("HTTP/1.1 200 OK\r\n"));
}

// Stopping does not wait for a client the server is busy with, whichever
// wait it is in: the request that never comes, an answer the client does not
// take, or what the client goes on sending after the answer.
TEST(PrometheusEndpoint, StopCutsTheConnectionInHandShort) {
  enum Phase { kRequest, kAnswer, kDrain };
  for (Phase phase : {kRequest, kAnswer, kDrain}) {
    SCOPED_TRACE(phase);
    ServerTimeouts t;
    t.read = 20s;
    t.write = 20s;
    t.drain = 20s;
    t.drain_quiet = 20s;
    Endpoint ep(config_on(0), t);
    if (phase == kAnswer) fill_large(ep);
    TcpTestClient client(loopback(ep.port()), phase == kAnswer ? 4096 : 0);
    if (phase != kRequest) client.send("GET / HTTP/1.1\r\n\r\n");
    if (phase == kDrain) {
      EXPECT_FALSE(body_of(read_answer(client)).empty());
      client.send("more");
    } else {
      std::this_thread::sleep_for(100ms);  // let the server take it
    }
    const auto start = std::chrono::steady_clock::now();
    ep.plugin.reset();
    // Far below any of the bounds: the stop was noticed, not waited out.
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// The drain after the answer ends with the client: one that closes, and one
// that keeps its connection open and sends nothing more, do not hold back
// the next client for the drain's whole bound.
TEST(PrometheusEndpoint, DrainDoesNotHoldBackTheNextClient) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "client closes" : "client keeps the connection");
    ServerTimeouts t;
    t.drain = 20s;
    // Only the client's end may end the drain early in the first case.
    t.drain_quiet = closes ? 20s : 100ms;
    Endpoint ep(config_on(0), t);
    std::optional<TcpTestClient> first(std::in_place, loopback(ep.port()));
    first->send("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    const std::string answer = read_answer(*first);
    EXPECT_FALSE(body_of(answer).empty());
    if (closes) first.reset();
    TcpTestClient second(loopback(ep.port()));
    second.send("GET / HTTP/1.1\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_answer(second), answer);
    EXPECT_LT(seconds_since(start), 5.0);
  }
}

// A client that takes a large answer slowly and sends more (its next
// request) before it has read all of it still gets the whole answer: the
// drain goes on while the answer's tail is on its way.
TEST(PrometheusEndpoint, AnswerTailSurvivesTheClientSendingMore) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock does not tell what the peer has not acknowledged";
#endif
  Endpoint ep;
  fill(ep, 20);  // about 1 MB: written at once, but more than the client takes
  TcpTestClient client(loopback(ep.port()), 65536);
  client.send("GET / HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(400ms);  // well past the quiet time
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(body_of(client.read_all()).find(resources_line(20)), std::string::npos);
}

// Silent clients and a client that takes one byte a second hold only their
// own connections: a scrape of a large answer beside them finishes within
// its usual time, far below the bounds that the others are held to.
TEST(PrometheusEndpoint, IdleAndSlowClientsDoNotHoldUpAScrape) {
  enum Others { kIdle, kSlowReader };
  for (Others others : {kIdle, kSlowReader}) {
    SCOPED_TRACE(others == kIdle ? "16 idle connections" : "a reader of one byte a second");
    ServerTimeouts t;
    t.read = 30s;
    t.write = 30s;
    Endpoint ep(config_on(0), t);
    fill_large(ep);

    std::vector<std::unique_ptr<TcpTestClient>> clients;
    std::atomic<bool> done{false};
    std::thread reader;
    if (others == kIdle) {
      for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<TcpTestClient>(loopback(ep.port())));
      }
    } else {
      auto& slow = clients.emplace_back(std::make_unique<TcpTestClient>(loopback(ep.port()), 4096));
      slow->send("GET / HTTP/1.1\r\n\r\n");
      reader = std::thread([&done, &slow] {
        while (!done) {
          slow->read_some(1, 1s);
          std::this_thread::sleep_for(1s);
        }
      });
    }
    std::this_thread::sleep_for(200ms);  // let the server take them

    const auto start = std::chrono::steady_clock::now();
    TcpTestClient scrape(loopback(ep.port()));
    scrape.send("GET /metrics HTTP/1.1\r\n\r\n");
    const std::string answer = read_answer(scrape);
    const double took = seconds_since(start);
    EXPECT_NE(body_of(answer).find(resources_line(160)), std::string::npos);
    EXPECT_GT(answer.size(), 4u << 20);
    EXPECT_LT(took, 10.0);
    done = true;
    if (reader.joinable()) reader.join();
  }
}

// Past the cap on open connections, a new one closes the connection that
// has made no progress for the longest time (of silent ones, the oldest),
// counted as a failure; the others stay open and are answered as usual.
TEST(PrometheusEndpoint, PastTheCapTheConnectionWithoutProgressLongestIsClosed) {
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.read = 30s;
  t.max_connections = 4;
  t.stall = 1ms;  // every silent connection has stalled by the time the next comes
  Endpoint ep(config_on(0), t);
  std::vector<std::unique_ptr<TcpTestClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<TcpTestClient>(loopback(ep.port())));
    std::this_thread::sleep_for(50ms);  // a known order of age
  }
  const std::string answer = ep.ask();
  EXPECT_FALSE(body_of(answer).empty());
  for (size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    // The end of the sending side is a request like any other.
    idle[i]->shutdown_write();
    EXPECT_EQ(idle[i]->read_all(5s), i == 0 ? std::string() : answer);
  }
  EXPECT_TRUE(logged(cap,
                     "4 connections open, closing the one that has made no progress for "
                     "the longest time ("));
  EXPECT_TRUE(logged(cap, "could not handle connection: closed for a new connection after "));
}

// Scrapes while the store keeps changing: every answer is one whole text,
// never one that a later build wrote into while it was being sent.
TEST(PrometheusEndpoint, ScrapesWhileTheStoreChangesGetWholeTexts) {
  Endpoint ep;
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  std::thread runner([&, rx = std::move(rx)]() mutable { ep.plugin->run(std::move(rx)); });
  std::atomic<bool> done{false};
  std::thread feeder([&, tx = std::move(tx)]() mutable {
    for (int i = 0; !done && i < 20000; ++i) {
      velk::Resource r = velk::Resource::with_name("r" + std::to_string(i % 50));
      r.devices.resize(1 + i % 4);
      tx.send(resource_only(velk::EventType::Exists, r));
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    tx.reset();
  });
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 8; ++k) {
        TcpTestClient c(loopback(ep.port()), 4096);  // a slow-ish reader
        c.send("GET / HTTP/1.1\r\n\r\n");
        const std::string body = body_of(c.read_all(30s));
        // A text is consistent with itself: as many resources as it says.
        // One that a later build overwrote under the write would not be.
        const auto count = body.find("\nvelk_resource_resources ");
        if (count == std::string::npos || !body.ends_with("\n")) continue;
        const size_t n = std::stoul(body.substr(count + 25));
        size_t lines = 0;
        for (size_t at = 0; (at = body.find("\nvelk_resource_suspended{", at)) != std::string::npos;
             ++at) {
          ++lines;
        }
        if (lines == n) {
          ++whole;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  feeder.join();
  runner.join();
  EXPECT_EQ(whole.load(), 6 * 8);
}

// A client that ends its sending side after the request and then takes the
// answer slowly costs the server next to nothing while its answer waits for
// room: where the system keeps reporting the end of its stream, that report
// must not keep the server's loop awake. Read fast again, the answer comes
// whole.
TEST(PrometheusEndpoint, HalfClosedSlowReaderDoesNotKeepTheServerBusy) {
  ServerTimeouts t;
  t.write = 60s;
  Endpoint ep(config_on(0), t);
  fill_large(ep);
  TcpTestClient slow(loopback(ep.port()), 4096);
  slow.send("GET / HTTP/1.1\r\n\r\n");
  slow.shutdown_write();
  std::string got = slow.read_some(256, 5s);
  ASSERT_FALSE(got.empty());
  std::this_thread::sleep_for(300ms);  // the server's buffers are full by now

  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = zundar::testing::process_cpu_seconds();
  while (seconds_since(start) < 2) {
    got += slow.read_some(256, 1s);
    std::this_thread::sleep_for(100ms);
  }
  const double cpu = zundar::testing::process_cpu_seconds() - cpu_start;
  // A loop that spins takes a whole processor; one that waits, a few
  // hundredths of it.
  EXPECT_LT(cpu, 0.1 * seconds_since(start));

  got += slow.read_all(30s);
  EXPECT_NE(body_of(got).find(resources_line(160)), std::string::npos);
}

namespace {

std::vector<std::string> failure_warnings(const zundar::log::Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.level == zundar::log::Level::Warn && r.target == "zundar::plugin::prometheus" &&
        r.message.starts_with("tcp_handler: could not handle ")) {
      out.push_back(r.message);
    }
  }
  return out;
}

// The connections that a list of those warnings stands for: one for a
// single failure, the count for a summary.
size_t failures_in(const std::vector<std::string>& warnings) {
  size_t n = 0;
  for (const auto& w : warnings) {
    if (w.starts_with("tcp_handler: could not handle connection: ")) {
      ++n;
    } else {
      n += std::stoul(w.substr(std::string_view("tcp_handler: could not handle ").size()));
    }
  }
  return n;
}

// The rest of every answer, read by all clients at once: through their
// small receive buffers each one trickles, and read one after the other the
// last could still wait its turn when its write bound passes.
std::vector<std::string> read_rest_together(
    const std::vector<std::unique_ptr<TcpTestClient>>& clients, std::chrono::milliseconds limit) {
  std::vector<std::string> rest(clients.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < clients.size(); ++i) {
    readers.emplace_back([&, i] { rest[i] = clients[i]->read_all(limit); });
  }
  for (auto& r : readers) r.join();
  return rest;
}

}  // namespace

// Failed connections are logged once and then summed up once per interval,
// however many come; after a quiet interval the next one is logged as it
// comes again.
TEST(PrometheusFailureLog, FirstFailureAtOnceThenOneSummaryPerInterval) {
  using zundar::plugin::prometheus::FailureLog;
  zundar::log::Capture cap;
  FailureLog fl(10s);
  const FailureLog::TimePoint t0{};
  EXPECT_FALSE(fl.due());
  fl.failed("Connection reset by peer", t0 + 1s);
  EXPECT_EQ(failure_warnings(cap),
            std::vector<std::string>{"tcp_handler: could not handle connection: Connection reset "
                                     "by peer"});
  // A flood within the interval: counted only.
  for (int i = 0; i < 3000; ++i) {
    fl.failed(i < 2999 ? "Connection reset by peer" : "the last one", t0 + 1s + i * 3ms);
    fl.flush(t0 + 1s + i * 3ms);
  }
  EXPECT_EQ(failure_warnings(cap).size(), 1u);
  EXPECT_EQ(fl.due(), t0 + 11s);
  fl.flush(t0 + 11s - 1ns);
  EXPECT_EQ(failure_warnings(cap).size(), 1u);
  fl.flush(t0 + 11s);
  ASSERT_EQ(failure_warnings(cap).size(), 2u);
  EXPECT_EQ(failure_warnings(cap)[1],
            "tcp_handler: could not handle 3000 more connections in the last 10 s, the last: the "
            "last one");
  EXPECT_FALSE(fl.due());
  // One more within the next interval: its summary waits for that interval's
  // end, even if nobody flushes before the next failure.
  fl.failed("late", t0 + 15s);
  fl.failed("later", t0 + 22s);
  ASSERT_EQ(failure_warnings(cap).size(), 3u);
  EXPECT_EQ(failure_warnings(cap)[2],
            "tcp_handler: could not handle 2 more connections in the last 11 s, the last: later");
  // A quiet interval: the next failure is written as it comes.
  fl.failed("after a while", t0 + 40s);
  EXPECT_EQ(failure_warnings(cap).back(),
            "tcp_handler: could not handle connection: after a while");
  // What is counted when the endpoint stops is written then.
  fl.failed("one", t0 + 41s);
  fl.finish(t0 + 42s);
  EXPECT_EQ(failure_warnings(cap).back(),
            "tcp_handler: could not handle 1 more connection in the last 2 s, the last: one");
  EXPECT_EQ(failure_warnings(cap).size(), 5u);
}

// Clients that connect and reset before they send anything, in a loop: the
// log grows by a few lines, not by one a connection, and those lines still
// account for every connection that failed.
TEST(PrometheusEndpoint, ConnectAndResetFloodWritesAFewLines) {
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.failure_log_interval = 500ms;
  Endpoint ep(config_on(0), t);
  const auto start = std::chrono::steady_clock::now();
  size_t resets = 0;
  while (seconds_since(start) < 2.0) {
    TcpTestClient c(loopback(ep.port()));
    c.reset();
    ++resets;
  }
  // The server serves on, and the last summary is written within an
  // interval of the last failure.
  EXPECT_FALSE(body_of(ep.ask()).empty());
  std::this_thread::sleep_for(700ms);
  const auto warnings = failure_warnings(cap);
  EXPECT_GT(resets, 100u);
  // One at the start and one per interval.
  EXPECT_LE(warnings.size(), 2 + static_cast<size_t>(seconds_since(start) / 0.5));
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_LE(failures_in(warnings), resets);
#ifndef _WIN32
  // Every reset reaches the server as a failed read of the request.
  EXPECT_EQ(failures_in(warnings), resets);
#endif
}

// Clients that ask and never read hold their answers' texts. While the
// latest text is still being written to another client, a new request
// within the share window gets that same text, though the store changed;
// once nobody holds it, the next request gets a new one.
TEST(PrometheusEndpoint, RequestsWhileAnAnswerIsHeldShareItsText) {
  // Bounds far beyond what the test takes, even on a loaded machine under
  // a sanitizer: only the sharing is under test here.
  ServerTimeouts t;
  t.write = 120s;
  t.share_window = 120s;
  Endpoint ep(config_on(0), t);
  fill(ep, 100);
  std::vector<std::unique_ptr<TcpTestClient>> idle;
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    fill(ep, 101 + i);  // the store changes before every request
    idle.push_back(std::make_unique<TcpTestClient>(loopback(ep.port()), 4096));
    idle.back()->send("GET / HTTP/1.1\r\n\r\n");
    // Its first byte: the answer, and with it its text, has begun.
    got.push_back(idle.back()->read_some(1, 30s));
  }
  const auto rest = read_rest_together(idle, 120s);
  for (size_t i = 0; i < idle.size(); ++i) {
    got[i] += rest[i];
    EXPECT_NE(body_of(got[i]).find(resources_line(101)), std::string::npos);
  }
  EXPECT_NE(body_of(ep.ask()).find(resources_line(103)), std::string::npos);
}

// Past the number of texts that answers may hold, a new text drops the
// answers that hold the oldest one: those clients get a cut answer, the
// others their whole texts, and the failure is logged.
TEST(PrometheusEndpoint, PastTheTextsHeldTheOldestAnswersAreDropped) {
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.write = 120s;  // far beyond what the test takes, even on a loaded machine
  t.share_window = 0ms;
  t.max_texts = 2;
  Endpoint ep(config_on(0), t);
  std::vector<std::unique_ptr<TcpTestClient>> idle;
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    fill(ep, 100 + i);
    idle.push_back(std::make_unique<TcpTestClient>(loopback(ep.port()), 4096));
    idle.back()->send("GET / HTTP/1.1\r\n\r\n");
    got.push_back(idle.back()->read_some(1, 30s));  // the answer has begun
  }
  const auto rest = read_rest_together(idle, 120s);
  const std::string first = got[0] + rest[0];
  EXPECT_TRUE(first.starts_with(kHead));
  const auto end = first.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(first.size() - end - 4, std::stoul(first.substr(kHead.size(), end - kHead.size())));
  EXPECT_NE(body_of(got[1] + rest[1]).find(resources_line(101)), std::string::npos);
  EXPECT_NE(body_of(got[2] + rest[2]).find(resources_line(102)), std::string::npos);
  EXPECT_TRUE(logged(cap, "could not handle connection: the answer was given up"));
}

// A stop in the middle of a churning store and of clients that come and go
// (some reset, some ask and never read, some read): it is noticed at once,
// what was counted of the failures is written then, and the endpoint leaves
// no socket behind.
TEST(PrometheusEndpoint, StopAmidChurnAndClientsIsPromptAndSummarises) {
#ifndef _WIN32
  // Sockets only: the process-wide abort event (made at its first use: the
  // version query the endpoint runs ends at the abort) and the one reader of
  // pipes a finished child's leftovers still hold (made when a query's pipe
  // is still held at the child's end) are kept for the process's life, and
  // are no socket the endpoint leaves behind.
  const auto open_fds = [] {
    size_t sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++sockets;
    }
    return sockets;
  };
  const auto fds_before = open_fds();
#endif
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.write = 60s;
  t.failure_log_interval = 600s;  // only the stop writes the summary
  auto ep = std::make_unique<Endpoint>(config_on(0), t);
  fill(*ep, 60);
  const uint16_t port = ep->port();
  auto [tx, rx] = zundar::make_channel<SharedUpdate>();
  std::thread runner([&, rx = std::move(rx)]() mutable { ep->plugin->run(std::move(rx)); });
  std::atomic<bool> stop{false};
  std::thread churn([&, tx = std::move(tx)]() mutable {
    for (int i = 0; !stop; ++i) {
      velk::Resource r = velk::Resource::with_name(std::to_string(i % 60) + std::string(1000, 'n'));
      r.devices.resize(4);
      tx.send(resource_only(velk::EventType::Exists, r));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::unique_ptr<TcpTestClient>> holders;
  std::atomic<size_t> resets{0};
  std::atomic<bool> gone{false};
  std::thread resetter([&] {
    // Until the stop: once the listener is gone, connecting fails.
    try {
      while (!gone) {
        TcpTestClient c(loopback(port));
        c.reset();
        ++resets;
      }
    } catch (const std::exception&) {
    }
  });
  for (int i = 0; i < 20; ++i) {
    holders.push_back(std::make_unique<TcpTestClient>(loopback(port), 4096));
    holders.back()->send("GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);
  // The store's updates end before the plugin goes, as in the daemon; the
  // clients go on through the stop.
  stop = true;
  churn.join();
  runner.join();
  const auto start = std::chrono::steady_clock::now();
  ep->plugin.reset();
  EXPECT_LT(seconds_since(start), 5.0);
  gone = true;
  resetter.join();
  ep.reset();
  const auto warnings = failure_warnings(cap);
  ASSERT_GE(warnings.size(), 2u) << resets << " resets";
  EXPECT_TRUE(warnings.back().starts_with("tcp_handler: could not handle ")) << warnings.back();
  EXPECT_LE(warnings.size(), 2u);
  EXPECT_LE(failures_in(warnings), resets.load() + holders.size());
  holders.clear();
#ifndef _WIN32
  EXPECT_EQ(open_fds(), fds_before);
#endif
}

// Whether the system keeps a connection's count of bytes its peer has not
// acknowledged (Wine does not).
bool system_counts_unacknowledged() {
  auto listener =
      zundar::platform::TcpListener::bind(net::SocketAddrV4{{{127, 0, 0, 1}}, 0}, false);
  TcpTestClient client(loopback(std::get<net::SocketAddrV4>(listener.local_addr()).port));
  zundar::platform::PollItem item{listener.handle(), zundar::platform::PollItem::kRead, 0};
  listener.poll({&item, 1}, std::chrono::steady_clock::now() + 10s);
  const auto conn = listener.try_accept();
  return conn && conn.unacknowledged().has_value();
}

// A client reading its answer at a steady pace, early in it, as a burst of
// clients that ask and never read fills the endpoint many times over: it is
// never the one closed, and reads its answer whole. The others are closed
// instead, the oldest first; each closing is counted in the failure log.
TEST(PrometheusEndpoint, ABurstOfNonReadersNeverCutsAClientThatReads) {
  struct Case {
    size_t max_connections;
    size_t burst;
    // Whether a non-reader of the burst is left to close for a newcomer.
    bool others_to_close;
  };
  for (const Case c : {Case{8, 24, true}, Case{1, 3, false}}) {
    SCOPED_TRACE(fmt::format("{} connections at most, {} non-readers", c.max_connections, c.burst));
    zundar::log::Capture cap;
    ServerTimeouts t;
    t.write = 60s;                  // far beyond what the test takes, even on a loaded machine
    t.failure_log_interval = 600s;  // only the stop writes the summary
    t.max_connections = c.max_connections;
    // Only a pause of the stall time could close the reader, and a loaded
    // machine's pause is no fault of it: the burst's connections must go as
    // not shown to read, or as newcomers. (A reader closed for its stall has
    // tests of its own.)
    t.stall = 600s;
    auto ep = std::make_unique<Endpoint>(config_on(0), t);
    fill(*ep, 240);  // some 13 MB, far more than the buffers of both sides hold
    std::atomic<size_t> received{0};
    std::string got;
    std::thread reader([&, port = ep->port()] {
      TcpTestClient client(loopback(port), 65536);
      client.send("GET / HTTP/1.1\r\n\r\n");
      for (;;) {
        const std::string part = client.read_some(65536, 10s);
        if (part.empty()) return;
        got += part;
        received = got.size();
        std::this_thread::sleep_for(1ms);  // its pace: some tens of MB/s at most
      }
    });
#ifdef _WIN32
    // Where the system keeps no count of the bytes its client has not
    // acknowledged (Wine), a client shows that it reads only once the system
    // takes more of its answer than the first write handed it (3-4 MB): the
    // burst comes once the reader has taken 6 MB, which only a later write
    // can have given it. At 2 MB a loaded machine's endpoint may not have
    // looked again yet, and the reader then looks like the burst.
    constexpr size_t kBeforeBurst = 6u << 20;
#else
    // Once it has taken 1 MB: the system's count has fallen, while most of
    // the answer is still to be handed over.
    constexpr size_t kBeforeBurst = 1u << 20;
#endif
    while (received < kBeforeBurst) std::this_thread::yield();
    std::vector<std::unique_ptr<TcpTestClient>> others;
    for (size_t i = 0; i < c.burst; ++i) {
      others.push_back(std::make_unique<TcpTestClient>(loopback(ep->port()), 4096));
      others.back()->send("GET / HTTP/1.1\r\n\r\n");
    }
    reader.join();
    EXPECT_NE(body_of(got).find(resources_line(240)), std::string::npos);
    ep->plugin.reset();
    // One slot more when the reader's connection was done with before the
    // burst had ended.
    const size_t closed = failures_in(failure_warnings(cap));
    EXPECT_LE(closed, c.burst - (c.max_connections - 1));
    EXPECT_GE(closed, c.burst - c.max_connections);
    EXPECT_EQ(logged(cap, "closing the new connection"), !c.others_to_close);
  }
}

// A client that connected before a flood but sent its request only after
// it, and has not read yet when the endpoint is full, has made progress more
// lately than the flood's connections: they are closed, not its answer.
// (Where the system keeps no count of unacknowledged bytes, a reader whose
// answer began in the round that finds the endpoint full looks just like
// this.)
TEST(PrometheusEndpoint, AReaderWhoseAnswerBeganAfterTheFloodIsNotClosedForIt) {
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.write = 60s;
  t.read = 60s;    // the reader's request is waited for
  t.stall = 600s;  // only the order of progress decides
  t.failure_log_interval = 600s;
  t.max_connections = 8;
  auto ep = std::make_unique<Endpoint>(config_on(0), t);
  fill(*ep, 240);  // some 13 MB, far more than the buffers of both sides hold
  TcpTestClient reader(loopback(ep->port()), 65536);  // taken first, in the queue's order
  std::vector<std::unique_ptr<TcpTestClient>> flood;
  // Each waits until its answer has begun.
  auto flood_with = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      flood.push_back(std::make_unique<TcpTestClient>(loopback(ep->port()), 4096));
      flood.back()->send("GET / HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(flood.back()->has_data(30s));
    }
  };
  flood_with(7);
  reader.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reader.has_data(30s));
  flood_with(3);
  const std::string got = reader.read_all(60s);
  EXPECT_NE(body_of(got).find(resources_line(240)), std::string::npos);
  ep->plugin.reset();
  EXPECT_EQ(failures_in(failure_warnings(cap)), 3u);
  EXPECT_TRUE(logged(cap, "closing of those not shown to read, the one longest without progress"));
}

// Connections reset by their clients before they were taken, queued ahead
// of a good one: the accept skips them and takes the good one; the queue
// does not look empty while it waits.
TEST(TcpListener, ConnectionsResetBeforeTheAcceptHideNoneBehindThem) {
  auto listener =
      zundar::platform::TcpListener::bind(net::SocketAddrV4{{{127, 0, 0, 1}}, 0}, false);
  const uint16_t port = std::get<net::SocketAddrV4>(listener.local_addr()).port;
  for (int i = 0; i < 5; ++i) TcpTestClient(loopback(port)).reset();
  TcpTestClient good(loopback(port));
  ASSERT_TRUE(good.send("x"));

  zundar::platform::PollItem item{listener.handle(), zundar::platform::PollItem::kRead, 0};
  listener.poll({&item, 1}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(item.ready & zundar::platform::PollItem::kRead);
  // Whatever the system hands over of the reset ones, the good one comes
  // before the accept finds the queue empty.
  bool found = false;
  for (int n = 0; n < 10 && !found; ++n) {
    auto conn = listener.try_accept();
    ASSERT_TRUE(conn) << "the queue looked empty after " << n << " connections";
    char c = 0;
    try {
      found = conn.read(&c, 1, std::chrono::steady_clock::now() + 5s) == 1 && c == 'x';
    } catch (const Error&) {
      // One of the reset ones.
    }
  }
  EXPECT_TRUE(found);
}

// A client that has shown that it reads its answer, then reads on at a
// steady, modest pace while non-readers come one after another and the
// endpoint is full: where the system keeps no count of what the client has
// acknowledged, the system takes more of its answer only once it has read a
// good part of what the buffers hold, so the reader goes longer than the
// stall time without progress again and again. The non-readers are closed,
// never it.
//
// Where the system keeps that count, the reader's progress shows at every
// look, and only a pause of the stall time (which a loaded machine can
// cause) would close it: there the stall time is made long, and the
// non-readers must go as not shown to read.
TEST(PrometheusEndpoint, ASlowReaderIsNotClosedWhileNonReadersAreLeftToClose) {
  zundar::log::Capture cap;
  ServerTimeouts t;
  t.write = 60s;                  // far beyond what the test takes, even on a loaded machine
  t.failure_log_interval = 600s;  // only the stop writes the summary
  t.max_connections = 4;
  if (system_counts_unacknowledged()) t.stall = 600s;
  auto ep = std::make_unique<Endpoint>(config_on(0), t);
  fill(*ep, 240);  // some 13 MB, far more than the buffers of both sides hold
  // Past what the first write hands to the system: the system has taken
  // more since, which shows that the client reads.
  constexpr size_t kShownReading = 6u << 20;
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&, port = ep->port()] {
    TcpTestClient client(loopback(port));
    client.send("GET / HTTP/1.1\r\n\r\n");
    for (;;) {
      const std::string part = client.read_some(65536, 10s);
      if (part.empty()) break;
      got += part;
      received = got.size();
      // Then some 2.5 MB a second.
      if (got.size() >= kShownReading) std::this_thread::sleep_for(25ms);
    }
    done = true;
  });
  while (received < kShownReading && !done) std::this_thread::yield();
  // A non-reader every 60 ms: the oldest of them is younger than the stall
  // time, the reader between two takes often older than that.
  std::vector<std::unique_ptr<TcpTestClient>> others;
  for (int i = 0; i < 1000 && !done; ++i) {
    others.push_back(std::make_unique<TcpTestClient>(loopback(ep->port()), 4096));
    others.back()->send("GET / HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(60ms);
  }
  reader.join();
  EXPECT_NE(body_of(got).find(resources_line(240)), std::string::npos);
  ep->plugin.reset();
  EXPECT_GT(failures_in(failure_warnings(cap)), 0u);
}

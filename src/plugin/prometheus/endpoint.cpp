#include "plugin/prometheus/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "plugin/prometheus/failure_log.hpp"
#include "util/log.hpp"

namespace zundar::plugin::prometheus {

namespace {

constexpr size_t kReadSize = 4096;

// How long an answer waits before it is tried again after a poll called its
// socket writable and the socket then took nothing. WSAPoll reports the
// client's end of stream as a hang-up on every call, whether or not there is
// room to write: polled again at once, a client that ended its sending side
// and reads slowly would keep the loop spinning until its write bound.
constexpr std::chrono::milliseconds kStalledWriteRetry{50};

// What a client acknowledges in all and thereby shows that it reads:
// more than a receive buffer it never read from takes in.
constexpr size_t kReadingShownBy = 256 * 1024;

Error poisoned_error() { return Error("Tried accessing a poisoned lock"); }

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
      // The store shares the update's copy of the resource rather than
      // copying it again: one deep copy less per update keeps the plugin
      // quicker through the start-up dump.
      metrics_->metrics.update(std::shared_ptr<const velk::Resource>(*update, &only->resource));
    }
  }
  log::trace(kPrometheusTarget, "run: exit");
}

namespace {

using Clock = platform::TcpConnection::Clock;

// A share of the exposition text, given back under the store's lock: the
// store builds its next text into the same buffer once nobody holds it.
class HeldText {
 public:
  HeldText() = default;
  HeldText(std::shared_ptr<const std::string> text, SharedMetrics& metrics)
      : text_(std::move(text)), metrics_(&metrics) {}
  HeldText(HeldText&& o) noexcept = default;
  HeldText& operator=(HeldText&& o) noexcept {
    if (this != &o) {
      reset();
      text_ = std::move(o.text_);
      metrics_ = o.metrics_;
    }
    return *this;
  }
  ~HeldText() { reset(); }

  void reset() {
    if (!text_) return;
    std::lock_guard lock(metrics_->mu);
    text_.reset();
  }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  const std::string* get() const { return text_.get(); }

 private:
  std::shared_ptr<const std::string> text_;
  SharedMetrics* metrics_ = nullptr;
};

// One connection of the server loop and where it stands.
struct Connection {
  enum class Phase {
    Request,  // waiting for the request (never looked at), until `deadline`
    Answer,   // writing the answer, until `deadline`
    Drain,    // reading what the client still sends, see `drain_end`
    Dropped,  // its answer was given up to bound the texts held; closed next
  };

  platform::TcpConnection sock;
  Phase phase = Phase::Request;
  Clock::time_point accepted;
  Clock::time_point answer_started;
  Clock::time_point deadline;
  // Drain: the end of the whole drain, and of the present quiet spell.
  Clock::time_point drain_end;
  Clock::time_point quiet_end;
  HeldText body;
  std::string head;
  size_t sent = 0;
  // Answer: not polled before this time (see kStalledWriteRetry).
  Clock::time_point retry_at{};
  // When the client last made progress: connected, sent bytes of its
  // request, had bytes of its answer taken by the system, or took in bytes
  // the system held (its count of bytes not acknowledged fell, once it has
  // shown that it reads; looked at every round).
  Clock::time_point progress;
  // That count when last looked at.
  std::optional<size_t> unacknowledged;
  // How many looks found that count fallen, and by how much in all. A
  // client that never reads still acknowledges once what its buffer took,
  // often only after the first look: that is no progress. One that reads
  // does so again and again, or, looked at seldom (its answer waits for
  // room), by far more.
  int falls = 0;
  size_t acknowledged = 0;
  // Whether its client has shown that it takes its answer in: that count
  // fell at two looks or by `kReadingShownBy` in all, or, where the system
  // keeps none, the system took more of the answer after the round that
  // began it.
  bool shown_reading = false;

  bool writing() const { return phase == Phase::Answer; }
  Clock::time_point wake_at() const {
    return phase == Phase::Drain ? std::min(drain_end, quiet_end) : deadline;
  }
};

class Server {
 public:
  Server(platform::TcpListener listener, std::shared_ptr<SharedMetrics> metrics,
         ServerTimeouts timeouts)
      : listener_(std::move(listener)),
        metrics_(std::move(metrics)),
        t_(timeouts),
        failures_(timeouts.failure_log_interval) {}

  Error run() {
    std::vector<platform::PollItem> items;
    // Each connection's place in `items`, or kNotPolled.
    std::vector<size_t> slots;
    for (;;) {
      if (listener_.stopped()) return stop();
      const auto now = Clock::now();
      const bool accepting = now >= accept_paused_until_;
      items.clear();
      auto wake = now + std::chrono::hours(24);
      if (accepting) {
        items.push_back({listener_.handle(), platform::PollItem::kRead, 0});
      } else {
        wake = accept_paused_until_;
      }
      if (const auto due = failures_.due()) wake = std::min(wake, *due);
      // The connections that kept it waiting can be weighed in any later
      // round.
      if (waiting_) wake = std::min(wake, now + std::chrono::milliseconds(1));
      slots.clear();
      for (const auto& c : conns_) {
        wake = std::min(wake, c.wake_at());
        if (stalled(c, now)) {
          slots.push_back(kNotPolled);
          wake = std::min(wake, c.retry_at);
          continue;
        }
        const unsigned wanted = c.phase == Connection::Phase::Answer ? platform::PollItem::kWrite
                                                                     : platform::PollItem::kRead;
        slots.push_back(items.size());
        items.push_back({c.sock.handle(), wanted, 0});
      }
      try {
        listener_.poll(items, wake);
      } catch (const Error& e) {
        // Out of memory, ...: the endpoint waits a moment and goes on; only
        // the stop ends it.
        log::debug(kPrometheusTarget, "tcp_handler: poll failed, trying again: {}", e.joined());
        std::this_thread::sleep_for(t_.accept_retry);
        continue;
      }
      if (listener_.stopped()) return stop();

      // The connections first, by their place in `items`; then new ones. A
      // stalled answer is tried again once its pause is over. Those done
      // with are closed after the round: a step may look at the others.
      const auto after = Clock::now();
      done_.assign(conns_.size(), false);
      for (size_t i = 0; i < conns_.size(); ++i) {
        look_at_progress(conns_[i], after);
        unsigned ready = 0;
        if (slots[i] != kNotPolled) {
          ready = items[slots[i]].ready;
        } else if (!stalled(conns_[i], after)) {
          ready = platform::PollItem::kWrite;
        }
        done_[i] = !step(conns_[i], ready, after);
      }
      size_t kept = 0;
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (done_[i]) continue;
        if (kept != i) conns_[kept] = std::move(conns_[i]);
        ++kept;
      }
      conns_.resize(kept);
      if (accepting && (items[0].ready || waiting_)) accept_waiting(after);
      failures_.flush(Clock::now());
    }
  }

 private:
  static constexpr size_t kNotPolled = static_cast<size_t>(-1);

  static bool stalled(const Connection& c, Clock::time_point now) {
    return c.phase == Connection::Phase::Answer && now < c.retry_at;
  }

  // Takes every connection waiting on the listener (a bounded number per
  // round, so the connections already open are not starved). A connection
  // taken while there is no room to make yet waits for the next round, and
  // the accept with it.
  void accept_waiting(Clock::time_point now) {
    closings_ = 0;
    if (waiting_ && !place(std::exchange(waiting_, {}), now)) return;
    for (int n = 0; n < 128 && closings_ < closings_per_round(); ++n) {
      platform::TcpConnection sock;
      try {
        sock = listener_.try_accept();
      } catch (const Error& e) {
        if (listener_.stopped()) return;
        // Out of descriptors, ...: none of these ends the endpoint; only the
        // stop does.
        log::debug(kPrometheusTarget, "tcp_handler: accept failed, trying again: {}", e.joined());
        accept_paused_until_ = now + t_.accept_retry;
        return;
      }
      if (!sock) return;
      if (!place(std::move(sock), now)) return;
    }
  }

  // How many connections a round closes at most to make room (for the new
  // one or by closing it). A full endpoint then takes a flood in small
  // groups, polling between them: a reader taken just before a group shows
  // that it reads before the groups after it have made it the oldest of
  // those that have not.
  size_t closings_per_round() const {
    return std::max<size_t>(std::max<size_t>(t_.max_connections, 1) / 8, 1);
  }

  // Adds a new connection, making room for it where the endpoint is full.
  // False when it has to wait for the next round (kept in `waiting_`).
  bool place(platform::TcpConnection sock, Clock::time_point now) {
    if (conns_.size() >= std::max<size_t>(t_.max_connections, 1)) {
      switch (make_room(now)) {
        case Room::Made:
          ++closings_;
          break;
        case Room::NotYet:
          waiting_ = std::move(sock);
          return false;
        case Room::None:
          ++closings_;
          return true;  // closed
      }
    }
    start(std::move(sock), now);
    return true;
  }

  void start(platform::TcpConnection sock, Clock::time_point now) {
    Connection c;
    c.sock = std::move(sock);
    c.accepted = now;
    c.progress = now;
    c.deadline = now + t_.read;
    // The request has often come with the connection: no need to wait for
    // the next poll to find it.
    if (step(c, platform::PollItem::kRead, now)) conns_.push_back(std::move(c));
  }

  enum class Room { Made, NotYet, None };

  // Whether a connection began in this round: taken, or its answer begun.
  // Its client has had no chance yet to show what it does with the answer.
  static bool fresh(const Connection& c, Clock::time_point now) {
    return c.accepted == now || c.answer_started == now;
  }

  // Makes room for a new connection once each has been looked at anew: an
  // answer given up already goes first; then the connection that has made
  // no progress for the longest time, if that is the stall time or more;
  // else, of those whose client has not shown yet that it takes its answer
  // in, the one without progress for the longest time. A client that reads
  // shows it by the round after its answer began, while one that never
  // reads makes no progress after its first write: a flood's connections go
  // before a reader, even where the system keeps no count to show reading
  // by. There, though, a reader makes progress only when the system takes
  // more of its answer, which a slow one lets it do seldom: its time without
  // progress tells nothing while a client not shown to read is left to
  // close, and it goes for its stall only after those. Connections that
  // began in this round are left that round: where only they could go, the
  // new connection waits for the next round (NotYet). Where every connection
  // is a client taking its answer in, the new connection is closed instead
  // (None). Either closing counts as a failure.
  Room make_room(Clock::time_point now) {
    for (auto& c : conns_) look_at_progress(c, now);
    using Phase = Connection::Phase;
    // A reader whose progress only the bytes taken show.
    const auto uncounted_reader = [](const Connection& c) {
      return c.shown_reading && !c.unacknowledged;
    };
    // Of those that made their last progress at the same look, the one
    // whose answer began first: it has had the longest to show that it
    // reads.
    const auto longest_without_progress = [&](auto&& eligible) {
      auto found = conns_.end();
      for (auto c = conns_.begin(); c != conns_.end(); ++c) {
        if (eligible(*c) &&
            (found == conns_.end() || std::tie(c->progress, c->answer_started) <
                                          std::tie(found->progress, found->answer_started))) {
          found = c;
        }
      }
      return found;
    };
    const auto stalled_for_long = [&](auto c) {
      return c != conns_.end() && now - c->progress >= t_.stall;
    };
    auto victim =
        std::ranges::find_if(conns_, [](const auto& c) { return c.phase == Phase::Dropped; });
    bool unproven = false;
    if (victim == conns_.end()) {
      victim = longest_without_progress([&](const auto& c) { return !uncounted_reader(c); });
      if (!stalled_for_long(victim)) {
        victim = longest_without_progress(
            [&](const auto& c) { return !c.shown_reading && !fresh(c, now); });
        unproven = victim != conns_.end();
        if (!unproven) {
          if (std::ranges::any_of(conns_, [&](const auto& c) { return !c.shown_reading; })) {
            return Room::NotYet;
          }
          victim = longest_without_progress(uncounted_reader);
          if (!stalled_for_long(victim)) victim = conns_.end();
        }
      }
    }
    if (victim == conns_.end()) {
      log::debug(kPrometheusTarget,
                 "tcp_handler: {} connections open, every client taking its answer in: closing "
                 "the new connection",
                 conns_.size());
      failures_.failed("closed at once: every connection open was taking its answer in", now);
      return Room::None;
    }
    const auto idle_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - victim->progress).count();
    log::debug(kPrometheusTarget,
               "tcp_handler: {} connections open, closing {} ({} ms, {} bytes of its answer sent)",
               conns_.size(),
               unproven ? "of those not shown to read, the one longest without progress"
                        : "the one that has made no progress for the longest time",
               idle_ms, victim->sent);
    failures_.failed(
        fmt::format("closed for a new connection after {} ms without progress", idle_ms), now);
    conns_.erase(victim);
    return Room::Made;
  }

  // Whether the client took in bytes the system held for it since the last
  // look: then it made progress now, and showed that it reads.
  void look_at_progress(Connection& c, Clock::time_point now) {
    if (c.phase != Connection::Phase::Answer && c.phase != Connection::Phase::Drain) return;
    const auto count = c.sock.unacknowledged();
    if (!count) return;
    if (c.unacknowledged && *count < *c.unacknowledged) {
      c.acknowledged += *c.unacknowledged - *count;
      if (++c.falls >= 2 || c.acknowledged >= kReadingShownBy) {
        c.progress = now;
        c.shown_reading = true;
      }
    }
    c.unacknowledged = count;
  }

  // Moves a connection on with what the poll found; false once it is done
  // with (closed by the caller).
  bool step(Connection& c, unsigned ready, Clock::time_point now) {
    try {
      return advance(c, ready, now);
    } catch (const std::exception& e) {
      log::debug(kPrometheusTarget,
                 "tcp_handler: connection failed after {} bytes of its answer: {}", c.sent,
                 e.what());
      failures_.failed(e.what(), now);
      // Its text is given back now, not once the round is over.
      c.body.reset();
      c.phase = Connection::Phase::Dropped;
      return false;
    }
  }

  bool advance(Connection& c, unsigned ready, Clock::time_point now) {
    using Phase = Connection::Phase;
    if (c.phase == Phase::Dropped) {
      throw Error("the answer was given up: newer texts for other clients were due");
    }
    if (c.phase == Phase::Request) {
      // Whatever came (the end of the stream included) is the request; a
      // client that keeps silent is answered once its read bound has passed.
      std::optional<size_t> got;
      if (ready & platform::PollItem::kRead) got = c.sock.try_read(buf_.data(), buf_.size());
      if (!got) {
        if (now < c.deadline) return true;
      } else {
        c.progress = now;
      }
      start_answer(c, now);
      ready |= platform::PollItem::kWrite;
    }
    if (c.phase == Phase::Answer) {
      if (ready & platform::PollItem::kWrite) {
        // The room the client made since the last look is its progress.
        look_at_progress(c, now);
        const size_t before = c.sent;
        const bool all_sent = write_some(c);
        if (c.sent != before) {
          c.progress = now;
          c.unacknowledged = c.sock.unacknowledged();
          if (!c.unacknowledged && now != c.answer_started) c.shown_reading = true;
        }
        if (!all_sent) {
          if (now >= c.deadline) throw Error("the answer was not taken within the write bound");
          if (c.sent == before) c.retry_at = now + kStalledWriteRetry;
          return true;
        }
        try {
          c.sock.shutdown_write();
        } catch (const Error&) {
          return false;  // the client is gone already
        }
        c.body.reset();
        c.head = std::string();
        c.phase = Phase::Drain;
        c.drain_end = now + t_.drain;
        c.quiet_end = now + t_.drain_quiet;
        ready = 0;
      } else if (now >= c.deadline) {
        throw Error("the answer was not taken within the write bound");
      } else {
        return true;
      }
    }
    return drain(c, ready, now);
  }

  void start_answer(Connection& c, Clock::time_point now) {
    c.body = text_for_answer(now);
    c.head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain;version=0.0.4\r\nContent-Length: {}\r\n\r\n",
        c.body->size());
    c.sent = 0;
    c.phase = Connection::Phase::Answer;
    c.answer_started = now;
    c.deadline = now + t_.write;
  }

  // The exposition text for a new answer, under the store's lock. A
  // computation that ends by anything other than an `Error` leaves the lock
  // broken for good.
  HeldText text_for_answer(Clock::time_point now) {
    for (bool room_made = false;; room_made = true) {
      std::unique_lock lock(metrics_->mu);
      if (metrics_->poisoned) throw poisoned_error();
      Metrics& m = metrics_->metrics;
      const bool builds = m.dirty() || !m.latest();
      if (builds) {
        // A burst of requests shares the text that is being written already
        // rather than each holding a copy of its own.
        auto latest = m.latest();
        if (latest && now - built_at_ < t_.share_window && held(latest.get())) {
          return HeldText(std::move(latest), *metrics_);
        }
        if (!room_made && texts_held() >= std::max<size_t>(t_.max_texts, 1)) {
          // Dropping answers takes the lock (their texts go back under it).
          lock.unlock();
          while (texts_held() >= std::max<size_t>(t_.max_texts, 1)) drop_oldest_writers(now);
          continue;
        }
      }
      try {
        HeldText text(m.get(), *metrics_);
        if (builds) built_at_ = now;
        return text;
      } catch (const Error&) {
        throw;
      } catch (...) {
        metrics_->poisoned = true;
        throw;
      }
    }
  }

  // Whether an answer being written holds `text`.
  bool held(const std::string* text) const {
    return std::ranges::any_of(
        conns_, [&](const Connection& c) { return c.writing() && c.body.get() == text; });
  }

  // How many distinct texts the answers being written hold.
  size_t texts_held() const {
    std::vector<const std::string*> texts;
    for (const auto& c : conns_) {
      if (c.writing() && std::ranges::find(texts, c.body.get()) == texts.end()) {
        texts.push_back(c.body.get());
      }
    }
    return texts.size();
  }

  // Gives up the answers that hold the oldest text (the one handed to the
  // answer that began first): their texts go at once, their connections
  // are closed at their next step.
  void drop_oldest_writers(Clock::time_point now) {
    const Connection* first = nullptr;
    for (const auto& c : conns_) {
      if (c.writing() && (!first || c.answer_started < first->answer_started)) first = &c;
    }
    if (!first) return;
    const std::string* oldest = first->body.get();
    for (auto& c : conns_) {
      if (!c.writing() || c.body.get() != oldest) continue;
      c.body.reset();
      c.head = std::string();
      c.phase = Connection::Phase::Dropped;
      c.deadline = now;
    }
  }

  // Writes what the socket takes now; true once the whole answer is sent.
  bool write_some(Connection& c) {
    const size_t total = c.head.size() + c.body->size();
    while (c.sent < total) {
      std::string_view head = c.head, body = *c.body;
      std::array<std::string_view, 2> parts;
      if (c.sent < head.size()) {
        parts = {head.substr(c.sent), body};
      } else {
        parts = {body.substr(c.sent - head.size()), {}};
      }
      const size_t n = c.sock.try_write(parts);
      if (n == 0) return false;
      c.sent += n;
    }
    return true;
  }

  // Reads and drops what the client still sends, until it ends its side, an
  // error, or the drain's limit; also once it has taken the whole answer and
  // then sent nothing for the quiet time (a client keeping its connection
  // open). While the answer's tail is still on its way, a quiet client is
  // waited for: a request it sends once it has read the answer must be read,
  // else closing would reset the connection under that tail.
  bool drain(Connection& c, unsigned ready, Clock::time_point now) {
    if (ready & platform::PollItem::kRead) {
      // A few reads at most: a client that never stops sending must not hold
      // the loop; the drain's limit ends it.
      for (int n = 0; n < 16; ++n) {
        std::optional<size_t> got;
        try {
          got = c.sock.try_read(buf_.data(), buf_.size());
        } catch (const Error&) {
          return false;
        }
        if (!got) break;
        if (*got == 0) return false;
        c.quiet_end = now + t_.drain_quiet;
        c.progress = now;
      }
    }
    if (now >= c.drain_end) return false;
    if (now >= c.quiet_end) {
      if (c.sock.unacknowledged().value_or(0) == 0) return false;
      c.quiet_end = now + t_.drain_quiet;
    }
    return true;
  }

  // A stop answers every client still waiting for its request with what the
  // socket takes at once (the answer is ready; only its write may be cut),
  // and closes every connection.
  Error stop() {
    const auto now = Clock::now();
    if (waiting_) {
      Connection c;
      c.sock = std::exchange(waiting_, {});
      conns_.push_back(std::move(c));
    }
    for (auto& c : conns_) {
      if (c.phase != Connection::Phase::Request) continue;
      try {
        start_answer(c, now);
        write_some(c);
      } catch (const std::exception& e) {
        log::debug(kPrometheusTarget, "tcp_handler: no answer at the stop: {}", e.what());
      }
    }
    conns_.clear();
    failures_.finish(Clock::now());
    return Error("listener stopped").context("closed socket");
  }

  platform::TcpListener listener_;
  std::shared_ptr<SharedMetrics> metrics_;
  ServerTimeouts t_;
  FailureLog failures_;
  // When the store last built a text for an answer.
  Clock::time_point built_at_{};
  std::vector<Connection> conns_;
  // A connection taken that waits for room (see `place`).
  platform::TcpConnection waiting_;
  // Closings to make room in this round.
  size_t closings_ = 0;
  std::vector<bool> done_;
  Clock::time_point accept_paused_until_{};
  std::array<char, kReadSize> buf_{};
};

}  // namespace

Error tcp_handler(platform::TcpListener listener, std::shared_ptr<SharedMetrics> metrics,
                  ServerTimeouts timeouts) {
  return Server(std::move(listener), std::move(metrics), timeouts).run();
}

}  // namespace zundar::plugin::prometheus

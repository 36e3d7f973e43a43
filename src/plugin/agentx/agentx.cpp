/*
 * Keeps a table of metrics and answers AgentX requests from it over a stream to an SNMP daemon.
 * The constructor makes the first connection and starts a thread that opens a session, registers
 * the subtree and answers one request at a time, reconnecting when a session fails. Meanwhile
 * run() applies resource updates to the same table, so both sides take the mutex of SharedMetrics.
 * The destructor shuts the stream down to end a blocked read and waits for the thread through the
 * shared stop flag.
 */
#include "plugin/agentx/agentx.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "util/log.hpp"

namespace zundar::plugin::agentx {

namespace {

struct Received {
  PduType type;
  std::vector<uint8_t> bytes;
};

// The shared lock is held through the blocking reads. ~AgentX takes it in shared mode as well, so
// it can shut the stream down under a waiting read; an exclusive lock here would keep it out.
Received rx(SharedStream& s) {
  std::shared_lock lk(s.mu);
  std::vector<uint8_t> bytes(kHeaderSize);
  s.stream->read_exact(bytes.data(), kHeaderSize);
  const Header h = decode_header(bytes);  // bounds the payload length
  // resize keeps the header in front, as the decoders get the whole PDU: a payload of 8 makes
  // kHeaderSize + 8 bytes.
  bytes.resize(kHeaderSize + h.payload_length);
  if (h.payload_length > 0) s.stream->read_exact(bytes.data() + kHeaderSize, h.payload_length);
  return {h.type, std::move(bytes)};
}

void tx(SharedStream& s, const std::vector<uint8_t>& bytes) {
  std::shared_lock lk(s.mu);
  s.stream->write_all(bytes.data(), bytes.size());
}

ResponsePdu txrx(SharedStream& s, const std::vector<uint8_t>& bytes) {
  tx(s, bytes);
  return decode_response(rx(s).bytes);
}

// Errors reach the log by their outermost message: fold the causes into it.
[[noreturn]] void rethrow_flat(const Error& e) { throw Error(e.joined(), e.kind()); }

ResponsePdu response_to(const Header& req) {
  ResponsePdu r;
  r.header.session_id = req.session_id;
  r.header.transaction_id = req.transaction_id;
  r.header.packet_id = req.packet_id;
  return r;
}

// Runs one session and leaves only by an exception, such as the one for an unhandled PDU type;
// agentx_handler logs it and starts over.
[[noreturn]] void agentx_handler_process_loop(SharedStream& stream, SharedMetrics& metrics,
                                              uint8_t timeout) {
  log::debug(kAgentXTarget, "agentx_handler_process_loop: create session");
  OpenPdu open;
  open.timeout = timeout;
  open.id = subtree_prefix();
  open.descr = std::string(kDescription);
  const ResponsePdu opened = txrx(stream, encode(open));
  if (opened.error != 0) {
    log::warn(kAgentXTarget, "agentx_handler_process_loop: Open refused with error {}",
              opened.error);
  }
  // The daemon assigns the session id in its answer to Open, so Register has to come second.
  const uint32_t session_id = opened.header.session_id;

  log::debug(kAgentXTarget, "agentx_handler_process_loop: register agent");
  RegisterPdu reg;
  reg.header.session_id = session_id;
  reg.subtree = subtree_prefix();
  const ResponsePdu registered = txrx(stream, encode(reg));
  if (registered.error != 0) {
    log::warn(kAgentXTarget, "agentx_handler_process_loop: Register refused with error {}",
              registered.error);
  }

  log::info(kAgentXTarget, "agentx_handler_process_loop: processing agentx messages");
  for (;;) {
    Received req = rx(stream);
    log::trace(kAgentXTarget, "agentx_handler_process_loop:main: got request '{}'",
               pdu_type_name(req.type));
    std::vector<uint8_t> answer;
    switch (req.type) {
      case PduType::Get:
        answer = get(req.bytes, metrics);
        break;
      case PduType::GetNext:
        answer = get_next(req.bytes, metrics);
        break;
      case PduType::GetBulk:
        answer = get_bulk(req.bytes, metrics);
        break;
      default:
        throw Error(
            fmt::format("agentx_handler: main: header.ty={} unhandled", pdu_type_name(req.type)));
    }
    tx(stream, answer);
  }
}

// The stop flag is looked at only between sessions; a running one has to be ended through its
// stream.
void agentx_handler(std::shared_ptr<SharedStream> stream, std::shared_ptr<SharedMetrics> metrics,
                    std::string address, uint8_t timeout, std::shared_ptr<std::atomic<bool>> stop,
                    SessionTimings timings) {
  for (bool first = true; !stop->load(std::memory_order_relaxed); first = false) {
    if (!first) {
      // The pause comes before the lock, so it does not hold up ~AgentX. The lock then covers the
      // connect, since the stream must not be shut down while it is being replaced.
      std::this_thread::sleep_for(timings.reconnect_pause);
      std::unique_lock lk(stream->mu);
      try {
        stream->stream = platform::TcpStream::connect(address, timings.connect_timeout);
      } catch (const Error& e) {
        log::warn(kAgentXTarget, "agentx_handler: could not connect stream '{}'", e.joined());
        continue;
      }
    }
    // Standard exceptions become an Error too, so that the outer catch logs them and the loop goes
    // on; one leaving the thread function would end the process.
    try {
      try {
        agentx_handler_process_loop(*stream, *metrics, timeout);
      } catch (const Error& e) {
        rethrow_flat(e);
      } catch (const std::exception& e) {
        throw Error(e.what());
      }
    } catch (const Error& e) {
      log::warn(kAgentXTarget, "agentx_handler_process_loop: '{}'", e.message());
    }
  }
  // Tells the destructor, which set the flag, that the loop is over and the stream no longer used.
  stop->store(false, std::memory_order_relaxed);
}

}  // namespace

namespace {

// The answer to one request: `lookup` runs on the table under its lock.
template <typename Lookup>
std::vector<uint8_t> answer(std::string_view what, const Header& header, SharedMetrics& m,
                            Lookup lookup) {
  log::trace(kAgentXTarget, "{}: sid: {}, tid: {}", what, header.session_id, header.transaction_id);
  ResponsePdu resp = response_to(header);
  {
    // Held for the lookup alone, so that sizing and encoding the answer do not delay run().
    std::lock_guard lk(m.mu);
    resp.varbinds = lookup(m.metrics);
  }
  log::trace(kAgentXTarget, "{}: vbs: {}", what, dbg(resp.varbinds));
  // A Get or GetNext answer cannot be shortened the way a GetBulk one is: one
  // that does not fit is refused with tooBig, and the session goes on (the
  // request itself was sound, only too greedy).
  size_t payload = kResponseFixedSize;
  for (const auto& vb : resp.varbinds) payload += encoded_size(vb);
  if (payload > kMaxPayload) {
    log::debug(kAgentXTarget, "{}: an answer of {} bytes is too big", what, payload);
    resp.varbinds.clear();
    resp.error = kErrorTooBig;
    resp.index = 0;
  }
  return encode(resp);
}

}  // namespace

std::vector<uint8_t> get(std::span<const uint8_t> pdu, SharedMetrics& m) {
  const GetPdu req = decode_get(pdu);
  return answer("get", req.header, m, [&](Metrics& t) { return t.get(req.ranges); });
}

std::vector<uint8_t> get_next(std::span<const uint8_t> pdu, SharedMetrics& m) {
  const GetPdu req = decode_get(pdu);
  return answer("getnext", req.header, m, [&](Metrics& t) { return t.get_next(req.ranges); });
}

std::vector<uint8_t> get_bulk(std::span<const uint8_t> pdu, SharedMetrics& m) {
  const GetBulkPdu req = decode_get_bulk(pdu);
  return answer("getbulk", req.header, m, [&](Metrics& t) {
    return t.get_bulk(req.non_repeaters, req.max_repetitions, req.ranges);
  });
}

AgentX::AgentX(AgentXConfig cfg, SessionTimings timings)
    : cfg_(std::move(cfg)),
      timings_(std::move(timings)),
      terminate_(std::make_shared<std::atomic<bool>>(false)) {
  metrics_ = std::make_shared<SharedMetrics>(
      Metrics::create(cfg_.cache_max, timings_.burst, cfg_.peer_states, timings_.clock));
  log::debug(kAgentXTarget, "new: connecting to snmp daemon on address {}", cfg_.address);
  stream_ = std::make_shared<SharedStream>();
  // The first connection is made on the caller's thread, which is why agentx_handler skips the
  // connect in its first pass.
  with_context(fmt::format("Failed to connect to snmp daemon on address {}", cfg_.address), [&] {
    stream_->stream = platform::TcpStream::connect(cfg_.address, timings_.connect_timeout);
  });
  log::debug(kAgentXTarget, "new: starting agentx tcp handler");
  // The reader refuses larger values; the cast cannot cut.
  const auto timeout = static_cast<uint8_t>(std::min<uint64_t>(cfg_.agent_timeout, 255));
  // The thread gets its own shared_ptrs and copies of the address and timings, so it never refers
  // to this object.
  thread_ =
      std::thread(agentx_handler, stream_, metrics_, cfg_.address, timeout, terminate_, timings_);
}

AgentX::~AgentX() {
  terminate_->store(true, std::memory_order_relaxed);
  // One shutdown may not be enough: the thread may be reconnecting and go on with a fresh stream.
  // It is repeated until the thread sets the flag back to false, and only then is the join sure to
  // be short.
  for (;;) {
    {
      std::shared_lock lk(stream_->mu);
      if (stream_->stream) stream_->stream->shutdown();
    }
    if (!terminate_->load(std::memory_order_relaxed)) break;
    std::this_thread::sleep_for(timings_.shutdown_interval);
  }
  if (thread_.joinable()) {
    log::trace(kAgentXTarget, "drop: wait for agentx_handler thread to shut down");
    thread_.join();
    log::trace(kAgentXTarget, "drop: agentx_handler thread shut down Ok(())");
  }
}

// Blocks until recv() yields nothing more. Updates other than ResourceOnly are skipped; Destroy
// removes the resource by name, and any other event type updates its entry.
void AgentX::run(Receiver<SharedUpdate> rx) {
  log::trace(kAgentXTarget, "run: start");
  while (auto update = rx.recv()) {
    if (const auto* ro = std::get_if<velk::PluginUpdate::ResourceOnly>(&(*update)->value())) {
      std::lock_guard lk(metrics_->mu);
      if (ro->event_type == velk::EventType::Destroy) {
        metrics_->metrics.remove(ro->resource.name);
      } else {
        metrics_->metrics.update(ro->resource);
      }
    }
  }
  log::trace(kAgentXTarget, "run: exit");
}

}  // namespace zundar::plugin::agentx

#include "events/events.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "util/log.hpp"

namespace zundar::events {

namespace {

constexpr std::string_view kTarget = "zundar::events";

[[noreturn]] void fail(std::string message) {
  throw Error(std::move(message), ErrorKind::InvalidData);
}

// ---------------------------------------------------------------------------
// Words: the line cut at runs of Unicode white space, without empty words.
// Each word comes with the place of its first colon.

enum ByteClass : unsigned char {
  kPlain,
  kSpace,       // ASCII white space
  kMaybeSpace,  // lead byte of every white-space character above ASCII
};

constexpr std::array<unsigned char, 256> make_byte_classes() {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = kSpace;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = kMaybeSpace;
  return t;
}
constexpr auto kByteClass = make_byte_classes();

struct Word {
  std::string_view text;
  size_t colon;  // position of the first colon in `text`, or npos
};

class Words {
 public:
  explicit Words(std::string_view s) : s_(s) {}

  // The next word, or none at the end of the line.
  std::optional<Word> next() {
    // Locals rather than members in the loops: the compiler cannot keep
    // members in registers across the byte loads.
    const char* const p = s_.data();
    const size_t n = s_.size();
    size_t i = pos_;
    for (;;) {
      // Plain ASCII spaces first: the common separator.
      while (i < n && kByteClass[static_cast<unsigned char>(p[i])] == kSpace) ++i;
      if (i >= n) {
        pos_ = i;
        return std::nullopt;
      }
      const size_t w = space_len(i);
      if (w == 0) break;
      i += w;
    }
    const size_t start = i;
    size_t colon = std::string_view::npos;
    // Eight bytes at a time while they last: the first byte that may end
    // the word and the first colon come out of the same load.
    while (n - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      const std::uint64_t stops = maybe_stops(x);
      const std::uint64_t colons = zero_bytes(x ^ (kOnes * static_cast<unsigned char>(':')));
      const int stop_at = stops != 0 ? std::countr_zero(stops) / 8 : 8;
      if (colon == std::string_view::npos && colons != 0) {
        const int colon_at = std::countr_zero(colons) / 8;
        if (colon_at < stop_at) colon = i + static_cast<size_t>(colon_at) - start;
      }
      i += static_cast<size_t>(stop_at);
      if (stop_at == 8) continue;
      if (ends_word(i)) return finish(start, i, colon);
      ++i;  // a control byte or a letter above ASCII: part of the word
    }
    for (; i < n; ++i) {
      if (p[i] == ':') {
        if (colon == std::string_view::npos) colon = i - start;
      } else if (ends_word(i)) {
        break;
      }
    }
    return finish(start, i, colon);
  }

 private:
  static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

  // The high bit of each byte of `x` that is zero; exact for the lowest
  // such byte (higher ones may be flagged falsely after it).
  static std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

  // The high bit of each byte below 0x21 or above ASCII: a superset of the
  // bytes that can end a word, exact for the lowest one flagged.
  static std::uint64_t maybe_stops(std::uint64_t x) {
    return (((x - kOnes * 0x21) & ~x) | x) & kHighs;
  }

  // Whether white space starts at `i`.
  bool ends_word(size_t i) const {
    const unsigned char cls = kByteClass[static_cast<unsigned char>(s_[i])];
    return cls == kSpace || (cls == kMaybeSpace && space_len(i) != 0);
  }

  Word finish(size_t start, size_t end, size_t colon) {
    pos_ = end;
    return Word{s_.substr(start, end - start), colon};
  }

  // Length of the white-space character at `i`, or 0 when there is none.
  size_t space_len(size_t i) const {
    const unsigned char cls = kByteClass[static_cast<unsigned char>(s_[i])];
    if (cls == kSpace) return 1;
    if (cls != kMaybeSpace) return 0;
    char32_t cp = 0;
    size_t w = utf8::decode(s_, i, cp);
    return w != 0 && utf8::is_space(cp) ? w : 0;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Value conversions. The integers are decimal with an optional sign; a value
// with several faults reports the first one met from the left.

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

std::int32_t to_i32(std::string_view v) {
  if (v.empty()) fail(kEmpty);
  size_t i = 0;
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    i = 1;
    if (v.size() == 1) fail(kInvalidDigit);
  }
  std::int32_t acc = 0;
  for (; i < v.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(v[i]) - unsigned{'0'};
    if (d > 9) fail(kInvalidDigit);
    const auto digit = static_cast<std::int32_t>(d);
    if (negative) {
      if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, digit, &acc)) {
        fail(kTooSmall);
      }
    } else if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, digit, &acc)) {
      fail(kTooLarge);
    }
  }
  return acc;
}

std::uint64_t to_u64(std::string_view v) {
  if (v.empty()) fail(kEmpty);
  size_t i = 0;
  if (v[0] == '+') {
    i = 1;
    if (v.size() == 1) fail(kInvalidDigit);
  }
  std::uint64_t acc = 0;
  for (; i < v.size(); ++i) {
    const unsigned d = static_cast<unsigned char>(v[i]) - unsigned{'0'};
    if (d > 9) fail(kInvalidDigit);  // a "-" lands here too
    if (__builtin_mul_overflow(acc, std::uint64_t{10}, &acc) ||
        __builtin_add_overflow(acc, std::uint64_t{d}, &acc)) {
      fail(kTooLarge);
    }
  }
  return acc;
}

void unknown_key(std::string_view object, std::string_view key) {
  log::debug(kTarget, "events: process_events2: {}: unknown keyword '{}'", object, key);
}

// ---------------------------------------------------------------------------
// Key tables, one per object. A listed key converts its value and stores it
// (the last occurrence on a line wins); a failed conversion ends the line.

void set_resource(velk::Resource& r, std::string_view key, std::string_view value) {
  if (key == "name") {
    r.name.assign(value);
  } else if (key == "role") {
    r.role = velk::Role::parse(value);
  } else if (key == "suspended") {
    r.suspended = str_to_bool(value);
  } else if (key == "write-ordering") {
    r.write_ordering.assign(value);
  } else if (key == "force-io-failures") {
    r.force_io_failures = str_to_bool(value);
  } else if (key == "may_promote") {
    r.may_promote = str_to_bool(value);
  } else if (key == "promotion_score") {
    r.promotion_score = to_i32(value);
  } else {
    unknown_key("resource", key);
  }
}

void set_device(velk::Device& d, std::string_view key, std::string_view value) {
  if (key == "name") {
    d.name.assign(value);
  } else if (key == "volume") {
    d.volume = to_i32(value);
  } else if (key == "minor") {
    d.minor = to_i32(value);
  } else if (key == "disk") {
    d.disk_state = velk::DiskState::parse(value);
  } else if (key == "client") {
    d.client = str_to_bool(value);
  } else if (key == "backing_dev") {
    if (value == "none") {
      d.backing_dev.path.reset();
    } else {
      d.backing_dev.path.emplace(value);
    }
  } else if (key == "quorum") {
    d.quorum = str_to_bool(value);
  } else if (key == "size") {
    d.size = to_u64(value);
  } else if (key == "read") {
    d.read = to_u64(value);
  } else if (key == "written") {
    d.written = to_u64(value);
  } else if (key == "al-writes") {
    d.al_writes = to_u64(value);
  } else if (key == "bm-writes") {
    d.bm_writes = to_u64(value);
  } else if (key == "upper-pending") {
    d.upper_pending = to_u64(value);
  } else if (key == "lower-pending") {
    d.lower_pending = to_u64(value);
  } else if (key == "al-suspended") {
    d.al_suspended = str_to_bool(value);
  } else if (key == "blocked") {
    d.blocked.assign(value);
  } else if (key == "open") {
    d.open = str_to_bool(value);
  } else {
    unknown_key("device", key);
  }
}

void set_connection(velk::Connection& c, std::string_view key, std::string_view value) {
  if (key == "name") {
    c.name.assign(value);
  } else if (key == "peer-node-id") {
    c.peer_node_id = to_i32(value);
  } else if (key == "conn-name") {
    c.conn_name.assign(value);
  } else if (key == "connection") {
    c.connection = velk::ConnectionState::parse(value);
  } else if (key == "role") {
    c.peer_role = velk::Role::parse(value);
  } else if (key == "congested") {
    c.congested = str_to_bool(value);
  } else if (key == "ap-in-flight") {
    c.ap_in_flight = to_u64(value);
  } else if (key == "rs-in-flight") {
    c.rs_in_flight = to_u64(value);
  } else {
    unknown_key("connection", key);
  }
}

void set_peerdevice(velk::PeerDevice& p, std::string_view key, std::string_view value) {
  if (key == "name") {
    p.name.assign(value);
  } else if (key == "conn-name") {
    p.conn_name.assign(value);
  } else if (key == "volume") {
    p.volume = to_i32(value);
  } else if (key == "peer-node-id") {
    p.peer_node_id = to_i32(value);
  } else if (key == "replication") {
    p.replication_state = velk::ReplicationState::parse(value);
  } else if (key == "peer-disk") {
    p.peer_disk_state = velk::DiskState::parse(value);
  } else if (key == "peer-client") {
    p.peer_client = str_to_bool(value);
  } else if (key == "resync-suspended") {
    p.resync_suspended = str_to_bool(value);
  } else if (key == "received") {
    p.received = to_u64(value);
  } else if (key == "sent") {
    p.sent = to_u64(value);
  } else if (key == "out-of-sync") {
    p.out_of_sync = to_u64(value);
  } else if (key == "pending") {
    p.pending = to_u64(value);
  } else if (key == "unacked") {
    p.unacked = to_u64(value);
  } else if (key == "done" || key == "eta" || key == "dbdt1") {
    // Resync progress: known, and of no use to us.
  } else {
    unknown_key("peer-device", key);
  }
}

void set_path(velk::Path& p, std::string_view key, std::string_view value) {
  if (key == "name") {
    p.name.assign(value);
  } else if (key == "peer-node-id") {
    p.peer_node_id = to_i32(value);
  } else if (key == "conn-name") {
    p.conn_name.assign(value);
  } else if (key == "local") {
    p.local.assign(value);
  } else if (key == "peer") {
    p.peer.assign(value);
  } else if (key == "established") {
    p.established = str_to_bool(value);
  } else {
    unknown_key("path", key);
  }
}

// Fills `record` from the remaining words of the line.
template <class Record, class Setter>
Record read_tokens(Words& words, Setter set) {
  Record record;
  while (auto word = words.next()) {
    // A word without a colon is no token.
    if (word->colon == std::string_view::npos) continue;
    set(record, word->text.substr(0, word->colon), word->text.substr(word->colon + 1));
  }
  return record;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> parse_kv(std::string_view item) {
  const size_t colon = item.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{item.substr(0, colon), item.substr(colon + 1)};
}

bool str_to_bool(std::string_view s) { return s != "no" && s != "false"; }

EventUpdate parse_events2_line(std::string_view line) {
  Words words(line);
  const std::string_view event_word = words.next().value_or(Word{}).text;
  const auto et = velk::EventType::try_parse(event_word);
  if (!et) fail(fmt::format("events: parse_events2_line: unknown events type: {}", event_word));

  const std::string_view object = words.next().value_or(Word{}).text;
  if (object == "resource") {
    return EventUpdate::Resource{*et, read_tokens<velk::Resource>(words, set_resource)};
  }
  if (object == "device") {
    return EventUpdate::Device{*et, read_tokens<velk::Device>(words, set_device)};
  }
  if (object == "connection") {
    return EventUpdate::Connection{*et, read_tokens<velk::Connection>(words, set_connection)};
  }
  if (object == "peer-device") {
    return EventUpdate::PeerDevice{*et, read_tokens<velk::PeerDevice>(words, set_peerdevice)};
  }
  if (object == "path") {
    return EventUpdate::Path{*et, read_tokens<velk::Path>(words, set_path)};
  }
  fail(fmt::format("events: process_events2: unknown keyword '{}'", object));
}

}  // namespace zundar::events

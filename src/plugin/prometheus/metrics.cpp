/*
 * Turns the stored resources into Prometheus text and keeps that text until the store changes.
 * `update` and `remove` only swap map entries and mark the store stale; the work happens in `get`,
 * which picks and sizes a buffer and has `build` fill it. `build` makes one label set per object,
 * then goes through the families in enum order and writes them with a `Builder`, which knows the
 * current family and whether its header is out. Nothing here takes a lock, so callers must
 * serialise access to a store.
 */
#include "plugin/prometheus/metrics.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace zundar::plugin::prometheus {

namespace {

// `__extension__` keeps GCC and Clang from warning about the non-standard 128-bit type in pedantic
// builds.
__extension__ typedef unsigned __int128 u128;

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// The families in the order the text lists them.
enum FamilyId {
  // The values index `kFamilies` and also bound the loops in `build` and `text_bound`, which run
  // over ranges such as `kOutOfSync` to `kReceived`. A new family must therefore sit inside the
  // range of the object kind it describes, with its table row at the same position.
  kUp,
  kVersion,
  kResources,
  kResourceRole,
  kSuspended,
  kMayPromote,
  kPromotionScore,
  kForceIoFailures,
  kConnectionState,
  kOutOfSync,
  kSent,
  kReceived,
  kCongested,
  kApInFlight,
  kRsInFlight,
  kDeviceState,
  kClient,
  kUnintentionalDiskless,
  kQuorum,
  kOpen,
  kSize,
  kRead,
  kWritten,
  kAlWrites,
  kBmWrites,
  kUpperPending,
  kLowerPending,
  kAlSuspended,
  // Gives `kFamilies` its length. A surplus row fails to compile, but a forgotten one leaves an
  // empty entry at the end and shifts the rows after the gap against their ids.
  kFamilyCount
};

constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kCounter = "counter";

// Looked up by position only, so the rows must follow `FamilyId` exactly; a swapped pair would put
// the wrong name and help on a family's samples.
constexpr std::array<Family, kFamilyCount> kFamilies{{
    {"zundar_up", kGauge, "Boolean indicating whether or not zundar is running. Always 1"},
    {"velk_version", kGauge, "Version of the loaded VELK kernel module and VELK utils"},
    {"velk_resource_resources", kGauge, "Number of resources"},
    {"velk_resource_role", kGauge, "VELK role of the resource"},
    {"velk_resource_suspended", kGauge, "Boolean whether the resource is suspended"},
    {"velk_resource_maypromote", kGauge, "Boolean whether the resource may be promoted to Primary"},
    {"velk_resource_promotionscore", kGauge,
     "The promotion score (higher is better) for the resource"},
    {"velk_resource_forceiofailures", kGauge,
     "Boolean whether the resource is configured (could be temporarily) to force IO failures "
     "(e.g., during secondary --force)"},
    {"velk_connection_state", kGauge, "VELK connection state"},
    {"velk_peerdevice_outofsync_bytes", kGauge,
     "Number of bytes currently out of sync with this peer, according to the bitmap that VELK "
     "has for it"},
    {"velk_peerdevice_sent_bytes", kCounter, "Number of bytes currently sent to this peer"},
    {"velk_peerdevice_received_bytes", kCounter,
     "Number of bytes currently received from this peer"},
    {"velk_connection_congested", kGauge,
     "Boolean whether the TCP send buffer of the data connection is more than 80% filled"},
    {"velk_connection_apinflight_bytes", kGauge,
     "Number of application requests in flight (not completed)"},
    {"velk_connection_rsinflight_bytes", kGauge, "Number of resync requests in flight"},
    {"velk_device_state", kGauge, "VELK device state"},
    {"velk_device_client", kGauge,
     "Boolean whether this device is a client (i.e., intentional diskless)"},
    {"velk_device_unintentionaldiskless", kGauge,
     "Boolean whether the devices is unintentional diskless"},
    {"velk_device_quorum", kGauge, "Boolean if this device has VELK quorum"},
    {"velk_device_open", kGauge, "Boolean if this device is opened"},
    {"velk_device_size_bytes", kGauge, "Device size in bytes"},
    {"velk_device_read_bytes_total", kCounter, "Net data read from local hard disk"},
    {"velk_device_written_bytes_total", kCounter, "Net data written on local disk"},
    {"velk_device_alwrites_total", kCounter,
     "Number of updates of the activity log area of the meta data"},
    {"velk_device_bmwrites_total", kCounter,
     "Number of updates of the bitmap area of the meta data"},
    {"velk_device_upperpending", kGauge,
     "Number of block I/O requests forwarded to VELK, but not yet answered by VELK."},
    {"velk_device_lowerpending", kGauge,
     "Number of open requests to the local I/O sub-system issued by VELK"},
    {"velk_device_alsuspended", kGauge, "Boolean whether the Activity-Log is suspended"},
}};

// Factors from the model's units to the bytes that the metric names promise: 4 KiB are written as
// 4096, and 8 sectors also as 4096.
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kSector = 512;

template <class Int>
void append_int(std::string& out, Int v) {
  // Room for the 20 characters that the longest 64-bit value takes, sign included, so `to_chars`
  // cannot run out of space and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes one computation's text. Each family is written as one run over the
// objects it covers; its header goes in front of its first sample only, so a
// family without samples leaves no trace.
class Builder {
 public:
  // Keeps a reference, so the string must outlive the builder.
  explicit Builder(std::string& out) : out_(out) {}

  // Writes nothing itself; it only arms the header for the next sample. It has to be called before
  // the first sample, because `fam_` starts out null.
  void family(FamilyId f) {
    fam_ = &kFamilies[f];
    started_ = false;
  }

  // Starts a sample line up to its value.
  void sample(std::string_view labels) {
    start_sample(labels);
    out_ += ' ';
  }
  void value(bool b) {
    out_ += b ? '1' : '0';
    out_ += '\n';
  }
  void value(int32_t v) {
    append_int(out_, v);
    out_ += '\n';
  }
  void value(uint64_t v) {
    append_int(out_, v);
    out_ += '\n';
  }
  // For counts whose product with `factor` may exceed 64 bits; `value` would need the product
  // computed beforehand, where it could wrap.
  void scaled(uint64_t v, uint64_t factor) {
    append_scaled(out_, v, factor);
    out_ += '\n';
  }
  void line(std::string_view labels, bool b) {
    sample(labels);
    value(b);
  }

  // One line per value of the state type, 1 for `current`.
  template <class State>
  void states(std::string_view labels, State current) {
    // The state becomes an extra label named after the family. For resource `r0` and a state named
    // `Primary` the line reads `velk_resource_role{name="r0",velk_resource_role="Primary"} 1`, and
    // the other states get the same line with 0.
    for (State s : State::iterator()) {
      start_sample(labels, true);
      out_ += fam_->name;
      out_ += "=\"";
      out_ += s.name();
      out_ += "\"} ";
      value(s == current);
    }
  }

  // The labels sit between braces; `open` leaves the brace open for one
  // more label.
  void start_sample(std::string_view labels, bool open = false) {
    // Set on the first sample and cleared by `family`, so the header appears once however many
    // objects follow.
    if (!started_) {
      started_ = true;
      out_ += "# TYPE ";
      out_ += fam_->name;
      out_ += ' ';
      out_ += fam_->type;
      out_ += "\n# HELP ";
      out_ += fam_->name;
      out_ += ' ';
      out_ += fam_->help;
      out_ += '\n';
    }
    out_ += fam_->name;
    // A sample without labels gets no braces at all, as in `zundar_up 1`.
    if (labels.empty() && !open) return;
    out_ += '{';
    out_ += labels;
    if (open) {
      // The comma belongs to the label the caller adds next, so it is left out when that label is
      // the first.
      if (!labels.empty()) out_ += ',';
      return;
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  const Family* fam_ = nullptr;
  bool started_ = false;
};

// Appends one pair to a label set that may already hold some. The comma depends on `out` being
// non-empty, so `out` must hold labels and nothing else.
void label(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += ',';
  out += name;
  out += "=\"";
  append_label_value(out, value);
  out += '"';
}

// Digits and a minus sign never need escaping, so this one skips `append_label_value`.
void label(std::string& out, std::string_view name, int32_t value) {
  if (!out.empty()) out += ',';
  out += name;
  out += "=\"";
  append_int(out, value);
  out += '"';
}

template <class T>
struct Labelled {
  // Not owned: points into a resource that the store's map keeps alive, and is valid only while
  // the map is left alone, as it is during one `build`.
  const T* obj;
  std::string labels;
};

// The widest value a sample of family `f` may have, with its line end.
size_t value_width(int f) {
  switch (f) {
    case kSuspended:
    case kMayPromote:
    case kForceIoFailures:
    case kCongested:
    case kClient:
    case kUnintentionalDiskless:
    case kQuorum:
    case kOpen:
    case kAlSuspended:
      // One digit and the line end.
      return 2;
    default:
      return 24;  // a 64-bit count scaled to bytes: 23 digits at most
  }
}

// The longest the text may be for these label sets: every value as wide as
// it may get. Reserved before a text that has no earlier one to size it by,
// so that it is never grown: a growth holds the old and the new buffer at
// once.
template <class R, class C, class P, class D>
size_t text_bound(const R& res, const C& conns, const P& peers, const D& devs, bool enums) {
  size_t bound = 1024;  // the first three families and their values
  auto header = [&](int f) {
    bound +=
        2 * kFamilies[f].name.size() + kFamilies[f].type.size() + kFamilies[f].help.size() + 16;
  };
  // Covers `first` to `last` inclusive and charges each family for every object. The 3 stands for
  // both braces and the space before the value.
  auto families = [&](int first, int last, const auto& objects) {
    for (int f = first; f <= last; ++f) {
      header(f);
      for (const auto& o : objects)
        bound += kFamilies[f].name.size() + o.labels.size() + 3 + value_width(f);
    }
  };
  // One line per value of the state type, none longer than 16 characters.
  auto states = [&](int f, size_t values, const auto& objects) {
    header(f);
    for (const auto& o : objects) {
      bound += values * (2 * kFamilies[f].name.size() + o.labels.size() + 16 + 8);
    }
  };
  // The counts 3 and 10 are kept by hand and should follow the number of values the state types
  // have. The result only feeds a reserve, so too low a bound costs a growth of the buffer and not
  // a wrong text.
  if (enums) {
    states(kResourceRole, 3, res);
    states(kConnectionState, 10, conns);
    states(kDeviceState, 10, devs);
  }
  families(kSuspended, kForceIoFailures, res);
  families(kOutOfSync, kReceived, peers);
  families(kCongested, kRsInFlight, conns);
  families(kClient, kAlSuspended, devs);
  return bound;
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
  // Start of the run not copied yet. Plain stretches are appended in one go: for `a"b` the quote
  // at index 1 flushes `a`, adds `\"` and moves the start to 2, and the final append adds `b`.
  size_t plain = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(value.substr(plain, i - plain));
    out += '\\';
    // A line feed turns into the letter `n` after the backslash; the other two characters stand
    // for themselves.
    out += c == '\n' ? 'n' : c;
    plain = i + 1;
  }
  out.append(value.substr(plain));
}

void append_scaled(std::string& out, uint64_t value, uint64_t factor) {
  // Two 64-bit factors always fit in 128 bits, so the product is exact. 2^54 KiB, for example,
  // give 2^64, one more than the 64-bit path can take.
  const u128 product = static_cast<u128>(value) * factor;
  if (product <= std::numeric_limits<uint64_t>::max()) {
    append_int(out, static_cast<uint64_t>(product));
    return;
  }
  // A 128-bit value has at most 39 digits. They come out lowest first and are appended in reverse.
  // Zero has already left through the 64-bit branch, so the loop yields at least one digit.
  char buf[40];
  size_t n = 0;
  for (u128 p = product; p != 0; p /= 10)
    buf[n++] = static_cast<char>('0' + static_cast<int>(p % 10));
  while (n > 0) out += buf[--n];
}

Metrics Metrics::create(bool enums) {
  velk::VELKVersion versions;
  try {
    versions = velk::get_velk_versions();
  } catch (const std::exception&) {
    // Without the tool both versions read 0.0.0; the endpoint serves anyway.
  }
  return Metrics(enums, versions);
}

// `resource` must not be null, since its name is read at once for the lookup.
void Metrics::update(std::shared_ptr<const velk::Resource> resource) {
  dirty_ = true;
  auto it = resources_.find(resource->name);
  if (it != resources_.end()) {
    it->second = std::move(resource);
  } else {
    // Copied out before the pointer is moved, so the key does not depend on which argument is
    // consumed first.
    std::string name = resource->name;
    resources_.emplace(std::move(name), std::move(resource));
  }
}

void Metrics::remove(std::string_view name) {
  dirty_ = true;
  // The map's transparent comparator lets a `string_view` be looked up without building a string.
  auto it = resources_.find(name);
  if (it != resources_.end()) resources_.erase(it);
}

size_t Metrics::objects() const {
  size_t n = 0;
  for (const auto& [name, r] : resources_) {
    // One resource with two devices and one connection of two peer devices counts 1 + 2 + 1 + 2 =
    // 6.
    n += 1 + r->devices.size() + r->connections.size();
    for (const auto& c : r->connections) n += c.peerdevices.size();
  }
  return n;
}

std::shared_ptr<const std::string> Metrics::get() {
  if (!dirty_ && cache_) {
    log::trace(kPrometheusTarget, "Metrics::get: serving from cache");
    return cache_;
  }
  log::trace(kPrometheusTarget, "Metrics::get: calculating metrics");
  // The stale text is never served again. Its buffer takes the new text
  // when nobody holds it any more; else it goes once the last holder is
  // done, and the new text gets a buffer of its own. A failure leaves the
  // store stale, so the next request builds again.
  std::shared_ptr<std::string> text = std::move(cache_);
  // The cache has given up its share, so a count of 1 means that no reader holds the buffer and it
  // may be overwritten.
  if (!text || text.use_count() != 1) text = std::make_shared<std::string>();
  const size_t objects = this->objects();
  bool sized = false;
  if (last_objects_ > 0) {
    // Scales the last length by the change in objects and adds a margin. 90000 bytes for 300
    // objects become 99000 for 330, plus 6187 and 4096, which makes 109283. The 128-bit product
    // keeps the multiplication from wrapping.
    size_t want = static_cast<size_t>(static_cast<u128>(last_size_) * objects / last_objects_);
    want += want / 16 + 4096;
    if (text->capacity() < want) {
      // Dropped before the larger one is taken, so the two never coexist.
      std::string().swap(*text);
      text->reserve(want);
    }
    sized = true;
  } else {
    // No ratio exists before the first text or after one built from an empty store. The old buffer
    // goes now, and `build` reserves by `text_bound` instead.
    std::string().swap(*text);
  }
  text->clear();
  build(*text, sized);
  // Far more room than the text needs (many resources gone): give it back.
  if (text->capacity() > 2 * text->size() + (1 << 20)) text->shrink_to_fit();
  // Recorded only after `build` has returned, so a throw leaves the figures of the last finished
  // text in place.
  last_size_ = text->size();
  last_objects_ = objects;
  cache_ = std::move(text);
  dirty_ = false;
  return cache_;
}

void Metrics::build(std::string& out, bool sized) const {
  // Every object's label set, built once and used by each of its families.
  std::vector<Labelled<velk::Resource>> res;
  std::vector<Labelled<velk::Connection>> conns;
  std::vector<Labelled<velk::PeerDevice>> peers;
  std::vector<Labelled<velk::Device>> devs;
  res.reserve(resources_.size());
  for (const auto& [name, r] : resources_) {
    std::string rl;
    label(rl, "name", name);
    for (const auto& c : r->connections) {
      // Label sets grow by prefix: a connection's starts with its resource's, and a peer device's
      // with its connection's. Each is moved into its vector only after the longer ones have
      // copied it.
      std::string cl = rl;
      label(cl, "conn_name", c.conn_name);
      label(cl, "peer_node_id", c.peer_node_id);
      for (const auto& pd : c.peerdevices) {
        std::string pl = cl;
        label(pl, "volume", pd.volume);
        peers.push_back({&pd, std::move(pl)});
      }
      conns.push_back({&c, std::move(cl)});
    }
    for (const auto& d : r->devices) {
      std::string dl = rl;
      label(dl, "volume", d.volume);
      label(dl, "minor", d.minor);
      devs.push_back({&d, std::move(dl)});
    }
    res.push_back({r.get(), std::move(rl)});
  }
  // Must come after the label sets, whose lengths the bound needs, and before the first byte is
  // written.
  if (!sized) out.reserve(text_bound(res, conns, peers, devs, enums_));

  Builder b(out);
  b.family(kUp);
  b.line({}, true);
  b.family(kVersion);
  {
    // A sample's value can only be a number, so the versions travel as labels on a constant 1.
    std::string vl = "kmod=\"" + fmt::format("{}", velk_version_.kmod) + "\",utils=\"" +
                     fmt::format("{}", velk_version_.utils) + "\"";
    b.line(vl, true);
  }
  b.family(kResources);
  b.sample({});
  // The cast picks the `uint64_t` overload on platforms where `size_t` is a different type.
  b.value(static_cast<uint64_t>(resources_.size()));

  // Families form the outer loop and objects the inner one because the text format wants all
  // samples of a family in one group.
  for (int f = kResourceRole; f <= kForceIoFailures; ++f) {
    if (f == kResourceRole && !enums_) continue;
    b.family(static_cast<FamilyId>(f));
    for (const auto& [r, l] : res) {
      switch (f) {
        case kResourceRole:
          b.states(l, r->role);
          break;
        case kSuspended:
          b.line(l, r->suspended);
          break;
        case kMayPromote:
          b.line(l, r->may_promote);
          break;
        case kPromotionScore:
          b.sample(l), b.value(r->promotion_score);
          break;
        case kForceIoFailures:
          b.line(l, r->force_io_failures);
          break;
        default:
          break;
      }
    }
  }

  if (enums_) {
    b.family(kConnectionState);
    for (const auto& [c, l] : conns) b.states(l, c->connection);
  }
  for (int f = kOutOfSync; f <= kReceived; ++f) {
    b.family(static_cast<FamilyId>(f));
    for (const auto& [pd, l] : peers) {
      b.sample(l);
      b.scaled(f == kOutOfSync ? pd->out_of_sync : f == kSent ? pd->sent : pd->received, kKiB);
    }
  }
  for (int f = kCongested; f <= kRsInFlight; ++f) {
    b.family(static_cast<FamilyId>(f));
    for (const auto& [c, l] : conns) {
      b.sample(l);
      if (f == kCongested) {
        b.value(c->congested);
      } else {
        b.scaled(f == kApInFlight ? c->ap_in_flight : c->rs_in_flight, kSector);
      }
    }
  }

  for (int f = kDeviceState; f <= kAlSuspended; ++f) {
    if (f == kDeviceState && !enums_) continue;
    b.family(static_cast<FamilyId>(f));
    for (const auto& [d, l] : devs) {
      if (f == kDeviceState) {
        // `states` writes whole lines, so the `sample` call below must be skipped for this family.
        b.states(l, d->disk_state);
        continue;
      }
      b.sample(l);
      // The line has already been started, so every family in this range needs a case that writes
      // a value and ends the line.
      switch (f) {
        case kClient:
          b.value(d->client);
          break;
        case kUnintentionalDiskless:
          // Only a missing disk on a device that is not a client counts: a diskless client gives
          // 0, a diskless non-client 1.
          b.value(!d->client && d->disk_state == velk::DiskState::Diskless);
          break;
        case kQuorum:
          b.value(d->quorum);
          break;
        case kOpen:
          b.value(d->open);
          break;
        case kSize:
          b.scaled(d->size, kKiB);
          break;
        case kRead:
          b.scaled(d->read, kKiB);
          break;
        case kWritten:
          b.scaled(d->written, kKiB);
          break;
        case kAlWrites:
          b.value(d->al_writes);
          break;
        case kBmWrites:
          b.value(d->bm_writes);
          break;
        case kUpperPending:
          b.value(d->upper_pending);
          break;
        case kLowerPending:
          b.value(d->lower_pending);
          break;
        case kAlSuspended:
          b.value(d->al_suspended);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace zundar::plugin::prometheus

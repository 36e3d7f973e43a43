// The metrics endpoint's store: a copy of every resource as the endpoint
// last received it, and the text exposition built from them, kept until the
// store changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "model/velk.hpp"
#include "model/velk_version.hpp"

namespace zundar::plugin::prometheus {

inline constexpr const char* kPrometheusTarget = "zundar::plugin::prometheus";

class Metrics {
 public:
  // An empty store that is stale, so the first `get` builds the text.
  Metrics(bool enums, velk::VELKVersion velk_version)
      : enums_(enums), velk_version_(velk_version) {}
  // Reads the tool versions once; 0.0.0 for both when that fails.
  static Metrics create(bool enums);

  // Both mark the store stale, whether or not anything changed. The store
  // keeps a share of `resource`, never a copy of its own: the copy that an
  // update carries is read-only and lives as long as anyone holds it.
  void update(std::shared_ptr<const velk::Resource> resource);
  void update(const velk::Resource& resource) {
    update(std::make_shared<const velk::Resource>(resource));
  }
  void remove(std::string_view name);

  // The exposition: the cached text while the store has not changed since
  // it was built, else a new one. Shared, so serving it copies nothing.
  // A new text is built into the buffer of the last one when nobody holds
  // that any more: a holder must drop its share under the same lock that
  // `get` is called under.
  std::shared_ptr<const std::string> get();

  // The last text built, stale or not; empty before the first.
  std::shared_ptr<const std::string> latest() const { return cache_; }

  bool dirty() const { return dirty_; }
  size_t size() const { return resources_.size(); }

 private:
  // Reserves room for the longest text it may write first unless `sized`.
  void build(std::string& out, bool sized) const;
  // Resources, devices, connections and peer devices: what the text's
  // length grows with.
  size_t objects() const;

  // Ordered by name, so every computation lists the resources alike.
  std::map<std::string, std::shared_ptr<const velk::Resource>, std::less<>> resources_;
  bool dirty_ = true;
  std::shared_ptr<std::string> cache_;
  // The length of the last text built and the objects it covered, so the
  // next is reserved at once rather than grown (a growth holds the old and
  // the new buffer together).
  size_t last_size_ = 0;
  size_t last_objects_ = 0;
  bool enums_ = false;
  velk::VELKVersion velk_version_;
};

// Appends `value` as a label value: backslash, double quote and line feed
// escaped as the text format requires.
void append_label_value(std::string& out, std::string_view value);

// Appends `value` × `factor` in decimal, exactly, also where the product
// does not fit in 64 bits.
void append_scaled(std::string& out, uint64_t value, uint64_t factor);

}  // namespace zundar::plugin::prometheus

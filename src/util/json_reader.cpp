/*
 * Builds a value tree from JSON text by handling the library's parse events, and supplies the
 * error values and scalar reads that the header's templates call. Document::parse hands the text
 * to the library, which calls Builder for each token in text order. Builder stores a container in
 * its parent before pushing it on the stack, so the values that follow land inside it. Repeated
 * keys go straight into the Document's own map, and is_duplicate later looks them up by the
 * object's address.
 */
#include "util/json_reader.hpp"

#include <fmt/format.h>

#include <deque>

namespace zundar::json_reader {

namespace {

// Builds the tree like the library's own parser, except that a key seen
// again in the same object is recorded instead of replacing the first value.
class Builder : public Json::json_sax_t {
 public:
  explicit Builder(std::map<const Json::object_t*, std::set<std::string>>& duplicates)
      : duplicates_(duplicates) {}

  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  // JSON text has no binary values, so the parser does not raise this event; the interface
  // requires the override.
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    stack_.push_back(place(Json::object()));
    return true;
  }
  // Chooses where the next value goes, so it must run before place. For {"a":1,"a":2} the first
  // key points slot_ at the new entry "a"; the second records "a" and points slot_ at a throwaway
  // value, so the tree keeps 1.
  bool key(string_t& k) override {
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    if (object.count(k) != 0) {
      duplicates_[&object].insert(k);
      slot_ = &discarded_.emplace_back();
    } else {
      slot_ = &object[k];
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  // Keeps only the readable part of the message. Returning false stops the parse and makes
  // sax_parse return false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library prefixes its messages with "[json.exception.<name>.<id>] ".
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
      auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    error = text;
    return false;
  }

 private:
  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  // Stores a value where the text puts it and returns its address, which
  // stays valid while the value is being filled: nothing is added to its
  // parent until it is complete.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  std::map<const Json::object_t*, std::set<std::string>>& duplicates_;
  // The containers still open, innermost last; empty before the root is placed and again once it
  // is complete.
  std::vector<Json*> stack_;
  // Set by key and used by place when the innermost container is an object; arrays do not consult
  // it.
  Json* slot_ = nullptr;
  // Values of repeated keys: parsed (their own objects may nest) and then
  // forgotten. A deque keeps their addresses fixed.
  std::deque<Json> discarded_;
};

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

}  // namespace

Document Document::parse(std::string_view text) {
  Document doc;
  Builder builder(doc.duplicates_);
  // Text left over after the first complete value is a parse error too.
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    throw Error(builder.error, ErrorKind::InvalidData);
  }
  doc.root_ = std::move(builder.root);
  return doc;
}

bool Document::is_duplicate(const Json& object, const std::string& key) const {
  // Throws the library's type error if `object` is not an object. The lookup goes by address, so a
  // copy of an object from the tree has no duplicates on record.
  auto it = duplicates_.find(&object.get_ref<const Json::object_t&>());
  return it != duplicates_.end() && it->second.count(key) != 0;
}

// The integer 5 where a string belongs gives "invalid type: integer `5`, expected a string".
Error invalid_type(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expected),
               ErrorKind::InvalidData);
}

Error invalid_length(size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected),
               ErrorKind::InvalidData);
}

Error missing_field(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key), ErrorKind::InvalidData);
}

Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", key), ErrorKind::InvalidData);
}

// On a mismatch this throws before `out` is written.
void read_value(const Document&, const Json& v, bool& out) {
  if (!v.is_boolean()) throw invalid_type(v, "a boolean");
  out = v.get<bool>();
}

void read_value(const Document&, const Json& v, std::string& out) {
  if (!v.is_string()) throw invalid_type(v, "a string");
  out = v.get<std::string>();
}

}  // namespace zundar::json_reader

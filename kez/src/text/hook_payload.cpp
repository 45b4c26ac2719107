#include "hook_payload.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json.hpp"

namespace kez {
namespace {

// Builds nothing but the members kez reads, so a payload costs about its
// own size however it is shaped: a document tree of millions of small values
// would cost dozens of times more. The result matches parsing the whole
// document and looking the members up: the last of duplicate members wins,
// a member of the wrong type counts as absent, and input that is malformed
// or nested deeper than kMaxJsonDepth gives an empty payload.
class PayloadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  HookPayload payload;

  bool null() override { return top_level_value(); }
  bool boolean(bool value) override {
    top_level_value();
    if (at_member(Key::StopHookActive)) {
      payload.stop_hook_active = value;
    }
    return true;
  }
  bool number_integer(number_integer_t /*value*/) override { return top_level_value(); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return top_level_value(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    return top_level_value();
  }
  bool string(string_t& value) override {
    top_level_value();
    if (at_member(Key::SessionId)) {
      payload.session_id = std::move(value);
    } else if (at_member(Key::HookEventName)) {
      payload.hook_event_name = std::move(value);
    } else if (at_member(Key::Source)) {
      payload.source = std::move(value);
    }
    return true;
  }
  bool binary(binary_t& /*value*/) override { return top_level_value(); }
  bool start_object(std::size_t /*size*/) override {
    if (depth_ == 0) {
      top_is_object_ = true;
    }
    return open();
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      if (name == "session_id") {
        key_ = Key::SessionId;
      } else if (name == "stop_hook_active") {
        key_ = Key::StopHookActive;
      } else if (name == "hook_event_name") {
        key_ = Key::HookEventName;
      } else if (name == "source") {
        key_ = Key::Source;
      } else {
        key_ = Key::Other;
      }
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*size*/) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

  bool top_is_object() const { return top_is_object_; }

 private:
  enum class Key { Other, SessionId, StopHookActive, HookEventName, Source };

  bool at_member(Key key) const { return depth_ == 1 && top_is_object_ && key_ == key; }

  // Called for every value; a value directly in the top-level object
  // replaces whatever an earlier member of the same name left.
  bool top_level_value() {
    if (at_member(Key::SessionId)) {
      payload.session_id.reset();
    } else if (at_member(Key::StopHookActive)) {
      payload.stop_hook_active = false;
    } else if (at_member(Key::HookEventName)) {
      payload.hook_event_name.reset();
    } else if (at_member(Key::Source)) {
      payload.source.reset();
    }
    return true;
  }
  bool open() {
    top_level_value();
    return ++depth_ <= kMaxJsonDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  Key key_ = Key::Other;
};

}  // namespace

namespace {

template <typename Input>
HookPayload parse_with_reader(Input&& input) {
  PayloadReader reader;
  if (!nlohmann::json::sax_parse(std::forward<Input>(input), &reader) || !reader.top_is_object()) {
    return {};
  }
  return std::move(reader.payload);
}

}  // namespace

HookPayload parse_hook_payload(std::string_view text) {
  return parse_with_reader(text);
}

HookPayload parse_hook_payload(std::istream& in) {
  return parse_with_reader(in);
}

}  // namespace kez

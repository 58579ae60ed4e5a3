// Page arguments of one command, read through the records codec: a camelCase key per parameter, read in the
// command's declared order; a required key that is absent fails, an optional one takes absent or null. Record
// arguments take the codec's object form or its exact-length array form; numbers reach the codec as the
// integers the page wrote, never through a double. The first failure answers the call with
// "invalid args `KEY` for command `NAME`: " and the codec's reason, and every later read is refused, so a
// body reads its arguments, then tests `ok()` once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/dispatch.hpp"
#include "records/codec.hpp"

namespace keldo::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

class ArgReader {
 public:
  explicit ArgReader(Call& call) : call_(call) {}

  template <class T>
  std::optional<T> required(std::string_view key) {
    if (failed_) return std::nullopt;
    const base::json::Value* value = find(key);
    if (!value) return refuse(key, fmt::format("command {} missing required key {}", call_.name, key));
    return decode<T>(key, *value);
  }

  // Absent and null both give `std::nullopt` with `ok()` still true.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (failed_) return std::nullopt;
    const base::json::Value* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    return decode<T>(key, *value);
  }

  bool ok() const { return !failed_; }

 private:
  const base::json::Value* find(std::string_view key) const {
    const auto* object = call_.args.as_object();
    if (!object) return nullptr;
    for (const auto& [name, value] : object->members())
      if (name == key) return &value;
    return nullptr;
  }

  template <class T>
  std::optional<T> decode(std::string_view key, const base::json::Value& value) {
    auto decoded = records::from_value<T>(value);
    if (!decoded) return refuse(key, decoded.error().text());
    return std::move(*decoded);
  }

  std::nullopt_t refuse(std::string_view key, std::string_view reason) {
    failed_ = true;
    call_.reply.fail(invalid_args_text(key, call_.name, reason));
    return std::nullopt;
  }

  Call& call_;
  bool failed_ = false;
};

}  // namespace keldo::commands

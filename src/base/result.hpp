// Errors and results shared by every layer.
//
// An operation returns `Result<T>`: the value, or an `Error` that carries the English text written to the
// diagnostics log and, when the user is meant to read it, the Italian sentence shown as it stands. Outcomes that
// are not failures (superseded, unchanged, partial) are ordinary values of T, never errors. No exception crosses
// a module boundary: code that calls a throwing library catches at the edge and returns an Error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace keldo::base {

struct Error {
  // English, for the diagnostics log; never shown to the user unless `user` is empty and the caller says so.
  std::string internal;
  // Italian sentence for the user interfaces, when the failure is meant for the user.
  std::optional<std::string> user;
  // The failure underneath this one, when the error wraps another (the diagnostics log writes the whole chain).
  std::shared_ptr<const Error> cause = nullptr;

  // The text a user interface shows: the Italian sentence when there is one, else the internal text.
  const std::string& text() const { return user ? *user : internal; }
};

template <class T>
using Result = std::expected<T, Error>;

// A failed result's error handed on as the caller's own failure, whatever value the caller returns.
template <class T>
std::unexpected<Error> pass(const Result<T>& r) {
  return std::unexpected(r.error());
}

// An error whose only text is internal (English).
inline std::unexpected<Error> fail(std::string internal) {
  return std::unexpected(Error{std::move(internal), std::nullopt});
}

// An error the user reads: the same Italian sentence serves as the logged text unless one is given.
inline std::unexpected<Error> fail_user(std::string user, std::string internal = {}) {
  if (internal.empty()) internal = user;
  return std::unexpected(Error{std::move(internal), std::move(user)});
}

// The error value of a fixed text: the same words serve as internal and user text. Store operations and page
// readers return their fixed failure sentences this way.
inline Error text_error(std::string text) {
  Error e{text, std::nullopt};
  e.user = std::move(text);
  return e;
}

// `outer` with `inner` recorded as its underlying cause.
inline Error with_cause(Error outer, Error inner) {
  outer.cause = std::make_shared<const Error>(std::move(inner));
  return outer;
}

}  // namespace keldo::base

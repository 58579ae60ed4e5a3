// What of a failure the page may show. Library operations fail with English texts for the log and Italian
// texts for the user; only the Italian ones with a known opening reach the page, redacted, and everything
// else becomes one generic sentence that points to the diagnostics log.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::shell {

inline constexpr std::string_view kGenericFailureText = "Operazione non riuscita. Consulta la diagnostica locale.";
inline constexpr std::string_view kExitingText = "Uscita in corso.";

// `text` redacted (addresses, secret assignments, user paths) when the redacted text opens with one of the
// user-facing prefixes, else the generic text.
std::string user_error_text(std::string_view text);

// An operation's error as the page may read it: its display text through `user_error_text`.
std::string error_text_to_user(const base::Error& error);
template <class T>
std::expected<T, std::string> error_text_to_user(base::Result<T> result) {
  if (result) return std::move(*result);
  return std::unexpected(error_text_to_user(result.error()));
}
inline std::expected<void, std::string> error_text_to_user(base::Result<void> result) {
  if (result) return {};
  return std::unexpected(error_text_to_user(result.error()));
}

}  // namespace keldo::shell

/*
 * Builds the error values for the fixed catalogue texts, attaching a transport failure as the
 * cause so the wording stays independent of it.
 */
#include "catalogue/catalogue_errors.hpp"

#include <string>

namespace keldo::catalogue {

base::Error catalogue_text_error(std::string_view text) { return base::text_error(std::string(text)); }

base::Error catalogue_text_error(std::string_view text, const net::HttpError& cause) {
  return base::with_cause(catalogue_text_error(text), cause.to_error());
}

base::Result<net::HttpResponse> catalogue_request_error(net::HttpResult<net::HttpResponse> outcome) {
  // The status is not looked at, so a 404 held in outcome passes through too.
  if (outcome) return std::move(*outcome);
  const net::HttpError& e = outcome.error();
  if (e.kind == net::HttpErrorKind::timeout) return std::unexpected(catalogue_text_error(kTimeoutText, e));
  return std::unexpected(catalogue_text_error(kUnreachableText, e));
}

}  // namespace keldo::catalogue

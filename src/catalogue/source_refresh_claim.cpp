/*
 * Keeps one process-wide set of the addresses being refreshed: a successful claim inserts its
 * address, and the guard it returns erases that address when destroyed, so a claim lasts exactly
 * as long as its guard.
 */
#include "catalogue/source_refresh_claim.hpp"

#include <set>
#include <utility>

#include "base/breakable_mutex.hpp"

namespace keldo::catalogue {

namespace {

base::BreakableMutex<std::set<std::string, std::less<>>>& claimed_sources() {
  static base::BreakableMutex<std::set<std::string, std::less<>>> claimed;
  return claimed;
}

}  // namespace

base::Result<SourceRefreshClaim> claim_source_refresh(std::string_view source_url) {
  auto guard = claimed_sources().lock();
  if (!guard) return std::unexpected(base::text_error(kRefreshClaimUnavailable));
  if ((*guard)->contains(source_url)) return std::unexpected(base::text_error(kRefreshAlreadyRunning));
  (*guard)->emplace(source_url);
  return SourceRefreshClaim(std::string(source_url));
}

// The moved-from guard gives up held_, so its destructor erases nothing and the address is
// released once, by the new owner.
SourceRefreshClaim::SourceRefreshClaim(SourceRefreshClaim&& other) noexcept
    : source_url_(std::move(other.source_url_)), held_(std::exchange(other.held_, false)) {}

SourceRefreshClaim::~SourceRefreshClaim() {
  if (!held_) return;
  // A broken lock leaves the set as it is: its contents can no longer be trusted either way.
  auto guard = claimed_sources().lock();
  if (guard) (*guard)->erase(source_url_);
}

}  // namespace keldo::catalogue

// The process-wide single-flight claim of a source address: at most one refresh of a series runs at a time in
// this process. A claim is a guard that holds its address in one shared set and gives it back when dropped.
//
// The set sits behind one breakable mutex held only for a moment; it does not span processes (the database's
// request sequences order refreshes across processes). Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldo::catalogue {

class SourceRefreshClaim {
 public:
  SourceRefreshClaim(SourceRefreshClaim&& other) noexcept;
  SourceRefreshClaim& operator=(SourceRefreshClaim&&) = delete;
  SourceRefreshClaim(const SourceRefreshClaim&) = delete;
  SourceRefreshClaim& operator=(const SourceRefreshClaim&) = delete;
  ~SourceRefreshClaim();

  const std::string& source_url() const { return source_url_; }

 private:
  friend base::Result<SourceRefreshClaim> claim_source_refresh(std::string_view source_url);
  explicit SourceRefreshClaim(std::string source_url) : source_url_(std::move(source_url)), held_(true) {}
  std::string source_url_;
  bool held_ = false;
};

// "Aggiornamento della fonte già in corso" while another claim holds the address; "Controllo fonte non
// disponibile" when the set's lock is broken.
base::Result<SourceRefreshClaim> claim_source_refresh(std::string_view source_url);

inline constexpr const char* kRefreshAlreadyRunning = "Aggiornamento della fonte già in corso";
inline constexpr const char* kRefreshClaimUnavailable = "Controllo fonte non disponibile";

}  // namespace keldo::catalogue

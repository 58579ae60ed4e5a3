// Small helpers shared by the observation and follow ledgers' implementations.
#pragma once

#include <expected>

#include "base/result.hpp"

namespace keldo::storage::ledger {

// The error of a failed result, handed on unchanged.
using base::pass;

}  // namespace keldo::storage::ledger

// Evaluates a Result expression and returns its error from the enclosing function; yields nothing.
#define KELDO_LEDGER_CHECK(expr)                                        \
  do {                                                                  \
    if (auto keldo_ledger_r = (expr); !keldo_ledger_r)                  \
      return std::unexpected(std::move(keldo_ledger_r).error());        \
  } while (false)

// The one frame of the async library commands, on the pool thread their body runs on: refuse while the
// program exits ("Uscita in corso.", nothing logged), open the command's diagnostics operation, resolve the
// data root, run the operation, log its outcome and answer. A failure reaches the page only through
// `user_error_text`; the full error stays in the log. An operation that throws counts as a lost task: the
// generic text, and "desktop library worker unavailable" in the log.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "commands/dispatch.hpp"
#include "records/codec.hpp"

namespace keldo::commands {

using LibraryOperation = std::function<base::Result<base::json::Value>(const std::filesystem::path& data_root)>;

// `operation_name` empty means "desktop_" and the command name.
void run_library_command(Call& call, LibraryOperation operation, std::string_view operation_name = {});

// One step of the frame that does not answer on success: the exiting refusal, the operation under its own
// diagnostics operation, the failure answered as the frame answers it. The result, or nothing once answered.
std::optional<base::json::Value> run_library_step(Call& call, const LibraryOperation& operation,
                                                  std::string_view operation_name = {});

// A reply record as the page reads it: the record's writer, keys in declared order.
base::json::Value reply_value(std::string_view compact_json);

template <class R>
base::json::Value record_reply(const R& record) {
  return reply_value(records::write(record));
}

// An operation's outcome as the frame answers it: the record's reply, or the error unchanged.
template <class R>
base::Result<base::json::Value> as_reply(base::Result<R> result) {
  if (!result) return std::unexpected(result.error());
  return record_reply(*result);
}

// The frame's text for a state the program never registered.
std::string state_not_managed_text(std::string_view command);

}  // namespace keldo::commands

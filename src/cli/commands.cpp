#include "cli/commands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "catalogue/series_page.hpp"
#include "cli/cli_main.hpp"
#include "cli/limited_file.hpp"
#include "cli/reports.hpp"

namespace keldo::cli {

base::Result<void> print_stdout(std::string_view text) {
  std::string block(text);
  block += '\n';
  if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() || std::fflush(stdout) != 0) {
    return base::fail(std::string("Unable to write the report to standard output: ") + std::strerror(errno));
  }
  return {};
}

namespace {

base::Result<void> scrape(const std::vector<std::string>& words) {
  auto html = read_limited_file(words[1]);
  if (!html) return std::unexpected(html.error());
  auto series = catalogue::parse_series_page(*html, words[2]);
  if (!series) return std::unexpected(series.error());
  return print_report(scrape_report(*series));
}

base::Result<void> providers(const std::vector<std::string>& words) {
  if (words.size() == 1) return print_report(providers_report());
  return print_report(provider_address_report(words[1]));
}

}  // namespace

base::Result<void> run_command(const CommandContext& context) {
  const auto& words = context.invocation.arguments;
  switch (context.checked.command) {
    case Command::help:
    case Command::exit:
      return {};
    case Command::scrape: return scrape(words);
    case Command::providers: return providers(words);
    default:
      break;
  }
  return base::fail("Command not available in this build yet");
}

}  // namespace keldo::cli

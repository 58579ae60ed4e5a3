// Reading back what a program wrote to its diagnostics logs, for tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace keldo::test {

// Every event of every log file in the folder (or of the one file), in file order.
inline std::vector<base::json::Value> log_events(const std::filesystem::path& where) {
  std::vector<base::json::Value> out;
  if (!std::filesystem::exists(where)) return out;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(where)) {
    for (const auto& entry : std::filesystem::directory_iterator(where)) files.push_back(entry.path());
  } else {
    files.push_back(where);
  }
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = base::json::parse(line)) out.push_back(std::move(*v));
    }
  }
  return out;
}

inline std::string text_of(const base::json::Value& v, std::string_view key) {
  const auto* member = v.find(key);
  return member && member->is_string() ? *member->as_string() : std::string();
}

// The phase events, in order.
inline std::vector<base::json::Value> phase_events(const std::filesystem::path& where) {
  std::vector<base::json::Value> out;
  for (auto& e : log_events(where))
    if (text_of(e, "event") == "phase") out.push_back(std::move(e));
  return out;
}

inline std::vector<std::string> logged_phases(const std::filesystem::path& where) {
  std::vector<std::string> out;
  for (const auto& e : phase_events(where)) out.push_back(text_of(e, "phase"));
  return out;
}

}  // namespace keldo::test

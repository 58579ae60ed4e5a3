/*
 * Names threads and reports exceptions that end them. The full name is kept in thread-local
 * storage, while the system gets a form cut to its length limit. Reporting tries the caller's
 * handler first and uses standard error when there is none or it throws.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace keldo::base {

namespace {

constexpr std::string_view kPrefix = "kel-do-";
constexpr std::size_t kRoleBytes = kMaxOsThreadNameBytes - kPrefix.size();

thread_local std::string t_full_name;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cuts at a byte count without splitting a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t bytes) {
  // Past this return s[bytes] exists: it is the first byte dropped, and while it is a continuation
  // byte the cut moves back.
  if (s.size() <= bytes) return s;
  while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
  return s.substr(0, bytes);
}

// Keeps the first byte of each word but the last, then a dash and as much of the last word as
// fits: "download-worker-12" starts with "dw-". Empty words between dashes are skipped, and a role
// with fewer than two words is simply cut.
std::string shorten_role(std::string_view role) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= role.size();) {
    std::size_t end = role.find('-', start);
    if (end == std::string_view::npos) end = role.size();
    if (end > start) words.push_back(role.substr(start, end - start));
    start = end + 1;
  }
  if (words.size() < 2) return std::string(cut(role, kRoleBytes));
  std::string head;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) head.push_back(words[i][0]);
  // Capping the initials at half the space leaves room for the last word, however many words come
  // before it.
  head = std::string(cut(head, kRoleBytes / 2));
  head.push_back('-');
  const std::size_t room = kRoleBytes - head.size();
  std::string_view last = words.back();
  // A long number keeps its final digits, the ones that tell numbered threads apart.
  if (all_digits(last) && last.size() > room) return head + std::string(last.substr(last.size() - room));
  return head + std::string(cut(last, room));
}

}  // namespace

std::string os_thread_name(std::string_view full_name) {
  if (full_name.size() <= kMaxOsThreadNameBytes) return std::string(full_name);
  if (full_name.starts_with(kPrefix)) return std::string(kPrefix) + shorten_role(full_name.substr(kPrefix.size()));
  return std::string(cut(full_name, kMaxOsThreadNameBytes));
}

std::string set_current_thread_name(std::string_view full_name) {
  t_full_name = std::string(full_name);
  std::string os_name = os_thread_name(full_name);
  pthread_setname_np(pthread_self(), os_name.c_str());
  return os_name;
}

// The reference is to the calling thread's own string, which is empty until a name is set and ends
// with the thread.
const std::string& current_thread_name() { return t_full_name; }

namespace detail {

// error must hold an exception, as std::rethrow_exception requires.
void report_panic(std::string_view thread_name, std::exception_ptr error, const PanicHandler& on_panic) {
  if (on_panic) {
    try {
      on_panic(thread_name, error);
      return;
    } catch (...) {
      // A failing handler falls back to the plain report below.
    }
  }
  std::string what = "unknown exception";
  try {
    // Rethrowing is how the type behind an exception_ptr is reached; anything not derived from
    // std::exception keeps the default text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fputs(fmt::format("thread {} ended by an exception: {}\n", thread_name, what).c_str(), stderr);
}

}  // namespace detail

}  // namespace keldo::base

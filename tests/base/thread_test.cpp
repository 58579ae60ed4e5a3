/*
 * Tests threads that carry a full name and a shortened one for the operating system. It also
 * checks that an exception from the body reaches a handler and that a body can take a stop token.
 * Results are read only after the thread has been joined.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace keldo::base;

TEST(ThreadName, LongNamesKeepThePrefixAndStayApart) {
  struct Case {
    const char* full;
    const char* os;
  } cases[] = {
      {"kel-do-notify", "kel-do-notify"},  // fits: unchanged
      {"kel-do-download-coordinator", "kel-do-d-coordi"},
      {"kel-do-followed-scheduler", "kel-do-f-schedu"},
      {"kel-do-tray-shell-probe", "kel-do-ts-probe"},
      {"kel-do-instance-signal", "kel-do-i-signal"},
      {"kel-do-notifications", "kel-do-notifica"},
      {"kel-do-download-123456789", "kel-do-d-456789"},  // ids keep their distinguishing end
      {"kel-do-download-987", "kel-do-d-987"},
      {"some-other-long-thread-name", "some-other-long"},
  };
  // Middle words shrink to their initials and the last word is cut to fit 15 bytes:
  // download-coordinator becomes d-coordi. A number loses its front instead, so 123456789 keeps
  // 456789. Names without the kel-do- prefix are simply cut.
  for (const auto& c : cases) {
    EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
    EXPECT_LE(os_thread_name(c.full).size(), kMaxOsThreadNameBytes);
  }
  // A plain cut at 15 bytes would give kel-do-download for both.
  EXPECT_NE(os_thread_name("kel-do-download-1000001"), os_thread_name("kel-do-download-1000002"));
}

TEST(ThreadName, SpawnedThreadCarriesBothNames) {
  std::string full, os;
  spawn_named_thread("kel-do-download-coordinator", [&] {
    full = current_thread_name();
    // Room for the 15 bytes of a name and its closing null.
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    os = buffer;
  }).join();
  EXPECT_EQ(full, "kel-do-download-coordinator");
  EXPECT_EQ(os, "kel-do-d-coordi");
}

TEST(ThreadName, ExceptionInTheBodyGoesToTheHandlerNotTerminate) {
  std::string seen_name, seen_what;
  spawn_named_thread(
      "kel-do-worker",
      [] { throw std::runtime_error("boom"); },
      [&](std::string_view name, std::exception_ptr e) {
        seen_name = name;
        try {
          // Rethrowing is the way to reach the text held by an exception_ptr.
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          seen_what = ex.what();
        }
      })
      .join();
  EXPECT_EQ(seen_name, "kel-do-worker");
  EXPECT_EQ(seen_what, "boom");
}

TEST(ThreadName, BodyMayTakeAStopToken) {
  std::atomic<bool> stopped{false};
  {
    auto t = spawn_named_thread("kel-do-stoppable", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }  // jthread requests stop and joins
  EXPECT_TRUE(stopped.load());
}

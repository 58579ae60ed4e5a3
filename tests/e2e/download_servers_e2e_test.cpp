// kel-do download against media hosts that would hold a worker or its memory: a body that drips, a head that
// announces a length no disk holds. The worker must end on its own, in bounded time and memory, and say why.
#include <chrono>
#include <string>
#include <vector>

#include "download_e2e_fixture.hpp"

namespace {

using namespace keldo::test::e2e::downloads;
using namespace std::chrono_literals;

// A body that arrives too slowly to ever finish fails within two time-outs, whether it trickles a byte a second
// or a steady few kilobytes: the worker's slot is never held for ever.
TEST_F(KelDoDownload, ADrippingBodyFailsAsAStallWithinTwoTimeOuts) {
  struct Case {
    std::string name;
    std::uint64_t rate;
  };
  const std::vector<Case> cases = {{"a byte a second", 1}, {"ten kilobytes a second", 10'000}};
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    urls.push_back(add_series("goccia" + std::to_string(i) + ".Gg", "Goccia " + std::to_string(i), 1, 4 * 1024 * 1024,
                              300 + 10 * i));
    ASSERT_EQ(run({"add", urls.back()}).exit_status, 0) << failures();
  }
  choose_library();
  constexpr auto kTimeout = 3000ms;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& served = served_["Goccia " + std::to_string(i) + "/1"];
    keldo::test::MediaFaults drip;
    drip.bytes_per_second = cases[i].rate;
    media_.set_faults(kCdn, served.path, drip);
    auto o = options();
    o.environment["KEL_DO_DOWNLOAD_TIMEOUT_MS"] = std::to_string(kTimeout.count());
    auto r = keldo::test::run_program(KELDO_KEL_DO, {"download", urls[i]}, o);
    const auto ended = std::chrono::steady_clock::now();
    const auto asked = media_.requests_for(served.path);
    ASSERT_FALSE(asked.empty()) << r.standard_error << failures();
    EXPECT_LT(ended - asked.front().time, 2 * kTimeout) << "measured from the media request";
    auto report = json::parse(r.standard_output);
    ASSERT_TRUE(report) << r.standard_output << r.standard_error;
    const auto& item = report->find("requests")->as_array()->at(0).find("items")->as_array()->at(0);
    EXPECT_EQ(*item.find("state")->as_string(), "failed") << r.standard_output;
    EXPECT_NE(worker_messages().find("Il server download non ha risposto entro il limite"), std::string::npos);
    EXPECT_TRUE(published().empty());
    fs::remove_all(dir_.path() / "logs");
  }
}

// A head that announces a petabyte or eight gigabytes sizes nothing: under an address-space limit far below the
// announced length the worker ends with a reason (never "panic") and publishes nothing.
TEST_F(KelDoDownload, AnAnnouncedLengthNeverSizesMemory) {
  constexpr std::uint64_t kSize = 1024 * 1024;
  const std::vector<std::uint64_t> lengths = {1'000'000'000'000'000ULL, 8'000'000'000ULL};
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    urls.push_back(add_series("vasto" + std::to_string(i) + ".Vv", "Vasto " + std::to_string(i), 1, kSize, 400 + i));
    ASSERT_EQ(run({"add", urls.back()}).exit_status, 0) << failures();
  }
  choose_library();
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    const auto& served = served_["Vasto " + std::to_string(i) + "/1"];
    keldo::test::MediaFaults lie;
    lie.content_length = lengths[i];
    media_.set_faults(kCdn, served.path, lie);
    // Two gigabytes of address space: room for the program's threads and libraries, not for the announced body.
    // AddressSanitizer reserves terabytes of shadow memory at start, so there the limit would stop the program
    // before it runs; the outcome and the absence of a publication are still checked.
#if defined(__SANITIZE_ADDRESS__)
    auto r = keldo::test::run_program(KELDO_KEL_DO, {"download", urls[i]}, options());
#else
    auto r = keldo::test::run_program("/usr/bin/prlimit", {"--as=2147483648", "--", KELDO_KEL_DO, "download", urls[i]},
                                      options());
#endif
    const auto ended = events("download_worker_end");
    ASSERT_FALSE(ended.empty()) << failures();
    for (const auto& e : ended) EXPECT_NE(*e.find("details")->find("outcome")->as_string(), "panic");
    auto report = json::parse(r.standard_output);
    ASSERT_TRUE(report) << r.standard_output << r.standard_error;
    const auto& item = report->find("requests")->as_array()->at(0).find("items")->as_array()->at(0);
    EXPECT_NE(*item.find("state")->as_string(), "completed") << r.standard_output;
    EXPECT_TRUE(published().empty()) << "nothing published from a body shorter than announced";
    fs::remove_all(dir_.path() / "logs");
    media_.set_faults(kCdn, served.path, {});
  }
}

}  // namespace

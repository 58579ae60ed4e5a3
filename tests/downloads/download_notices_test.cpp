// Delivery of download notices from a real library database: one a pass in key order, dropped silently when
// they no longer apply, never shown twice, a malformed row consumed and logged instead of blocking the others.
#include "downloads/download_notices.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "storage/data_root.hpp"
#include "storage/download_notifications.hpp"
#include "storage/library_database.hpp"
#include "storage/settings.hpp"
#include "temp_dir.hpp"

namespace keldo::downloads {
namespace {

using namespace std::chrono_literals;

// The delivery loop calls show() on its own thread while the test reads from another. The mutex
// covers both lists, and the getters return copies, so no reference is used after the lock is
// released.
class RecordingSink final : public NotificationSink {
 public:
  explicit RecordingSink(const base::Clock* clock = nullptr) : clock_(clock) {}
  base::Result<void> show(const records::Notice& notice) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(notice);
    // Taken under the same lock as the notice, so times_[i] belongs to shown_[i]. Without a clock
    // times_ stays empty.
    if (clock_) times_.push_back(clock_->steady_now());
    return {};
  }
  std::vector<records::Notice> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<base::SteadyTime> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  // Not owned: the clock has to outlive the sink, so a test declares it first.
  const base::Clock* clock_;
  std::mutex mutex_;
  std::vector<records::Notice> shown_;
  std::vector<base::SteadyTime> times_;
};

class Notices : public ::testing::Test {
 protected:
  // The last argument of setenv overwrites a value left by an earlier test, so the variable names
  // the directory whose database is opened next.
  void SetUp() override {
    ::setenv("KEL_DO_DATA_ROOT", dir_.path().c_str(), 1);
    auto db = storage::open_library_database(dir_.path());
    ASSERT_TRUE(db) << db.error().internal;
    db_ = std::make_unique<storage::CacheDatabase>(std::move(*db));
  }
  storage::Connection& c() { return db_->connection(); }
  // The id is chosen by the test because the settings keys end in it. Source address and episode
  // key are derived from it, so two items never share them: id 9 gives "s.9" and "9".
  void item(std::int64_t id, const char* state) {
    ASSERT_TRUE(c().execute("INSERT INTO download_item(id,source_url,presence,episode_key,state,created_at) "
                            "VALUES(?,?,1,?,?,0)",
                            id, "https://www.animeworld.so/play/s." + std::to_string(id), std::to_string(id), state));
  }
  // Stores key suffix and value unchecked, which lets a test plant an id such as "2x" or a body
  // that is no notice.
  void pending(const std::string& id_part, const std::string& value) {
    ASSERT_TRUE(storage::put_setting(c(), std::string(storage::kPendingNotificationPrefix) + id_part, value));
  }
  void notice(std::int64_t id, const char* state, const std::string& series) {
    item(id, state);
    pending(std::to_string(id), records::serialize_download_notice({series, std::to_string(id)}));
  }
  std::optional<std::string> setting(const std::string& key) { return storage::get_setting(c(), key).value_or(std::nullopt); }
  std::optional<std::string> claimed(const std::string& id) {
    return setting(std::string(storage::kClaimedNotificationPrefix) + id);
  }
  std::int64_t pending_count() {
    // A failed query ends as -1, so it cannot be mistaken for an empty queue.
    return c().query_int64("SELECT count(*) FROM settings WHERE key GLOB 'download.notification.pending.*'")
        .value_or(std::nullopt)
        .value_or(-1);
  }

  test::TempDir dir_;
  std::unique_ptr<storage::CacheDatabase> db_;
  // Atomic because the test sets it while the loop thread reads it.
  std::atomic<bool> stop_{false};
};

TEST_F(Notices, OneRowAPassInKeyOrderAtThePace) {
  // Written in the opposite order to the expected delivery, so insertion order cannot make the
  // test pass.
  notice(9, "completed", "Nove");
  notice(10, "completed", "Dieci");
  base::ManualClock clock;
  RecordingSink sink(&clock);
  NotificationSinkSlot slot;
  // The sink lives on the stack, so the shared_ptr gets a deleter that does nothing.
  ASSERT_TRUE(slot.install(std::shared_ptr<NotificationSink>(&sink, [](NotificationSink*) {})));
  NotificationLoop loop;
  loop.slot = &slot;
  loop.stop = &stop_;
  loop.clock = &clock;
  const auto root = dir_.path();
  // Keeps the loop's own connection alive between calls. The pointer handed out stays valid
  // because the optional is filled once and shared with the lambda.
  auto kept = std::make_shared<std::optional<storage::Connection>>();
  loop.open_connection = [root, kept]() -> base::Result<storage::Connection*> {
    if (!*kept) {
      auto path = storage::database_path(root);
      if (!path) return std::unexpected(path.error());
      auto opened = storage::Connection::open(*path);
      if (!opened) return std::unexpected(opened.error());
      kept->emplace(std::move(*opened));
    }
    return &**kept;
  };
  std::thread thread([&] { run_notification_loop(loop); });
  // Once the loop waits on the clock its first pass is over, so the count below cannot race with
  // it.
  clock.wait_for_waiters(1);
  EXPECT_EQ(sink.shown().size(), 1u);
  clock.advance(149ms);
  clock.wait_for_waiters(1);
  EXPECT_EQ(sink.shown().size(), 1u) << "not before the pace";
  clock.advance(1ms);
  // The wake-up happens on another thread, so this polls in real time. The limit of 2000 short
  // sleeps turns a missing notice into a failed check instead of a hang.
  for (int i = 0; i < 2000 && sink.shown().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  // Set before the clock moves, so the loop finds the flag when it wakes. The other way round it
  // could start another wait that nobody ends, and join() would block.
  stop_ = true;
  clock.advance(150ms);
  thread.join();
  auto shown = sink.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].series, "Dieci") << "keys sort as text: 10 before 9";
  EXPECT_EQ(shown[1].series, "Nove");
  // Exact, because manual time moves only by the two advances: 149 + 1.
  EXPECT_EQ(sink.times()[1] - sink.times()[0], 150ms);
  EXPECT_EQ(claimed("9"), "1");
  EXPECT_EQ(claimed("10"), "1");
  EXPECT_EQ(pending_count(), 0);
}

TEST_F(Notices, RowsThatNoLongerApplyAreConsumedSilently) {
  notice(1, "verify", "In verifica");
  notice(2, "completed", "Già annunciato");
  ASSERT_TRUE(storage::put_setting(c(), std::string(storage::kClaimedNotificationPrefix) + "2", "1"));
  notice(3, "completed", "Spento");
  RecordingSink sink;
  // The setting in force before each pass. The third row needs it off, and put_setting writes it
  // directly because set_download_notifications would itself drop the pending rows and leave that
  // pass nothing to handle.
  std::vector<bool> enabled_before = {true, true, false};
  for (int i = 0; i < 3; ++i) {
    if (!enabled_before[i]) {
      ASSERT_TRUE(storage::put_setting(c(), storage::kDownloadNotificationsKey, "false"));
    }
    auto handled = deliver_pending_notification(c(), &sink, stop_);
    ASSERT_TRUE(handled) << handled.error().internal;
    // true means that a row was consumed, not that a notice was shown.
    EXPECT_TRUE(*handled);
  }
  EXPECT_TRUE(sink.shown().empty());
  for (const char* id : {"1", "2", "3"}) EXPECT_EQ(claimed(id), "1") << id;
  EXPECT_EQ(pending_count(), 0);
  auto none = deliver_pending_notification(c(), &sink, stop_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // While stopping nothing is read or consumed.
  notice(4, "completed", "Dopo");
  stop_ = true;
  // value_or(true) makes a failed call fail the check as well.
  EXPECT_FALSE(deliver_pending_notification(c(), &sink, stop_).value_or(true));
  EXPECT_EQ(pending_count(), 1);
}

TEST_F(Notices, SwitchingOffDropsPendingRowsForGood) {
  for (std::int64_t id : {5, 6, 7}) notice(id, "completed", "Serie");
  ASSERT_TRUE(storage::set_download_notifications(c(), false));
  // The rows go during the switch itself, before any delivery pass, and their claimed rows keep
  // them from coming back when notices are switched on again.
  EXPECT_EQ(pending_count(), 0);
  for (const char* id : {"5", "6", "7"}) EXPECT_EQ(claimed(id), "1") << id;
  ASSERT_TRUE(storage::set_download_notifications(c(), true));
  RecordingSink sink;
  EXPECT_FALSE(deliver_pending_notification(c(), &sink, stop_).value_or(true));
  EXPECT_TRUE(sink.shown().empty());
}

TEST_F(Notices, AMalformedRowIsConsumedAndLoggedAndTheNextOneShown) {
  auto log = storage::open_diagnostic_log(dir_.path() / "logs", "desktop", "notices");
  ASSERT_TRUE(log) << log.error().internal;
  // Three different defects: a valid id with an unreadable body, then two readable bodies under
  // ids that do not parse.
  pending("1", "not a notice");
  pending("2x", R"({"series":"S","episode":"1"})");
  pending("99999999999999999999", R"({"series":"S","episode":"1"})");
  notice(3, "completed", "Tom & Jerry");
  RecordingSink sink;
  // Keys sort as text: "1", "2x", "3", "9999…": the two bad rows before the good one hold nothing back.
  for (std::size_t pass = 0; pass < 4; ++pass) {
    auto handled = deliver_pending_notification(c(), &sink, stop_, *log);
    ASSERT_TRUE(handled) << handled.error().internal;
    EXPECT_TRUE(*handled);
    // Passes 0 and 1 consume "1" and "2x", pass 2 shows item 3, and pass 3 consumes the long id
    // without adding a notice.
    EXPECT_EQ(sink.shown().size(), pass >= 2 ? 1u : 0u) << "pass " << pass;
  }
  ASSERT_EQ(sink.shown().size(), 1u);
  EXPECT_EQ(sink.shown()[0].series, "Tom & Jerry");
  EXPECT_EQ(pending_count(), 0);
  EXPECT_EQ(claimed("1"), "1") << "an id that parses gets its claimed row";
  EXPECT_EQ(claimed("2x"), std::nullopt);
  EXPECT_EQ(claimed("99999999999999999999"), std::nullopt) << "beyond a 64-bit id";

  std::string text;
  // Reads whatever files the log directory holds, so the check does not depend on the log's file
  // name.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  std::size_t count = 0;
  for (std::size_t at = text.find("download_notification_invalid"); at != std::string::npos;
       at = text.find("download_notification_invalid", at + 1))
    ++count;
  // One entry for each of the three bad rows; the good one adds none.
  EXPECT_EQ(count, 3u) << text;
  EXPECT_NE(text.find("Identità notifica non valida"), std::string::npos);
}

}  // namespace
}  // namespace keldo::downloads

// A file fetched over several connections: the split, the answers a segment must have, and the attempt against
// hosts that serve ranges, that do not, and whose file changes between requests or between a stop and a resume.
#include "downloads/segmented_transfer.hpp"

#include <gtest/gtest.h>

#include <set>

#include "attempt_fixture.hpp"
#include "downloads/download_errors.hpp"
#include "downloads/segments.hpp"

namespace keldo::downloads::test {
namespace {

TEST(SegmentPieces, PlanCoversTheFileOnWholeChunks) {
  struct Case {
    std::uint64_t total, connections, minimum;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;  // first, last
  };
  const std::uint64_t MiB = 1024 * 1024;
  const std::vector<Case> cases = {
      {64 * MiB, 4, 16 * MiB, {{0, 16 * MiB - 1}, {16 * MiB, 32 * MiB - 1}, {32 * MiB, 48 * MiB - 1}, {48 * MiB, 64 * MiB - 1}}},
      {40 * MiB, 4, 16 * MiB, {{0, 20 * MiB - 1}, {20 * MiB, 40 * MiB - 1}}},  // two of at least the minimum
      {31 * MiB, 4, 16 * MiB, {}},                                           // one segment: not split
      {64 * MiB, 1, 16 * MiB, {}},                                           // one connection
      {100001, 3, 1, {{0, 65535}, {65536, 100000}}},  // boundaries on chunks: the third would be empty
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& s : plan_segments(c.total, c.connections, c.minimum)) got.emplace_back(s.first, s.last);
    EXPECT_EQ(got, c.expected) << c.total << "/" << c.connections;
  }
}

TEST(SegmentPieces, OnlyTheExactRangeOfTheSameFileIsASegment) {
  EXPECT_TRUE(ranges_accepted("bytes"));
  EXPECT_TRUE(ranges_accepted("none, Bytes"));
  EXPECT_FALSE(ranges_accepted("none"));
  EXPECT_FALSE(ranges_accepted(std::nullopt));
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  EXPECT_TRUE(strong_validator("\"v1\"", std::nullopt));
  EXPECT_TRUE(strong_validator(date, "Wed, 21 Oct 2015 07:28:01 GMT"));
  EXPECT_FALSE(strong_validator(date, date)) << "a date as new as the answer may hide a change in that second";
  EXPECT_FALSE(strong_validator(date, std::nullopt));
  EXPECT_FALSE(strong_validator("W/\"v1\"", std::nullopt));

  const SegmentAnswer good{206, "bytes 100-199/1000", "100", "\"v1\""};
  EXPECT_TRUE(segment_answer_fits(good, 100, 199, 1000, "\"v1\""));
  struct Case {
    const char* name;
    SegmentAnswer answer;
  };
  const std::vector<Case> wrong = {
      {"whole file", {200, std::nullopt, "1000", "\"v1\""}},
      {"other start", {206, "bytes 101-199/1000", "99", "\"v1\""}},
      {"other total", {206, "bytes 100-199/1001", "100", "\"v1\""}},
      {"open end", {206, "bytes 100-999/1000", "900", "\"v1\""}},
      {"length off", {206, "bytes 100-199/1000", "101", "\"v1\""}},
      {"changed file", {206, "bytes 100-199/1000", "100", "\"v2\""}},
      {"no validator", {206, "bytes 100-199/1000", "100", std::nullopt}},
  };
  for (const auto& c : wrong) EXPECT_FALSE(segment_answer_fits(c.answer, 100, 199, 1000, "\"v1\"")) << c.name;

  std::vector<Segment> held = {{0, 99, 10, std::string(64, 'a')}, {100, 199, 0, ""}};
  const std::string digest = segments_digest(held);
  EXPECT_TRUE(segments_consistent(held, 200, 10, digest));
  EXPECT_FALSE(segments_consistent(held, 201, 10, digest)) << "a gap at the end";
  EXPECT_FALSE(segments_consistent(held, 200, 11, digest)) << "the attempt row names other bytes";
  auto other = held;
  other[0].received = 11;
  EXPECT_FALSE(segments_consistent(other, 200, 11, digest)) << "rows that are not the attempt row's";
  other = held;
  other[1].checkpoint = std::string(64, 'b');
  EXPECT_FALSE(segments_consistent(other, 200, 10, segments_digest(other))) << "a digest of no bytes";
}

struct SegmentedAttempt : AttemptFixture {
  void SetUp() override {
    AttemptFixture::SetUp();
    connections = 4;
    segment_minimum = 256 * 1024;  // four segments of the 1 MiB episode
  }
  // The ranges asked, in order, and whether each carried the file's validator.
  std::vector<std::string> ranges(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto log = requests();
    for (std::size_t i = from; i < log.size(); ++i) {
      out.push_back(log[i].range.value_or("-"));
      if (log[i].range) {
        EXPECT_EQ(log[i].if_range, media.etag(kMediaHost, kMediaPath)) << *log[i].range;
      }
    }
    return out;
  }
  // The stored segments of the newest attempt row: "first+received-last" for each unfinished one.
  std::set<std::string> unfinished() {
    std::set<std::string> out;
    auto stmt = c().prepare(
        "SELECT first+received,last FROM download_segment WHERE (item_id,attempt)=(SELECT item_id,attempt FROM "
        "download_attempt ORDER BY rowid DESC LIMIT 1) AND first+received<=last");
    EXPECT_TRUE(stmt);
    for (;;) {
      auto row = stmt ? stmt->step() : Result<bool>(false);
      EXPECT_TRUE(row);
      if (!row || !*row) return out;
      out.insert("bytes=" + std::to_string(stmt->column_int64(0)) + "-" + std::to_string(stmt->column_int64(1)));
    }
  }
};

TEST_F(SegmentedAttempt, AHostServingRangesGetsTheFileInSegmentsAndOthersGetOneConnection) {
  struct Case {
    const char* name;
    MediaFaults faults;
    std::uint64_t connections;
    std::vector<std::string> asked;
    const char* mode;
  };
  MediaFaults weak, whole;
  weak.etag = keldo::test::Validator::weak;
  whole.ignore_range = true;
  const std::vector<Case> cases = {
      {"ranges and a strong tag", {}, 4,
       {"-", "bytes=327680-655359", "bytes=655360-983039", "bytes=983040-1060920"}, "segments"},
      {"two connections", {}, 2, {"-", "bytes=589824-1060920"}, "segments"},
      {"one connection set", {}, 1, {"-"}, "sequential"},
      {"a weak tag", weak, 4, {"-"}, "sequential"},
      {"ranges answered whole", whole, 4, {"-", "bytes=327680-655359"}, "sequential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = requests().size();
    media.set_faults(kMediaHost, kMediaPath, c.faults);
    connections = c.connections;
    auto done = attempt({}, 65536);
    ASSERT_TRUE(done) << done.error().internal;
    expect_completed();
    EXPECT_EQ(measured.mode, c.mode);
    EXPECT_EQ(ranges(before), c.asked);
    // The episode missing and wanted again for the next case.
    fs::remove(published());
    run("UPDATE download_item SET state='queued',proof=NULL WHERE id=?", item);
    run("UPDATE download_interest SET active=1 WHERE item_id=?", item);
    run("UPDATE download_request SET state='active',terminal_result=NULL,finished_at=NULL");
  }
}

TEST_F(SegmentedAttempt, AValidatorChangedBetweenTheRequestsKeepsTheFileOnOneConnection) {
  // The file changes right after the first answer: the segments' If-Range no longer matches, so they come back
  // whole, and the first answer is read to its end alone.
  MediaFetch plain = http_media_fetch(*client);
  MediaFetch changing = [&](const std::string& url, const std::optional<std::string>& range,
                            const std::optional<std::string>& if_range) {
    auto body = plain(url, range, if_range);
    MediaFaults next;
    next.content_generation = 1;
    media.set_faults(kMediaHost, kMediaPath, next);
    return body;
  };
  auto done = attempt_with(changing, {});
  ASSERT_TRUE(done) << done.error().internal;
  EXPECT_EQ(measured.mode, "sequential");
  EXPECT_EQ(file_text(published()), served()) << "the bytes of the first answer's file";
}

TEST_F(SegmentedAttempt, AStoppedSegmentedFileResumesEachSegmentFromItsOwnCheckpoint) {
  // Stopped twice at a checkpoint, as a kill would (the first one each run takes, so some segments are still
  // unfinished whatever the pace of the bodies); each run asks every unfinished segment from the bytes its
  // own checkpoint vouches for.
  ASSERT_FALSE(attempt(stop_after(1)));  // at the first checkpoint: some segments unfinished
  ASSERT_FALSE(unfinished().empty());
  for (int run = 0; run < 2; ++run) {
    const auto wanted = unfinished();
    ASSERT_FALSE(wanted.empty());
    const std::size_t before = requests().size();
    // Bytes past a segment's checkpoint that no checkpoint names: they are written again.
    const std::string& next = *wanted.begin();
    const auto past = std::stoull(next.substr(6, next.find('-') - 6));
    write_into_staging(past, "not checkpointed");
    auto done = run == 0 ? attempt(stop_after(checkpoint() + 1)) : attempt();
    const auto log = ranges(before);
    ASSERT_FALSE(log.empty());
    for (const auto& r : log) EXPECT_TRUE(wanted.contains(r)) << r << " is not a segment's checkpoint";
    if (run == 0) {
      ASSERT_FALSE(done) << "stopped again";
    } else {
      ASSERT_TRUE(done) << done.error().internal;
      EXPECT_EQ(log.size(), wanted.size()) << "every unfinished segment asked once";
    }
  }
  EXPECT_EQ(measured.mode, "segments");
  expect_completed();
  EXPECT_EQ(integer("SELECT count(*) FROM download_segment"), 0) << "the rows go with their attempt";
}

TEST_F(SegmentedAttempt, SegmentBytesNoCheckpointVouchedForAreCutBackBeforeAFreshStart) {
  MediaFaults cut;
  cut.cut_after = 50000;  // every response breaks before its segment's end, its first checkpoint
  media.set_faults(kMediaHost, kMediaPath, cut);
  ASSERT_FALSE(attempt({}, kSize * 2));
  EXPECT_EQ(checkpoint(), 0);
  const auto left = staging_paths();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_GT(fs::file_size(left[0]), 0u);

  media.set_faults(kMediaHost, kMediaPath, {});
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  EXPECT_EQ(file_text(published()), served());
  EXPECT_EQ(fs::file_size(left[0]), 0u) << "nothing vouched for its bytes and nothing could ever resume them";
}

TEST_F(SegmentedAttempt, AFileChangedSinceTheSegmentsCheckpointsIsNeverResumed) {
  ASSERT_FALSE(attempt(stop_after(1)));  // at the first checkpoint: some segments unfinished
  MediaFaults changed;
  changed.content_generation = 1;
  media.set_faults(kMediaHost, kMediaPath, changed);
  auto refused = attempt();
  ASSERT_FALSE(refused);
  EXPECT_EQ(download_error_kind(refused.error()), DownloadErrorKind::resume_unavailable);
  EXPECT_EQ(integer("SELECT count(*) FROM download_attempt WHERE resume_allowed=1 AND received>0"), 0);
  EXPECT_FALSE(fs::exists(published()));

  // The next try starts afresh and gets the new file whole.
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  EXPECT_EQ(file_text(published()), keldo::test::generated_bytes(0, kSize, 7, 1));
}

TEST_F(SegmentedAttempt, ASegmentRangeChangedBeforeItIsReadBackIsNeverCheckpointed) {
  // The first flushed checkpoint's bytes are changed on disk before they are read back: no checkpoint names
  // them, and the next attempt resumes from what the ledger vouches for to the served file.
  AttemptHooks hooks;
  bool changed = false;
  hooks.fault = [&](AttemptStep step, std::uint64_t) -> Result<void> {
    if (step != AttemptStep::flushed || changed) return {};
    changed = true;
    write_into_staging(10, "changed");
    return {};
  };
  auto refused = attempt(std::move(hooks));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(changed);
  EXPECT_EQ(refused.error().text(), "Staging cambiato durante la verifica");
  // No checkpoint was recorded before the change, and none after it can name the changed bytes: whether the
  // next attempt resumes other segments or starts afresh, it ends with the served file.
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().internal;
  EXPECT_EQ(file_text(published()), served());
}

}  // namespace
}  // namespace keldo::downloads::test

// The page's player action record: its internally tagged reading, object and array forms, and its turn into the
// host's action.
#include "player/player_action.hpp"

#include <gtest/gtest.h>

namespace keldo::player {
namespace {

// Names the record type once, so that the tables below hold nothing but JSON text and the expected
// outcome.
base::Result<PlayerActionDto> read_action(std::string_view text) { return records::read<PlayerActionDto>(text); }

// An action may be an object, with its tag in any position, or an array with the tag first and the
// fields after it: ["seek",1000] reads, while ["seek"] and ["seek",1,2] have the wrong number of
// elements. An extra key beside pause is ignored, but an unknown key inside intervals is refused.
TEST(PlayerActionDto, ReadsWhatThePageSendsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: reads
  };
  // Number rows mark the type limits: rate accepts the integer 1, ms refuses 1500.5, and percent
  // refuses 3000000000 because an i32 ends at 2147483647.
  const Case cases[] = {
      {R"({"kind":"seek","ms":1500})", nullptr},
      {R"({"ms":1500,"kind":"seek"})", nullptr},
      {R"(["seek",1000])", nullptr},
      {R"({"kind":"pause","extra":1})", nullptr},
      {R"(["pause"])", nullptr},
      {R"({"kind":"configure_intervals","intervals":{"opening":null,"ending":{"start_seconds":1,"end_seconds":2}}})",
       nullptr},
      {R"({"kind":"configure_aniskip","enabled":false})", nullptr},
      {R"({"kind":"rate","rate":1.25})", nullptr},
      {R"({"kind":"rate","rate":1})", nullptr},
      {R"({"kind":"seek","ms":1500.5})", "i64"},
      {R"({"kind":"seek"})", "missing field `ms`"},
      {R"({"kind":"seek","ms":1,"ms":2})", "duplicate field `ms`"},
      {R"({"kind":"seek","kind":"seek","ms":1})", "duplicate field `kind`"},
      {R"({"ms":1})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":3})", "invalid type"},
      {R"("seek")", "internally tagged enum PlayerActionDto"},
      {R"(7)", "internally tagged enum PlayerActionDto"},
      {R"(["seek"])", "struct variant PlayerActionDto::Seek with 1 element"},
      {R"(["seek",1,2])", "struct variant PlayerActionDto::Seek with 1 element"},
      {R"(["pause",1])", "invalid length"},
      {R"({"kind":"configure_intervals","intervals":{"opening":null,"credits":null}})", "unknown field `credits`"},
      {R"({"kind":"configure_aniskip","enabled":true,"mapping":{"mal_id":1,"episode":2,"duration_ms":3}})",
       "missing field `confirmed`"},
      {R"({"kind":"volume","percent":3000000000})", "i32"},
      {R"({"kind":"configure_intervals","intervals":{},"changed_types":["credits"]})", "unknown variant `credits`"},
  };
  for (const auto& c : cases) {
    auto read = read_action(c.text);
    if (c.error_part == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(read) << c.text << ": " << read.error().text();
    } else {
      // ASSERT leaves the test here if the text was read after all, because the next line needs an
      // error to look into.
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().text().find(c.error_part), std::string::npos) << c.text << ": " << read.error().text();
    }
  }
}

// The message lists the kinds in a fixed order, so adding, renaming or moving one changes this
// text and must be matched here.
TEST(PlayerActionDto, AnUnknownKindListsTheTwentyOneKindsInOrder) {
  auto read = read_action(R"({"kind":"jump"})");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find(
                "unknown variant `jump`, expected one of `play`, `play_current`, `invalidate_target`, `restart`, "
                "`skip_intro`, `skip_ending`, `configure_intervals`, `refresh_aniskip`, `accept_retained_aniskip`, "
                "`configure_aniskip`, `accept_aniskip`, `pause`, `seek`, `volume`, `mute`, `audio_track`, "
                "`subtitle`, `rate`, `retry`, `close`, `status`"),
            std::string::npos)
      << read.error().text();
}

// The host's kinds are not one to one with the page's. invalidate_target reaches the host as a
// plain status, and configure_intervals splits in two: without changed_types it sets both
// intervals, with them only the named ones. A changed type may be written as "ending" or as
// {"ending":null}.
TEST(PlayerActionDto, BecomesTheHostsAction) {
  struct Case {
    const char* text;
    HostActionKind kind;
  };
  const Case cases[] = {
      {R"({"kind":"play"})", HostActionKind::play},
      {R"({"kind":"invalidate_target"})", HostActionKind::status},
      {R"({"kind":"configure_intervals","intervals":{}})", HostActionKind::configure_intervals_both},
      {R"({"kind":"configure_intervals","intervals":{},"changed_types":[{"ending":null}]})",
       HostActionKind::configure_intervals},
      {R"({"kind":"close"})", HostActionKind::close},
      {R"({"kind":"status"})", HostActionKind::status},
      {R"({"kind":"subtitle","id":-1})", HostActionKind::subtitle},
  };
  for (const auto& c : cases) {
    auto read = read_action(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(to_host_action(*read).kind, c.kind) << c.text;
  }
  // Carries its own target and revision, so each must survive the conversion and not only the
  // kind.
  auto retained = to_host_action(*read_action(
      R"({"kind":"accept_retained_aniskip","source_url":"u","episode_key":"1","client_revision":4,"proposal_id":"p"})"));
  EXPECT_EQ(retained.kind, HostActionKind::accept_retained_aniskip);
  EXPECT_EQ(retained.source_url, "u");
  EXPECT_EQ(retained.client_revision, 4u);
  EXPECT_EQ(retained.proposal_id, "p");
  auto changed = to_host_action(*read_action(
      R"({"kind":"configure_intervals","intervals":{"ending":{"start_seconds":1,"end_seconds":2}},"changed_types":["ending"]})"));
  // Stops the test before the index below would read an empty list.
  ASSERT_EQ(changed.changed_types.size(), 1u);
  EXPECT_EQ(changed.changed_types[0], SkipType::ending);
  ASSERT_TRUE(changed.intervals.ending);
  EXPECT_EQ(changed.intervals.ending->end_seconds, 2);
  // A negative position passes through unchanged: neither the reading nor the conversion clamps it
  // to zero.
  EXPECT_EQ(to_host_action(*read_action(R"(["seek",-5])")).ms, -5);
  EXPECT_FLOAT_EQ(to_host_action(*read_action(R"({"kind":"rate","rate":0.75})")).rate, 0.75f);
}

}  // namespace
}  // namespace keldo::player

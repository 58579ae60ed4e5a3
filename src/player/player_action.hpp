// The page's player action record, `PlayerActionDto`: the `action` argument of `player_action`, internally
// tagged by "kind" ({"kind":"seek","ms":1500}, or the array form ["seek",1500]), and its turn into the host's
// own action. The page's invalidate_target has no host kind: the command raises the open generation and asks
// for the status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "player/player_engine.hpp"
#include "records/codec.hpp"
#include "records/skip_records.hpp"

namespace keldo::player {

namespace action {
struct Play {};
struct PlayCurrent {
  std::string source_url;
  std::string episode_key;
  std::uint64_t client_revision = 0;
};
struct InvalidateTarget {};
struct Restart {};
struct SkipIntro {};
struct SkipEnding {};
struct ConfigureIntervals {
  records::LocalIntervals intervals;
  std::optional<std::vector<SkipType>> changed_types;
};
struct RefreshAniskip {
  std::string source_url;
  std::string episode_key;
  std::uint64_t client_revision = 0;
};
struct AcceptRetainedAniskip {
  std::string source_url;
  std::string episode_key;
  std::uint64_t client_revision = 0;
  std::string proposal_id;
};
struct ConfigureAniskip {
  bool enabled = false;
  std::optional<records::Mapping> mapping;
};
struct AcceptAniskip {
  std::string proposal_id;
};
struct Pause {};
struct Seek {
  std::int64_t ms = 0;
};
struct Volume {
  std::int32_t percent = 0;
};
struct Mute {
  bool on = false;
};
struct AudioTrack {
  std::int32_t id = 0;
};
struct Subtitle {
  std::int32_t id = 0;
};
struct Rate {
  float rate = 1.0f;
};
struct Retry {};
struct Close {};
struct Status {};
}  // namespace action

using PlayerActionDto =
    std::variant<action::Play, action::PlayCurrent, action::InvalidateTarget, action::Restart, action::SkipIntro,
                 action::SkipEnding, action::ConfigureIntervals, action::RefreshAniskip, action::AcceptRetainedAniskip,
                 action::ConfigureAniskip, action::AcceptAniskip, action::Pause, action::Seek, action::Volume,
                 action::Mute, action::AudioTrack, action::Subtitle, action::Rate, action::Retry, action::Close,
                 action::Status>;

// The host's action for a page action; invalidate_target becomes status.
HostAction to_host_action(const PlayerActionDto& dto);

}  // namespace keldo::player

namespace keldo::records {

KELDO_UNIT_ENUM(player::SkipType, "opening", "ending");

KELDO_VARIANT(player::action::Play, "PlayerActionDto::Play");
KELDO_VARIANT(player::action::PlayCurrent, "PlayerActionDto::PlayCurrent",
              field("source_url", &player::action::PlayCurrent::source_url),
              field("episode_key", &player::action::PlayCurrent::episode_key),
              field("client_revision", &player::action::PlayCurrent::client_revision));
KELDO_VARIANT(player::action::InvalidateTarget, "PlayerActionDto::InvalidateTarget");
KELDO_VARIANT(player::action::Restart, "PlayerActionDto::Restart");
KELDO_VARIANT(player::action::SkipIntro, "PlayerActionDto::SkipIntro");
KELDO_VARIANT(player::action::SkipEnding, "PlayerActionDto::SkipEnding");
KELDO_VARIANT(player::action::ConfigureIntervals, "PlayerActionDto::ConfigureIntervals",
              field("intervals", &player::action::ConfigureIntervals::intervals),
              field("changed_types", &player::action::ConfigureIntervals::changed_types));
KELDO_VARIANT(player::action::RefreshAniskip, "PlayerActionDto::RefreshAniskip",
              field("source_url", &player::action::RefreshAniskip::source_url),
              field("episode_key", &player::action::RefreshAniskip::episode_key),
              field("client_revision", &player::action::RefreshAniskip::client_revision));
KELDO_VARIANT(player::action::AcceptRetainedAniskip, "PlayerActionDto::AcceptRetainedAniskip",
              field("source_url", &player::action::AcceptRetainedAniskip::source_url),
              field("episode_key", &player::action::AcceptRetainedAniskip::episode_key),
              field("client_revision", &player::action::AcceptRetainedAniskip::client_revision),
              field("proposal_id", &player::action::AcceptRetainedAniskip::proposal_id));
KELDO_VARIANT(player::action::ConfigureAniskip, "PlayerActionDto::ConfigureAniskip",
              field("enabled", &player::action::ConfigureAniskip::enabled),
              field("mapping", &player::action::ConfigureAniskip::mapping));
KELDO_VARIANT(player::action::AcceptAniskip, "PlayerActionDto::AcceptAniskip",
              field("proposal_id", &player::action::AcceptAniskip::proposal_id));
KELDO_VARIANT(player::action::Pause, "PlayerActionDto::Pause");
KELDO_VARIANT(player::action::Seek, "PlayerActionDto::Seek", field("ms", &player::action::Seek::ms));
KELDO_VARIANT(player::action::Volume, "PlayerActionDto::Volume", field("percent", &player::action::Volume::percent));
KELDO_VARIANT(player::action::Mute, "PlayerActionDto::Mute", field("on", &player::action::Mute::on));
KELDO_VARIANT(player::action::AudioTrack, "PlayerActionDto::AudioTrack",
              field("id", &player::action::AudioTrack::id));
KELDO_VARIANT(player::action::Subtitle, "PlayerActionDto::Subtitle", field("id", &player::action::Subtitle::id));
KELDO_VARIANT(player::action::Rate, "PlayerActionDto::Rate", field("rate", &player::action::Rate::rate));
KELDO_VARIANT(player::action::Retry, "PlayerActionDto::Retry");
KELDO_VARIANT(player::action::Close, "PlayerActionDto::Close");
KELDO_VARIANT(player::action::Status, "PlayerActionDto::Status");

KELDO_TAGGED_ENUM(player::PlayerActionDto, "PlayerActionDto", "kind", "play", "play_current", "invalidate_target",
                  "restart", "skip_intro", "skip_ending", "configure_intervals", "refresh_aniskip",
                  "accept_retained_aniskip", "configure_aniskip", "accept_aniskip", "pause", "seek", "volume", "mute",
                  "audio_track", "subtitle", "rate", "retry", "close", "status");

}  // namespace keldo::records

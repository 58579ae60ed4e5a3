#include "player/player_action.hpp"

namespace keldo::player {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

HostAction kind_only(HostActionKind kind) { return host_action(kind); }

// The actions bound to the episode the page displayed.
template <class A>
HostAction targeted(HostActionKind kind, const A& a) {
  HostAction h = host_action(kind);
  h.source_url = a.source_url;
  h.episode_key = a.episode_key;
  h.client_revision = a.client_revision;
  return h;
}

}  // namespace

HostAction to_host_action(const PlayerActionDto& dto) {
  return std::visit(
      Overload{
          [](const action::Play&) { return kind_only(HostActionKind::play); },
          [](const action::PlayCurrent& a) { return targeted(HostActionKind::play_current, a); },
          [](const action::InvalidateTarget&) { return kind_only(HostActionKind::status); },
          [](const action::Restart&) { return kind_only(HostActionKind::restart); },
          [](const action::SkipIntro&) { return kind_only(HostActionKind::skip_intro); },
          [](const action::SkipEnding&) { return kind_only(HostActionKind::skip_ending); },
          [](const action::ConfigureIntervals& a) {
            HostAction h = kind_only(a.changed_types ? HostActionKind::configure_intervals
                                                     : HostActionKind::configure_intervals_both);
            h.intervals = a.intervals;
            if (a.changed_types) h.changed_types = *a.changed_types;
            return h;
          },
          [](const action::RefreshAniskip& a) { return targeted(HostActionKind::refresh_aniskip, a); },
          [](const action::AcceptRetainedAniskip& a) {
            HostAction h = targeted(HostActionKind::accept_retained_aniskip, a);
            h.proposal_id = a.proposal_id;
            return h;
          },
          [](const action::ConfigureAniskip& a) {
            HostAction h = kind_only(HostActionKind::configure_aniskip);
            h.enabled = a.enabled;
            h.mapping = a.mapping;
            return h;
          },
          [](const action::AcceptAniskip& a) {
            HostAction h = kind_only(HostActionKind::accept_aniskip);
            h.proposal_id = a.proposal_id;
            return h;
          },
          [](const action::Pause&) { return kind_only(HostActionKind::pause); },
          [](const action::Seek& a) {
            HostAction h = kind_only(HostActionKind::seek);
            h.ms = a.ms;
            return h;
          },
          [](const action::Volume& a) {
            HostAction h = kind_only(HostActionKind::volume);
            h.percent = a.percent;
            return h;
          },
          [](const action::Mute& a) {
            HostAction h = kind_only(HostActionKind::mute);
            h.on = a.on;
            return h;
          },
          [](const action::AudioTrack& a) {
            HostAction h = kind_only(HostActionKind::audio_track);
            h.id = a.id;
            return h;
          },
          [](const action::Subtitle& a) {
            HostAction h = kind_only(HostActionKind::subtitle);
            h.id = a.id;
            return h;
          },
          [](const action::Rate& a) {
            HostAction h = kind_only(HostActionKind::rate);
            h.rate = a.rate;
            return h;
          },
          [](const action::Retry&) { return kind_only(HostActionKind::retry); },
          [](const action::Close&) { return kind_only(HostActionKind::close); },
          [](const action::Status&) { return kind_only(HostActionKind::status); },
      },
      dto);
}

}  // namespace keldo::player

#include "player/player_action.hpp"

namespace keldo::player {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The actions that carry one value of their own.
template <class M, class V>
HostAction with(HostActionKind kind, M HostAction::*member, const V& value) {
  HostAction h = host_action(kind);
  h.*member = value;
  return h;
}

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
          [](const action::Play&) { return host_action(HostActionKind::play); },
          [](const action::PlayCurrent& a) { return targeted(HostActionKind::play_current, a); },
          [](const action::InvalidateTarget&) { return host_action(HostActionKind::status); },
          [](const action::Restart&) { return host_action(HostActionKind::restart); },
          [](const action::SkipIntro&) { return host_action(HostActionKind::skip_intro); },
          [](const action::SkipEnding&) { return host_action(HostActionKind::skip_ending); },
          [](const action::ConfigureIntervals& a) {
            HostAction h = host_action(a.changed_types ? HostActionKind::configure_intervals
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
            HostAction h = host_action(HostActionKind::configure_aniskip);
            h.enabled = a.enabled;
            h.mapping = a.mapping;
            return h;
          },
          [](const action::AcceptAniskip& a) {
            return with(HostActionKind::accept_aniskip, &HostAction::proposal_id, a.proposal_id);
          },
          [](const action::Pause&) { return host_action(HostActionKind::pause); },
          [](const action::Seek& a) { return with(HostActionKind::seek, &HostAction::ms, a.ms); },
          [](const action::Volume& a) { return with(HostActionKind::volume, &HostAction::percent, a.percent); },
          [](const action::Mute& a) { return with(HostActionKind::mute, &HostAction::on, a.on); },
          [](const action::AudioTrack& a) { return with(HostActionKind::audio_track, &HostAction::id, a.id); },
          [](const action::Subtitle& a) { return with(HostActionKind::subtitle, &HostAction::id, a.id); },
          [](const action::Rate& a) { return with(HostActionKind::rate, &HostAction::rate, a.rate); },
          [](const action::Retry&) { return host_action(HostActionKind::retry); },
          [](const action::Close&) { return host_action(HostActionKind::close); },
          [](const action::Status&) { return host_action(HostActionKind::status); },
      },
      dto);
}

}  // namespace keldo::player

// The only place that includes Ableton Link: everything else sees LinkSession.

#include "engine/LinkSession.h"

#include <ableton/Link.hpp>

#include <chrono>
#include <optional>

namespace kestrava
{

namespace
{
    // Works on one captured copy of the Link session state. Each block should call
    // captureAudioState first: the tempo, playing and phase readers look at that copy, the setters
    // change the copy alone, and commitAudioState hands it to the session.
    class AbletonLinkSession final : public LinkSession
    {
    public:
        explicit AbletonLinkSession (double bpm) : link (bpm) {}

        ~AbletonLinkSession() override
        {
            // Leave the session before Link's threads go.
            link.enable (false);
        }

        void enable (bool on) override { link.enable (on); }
        bool isEnabled() const override { return link.isEnabled(); }
        void enableStartStopSync (bool on) override { link.enableStartStopSync (on); }

        int numPeers() const override { return (int) link.numPeers(); }
        std::int64_t clockMicros() const override { return (std::int64_t) link.clock().micros().count(); }

        // Replaces the previous copy, so changes not yet committed are lost.
        void captureAudioState() override { state.emplace (link.captureAudioSessionState()); }
        // Before the first capture the readers give fixed values: tempo 120, not playing, phase 0.
        double tempo() const override { return state ? state->tempo() : 120.0; }
        bool isPlaying() const override { return state && state->isPlaying(); }

        double phaseAtTime (std::int64_t hostMicros, double quantum) const override
        {
            // The phase is in beats from 0 up to quantum: with quantum 4, beat 9.5 gives 1.5.
            return state ? state->phaseAtTime (std::chrono::microseconds (hostMicros), quantum) : 0.0;
        }

        void setTempo (double bpm, std::int64_t atHostMicros) override
        {
            // Ignored without a capture, and unseen by peers until the commit.
            if (state)
                state->setTempo (bpm, std::chrono::microseconds (atHostMicros));
        }

        void setIsPlaying (bool playing, std::int64_t atHostMicros) override
        {
            if (state)
                state->setIsPlaying (playing, std::chrono::microseconds (atHostMicros));
        }

        void commitAudioState() override
        {
            // The copy is kept after the commit, so the readers go on working until the next
            // capture.
            if (state)
                link.commitAudioSessionState (*state);
        }

    private:
        ableton::Link link;
        std::optional<ableton::Link::SessionState> state;
    };
}

std::unique_ptr<LinkSession> makeAbletonLinkSession (double bpm)
{
    return std::make_unique<AbletonLinkSession> (bpm);
}

} // namespace kestrava

#pragma once

#include <cstdint>
#include <memory>

namespace kestrava
{

/** The few operations the system asks of an Ableton Link session. The real one wraps
    ableton::Link (makeAbletonLinkSession); tests use a fake behind the same interface.

    enable, enableStartStopSync and isEnabled are for the message thread; the rest is the
    audio thread's real-time-safe set: capture the session state, read and change the
    captured copy, commit it.
*/
class LinkSession
{
public:
    virtual ~LinkSession() = default;

    /** Message thread: joins (true) or leaves the session. */
    virtual void enable (bool on) = 0;
    virtual bool isEnabled() const = 0;
    /** Message thread: whether play and stop are shared with the peers. */
    virtual void enableStartStopSync (bool on) = 0;

    /** Any thread: the number of other peers in the session. */
    virtual int numPeers() const = 0;
    /** Any thread: Link's host clock, microseconds. */
    virtual std::int64_t clockMicros() const = 0;

    /** Audio thread: takes a copy of the session state that the calls below read and change. */
    virtual void captureAudioState() = 0;
    virtual double tempo() const = 0;
    virtual bool isPlaying() const = 0;
    /** The session's phase at a host time, in [0, quantum) beats. */
    virtual double phaseAtTime (std::int64_t hostMicros, double quantum) const = 0;
    virtual void setTempo (double bpm, std::int64_t atHostMicros) = 0;
    virtual void setIsPlaying (bool playing, std::int64_t atHostMicros) = 0;
    /** Audio thread: publishes the changed copy to the session. */
    virtual void commitAudioState() = 0;
};

/** Message thread: a real Ableton Link session object at bpm, not enabled. Its network threads
    start here; it sends nothing until it is enabled. */
std::unique_ptr<LinkSession> makeAbletonLinkSession (double bpm = 120.0);

} // namespace kestrava

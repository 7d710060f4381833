#pragma once

#include "engine/LinkSession.h"

#include <atomic>
#include <memory>

namespace kestrava
{

struct TransportState;

/** Joins the transport to an Ableton Link session: tempo both ways, optionally play and stop
    both ways, and the beat phase within the bar while rolling with peers.

    The switches are set on the message thread; process runs on the audio thread once per
    block, right before the transport step, and makes only Link's real-time-safe calls. With
    peers it hands the transport the session's phase at the block's first sample, and the
    transport step aligns the block to it (TransportState::alignToPhase).
*/
class LinkSync final
{
public:
    /** A null session means a real Ableton Link session at 120 BPM. */
    explicit LinkSync (std::unique_ptr<LinkSession> session = nullptr);

    /** Message thread: joins or leaves the session. */
    void setEnabled (bool on);
    /** Message thread: play and stop follow and drive the session. */
    void setStartStopSync (bool on);

    /** Any thread. */
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed); }
    bool isStartStopSync() const noexcept { return startStopSync.load (std::memory_order_relaxed); }
    /** Any thread: peers seen at the last block, 0 while off. */
    int getNumPeers() const noexcept { return numPeers.load (std::memory_order_relaxed); }

    /** Audio thread, once per block before the transport step. */
    void process (TransportState& transport, double sampleRate, int outputLatency) noexcept;

    LinkSession& getSession() noexcept { return *link; }

private:
    std::unique_ptr<LinkSession> link;
    std::atomic<bool> enabled { false };
    std::atomic<bool> startStopSync { false };
    std::atomic<int> numPeers { 0 };

    // Audio thread only.
    bool initialised = false;
    double lastTempo = 120.0;
    bool lastPlaying = false;
    bool lastLinkPlaying = false;

    LinkSync (const LinkSync&) = delete;
    LinkSync& operator= (const LinkSync&) = delete;
};

} // namespace kestrava

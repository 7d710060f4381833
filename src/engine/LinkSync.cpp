#include "engine/LinkSync.h"

#include "engine/TransportState.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

LinkSync::LinkSync (std::unique_ptr<LinkSession> session)
    : link (session != nullptr ? std::move (session) : makeAbletonLinkSession (120.0))
{
}

void LinkSync::setEnabled (bool on)
{
    link->enable (on);
    enabled.store (on, std::memory_order_relaxed);
    // While off, process returns before it stores a peer count, so the zero has to be written
    // here.
    if (! on)
        numPeers.store (0, std::memory_order_relaxed);
}

void LinkSync::setStartStopSync (bool on)
{
    link->enableStartStopSync (on);
    startStopSync.store (on, std::memory_order_relaxed);
}

void LinkSync::process (TransportState& transport, double sampleRate, int outputLatency) noexcept
{
    if (! enabled.load (std::memory_order_relaxed))
    {
        // A block that read the peers just before Link was switched off may have stored them
        // after the switch's 0.
        numPeers.store (0, std::memory_order_relaxed);
        initialised = false;
        return;
    }

    if (sampleRate <= 0.0)
    {
        initialised = false;
        return;
    }

    link->captureAudioState();
    // The time at which this block leaves the device.
    const auto hostTime = link->clockMicros()
                          + (std::int64_t) std::llround (std::max (0, outputLatency) * 1.0e6 / sampleRate);
    const auto peers = link->numPeers();
    numPeers.store (peers, std::memory_order_relaxed);
    bool pushed = false;

    const auto sessionTempo = link->tempo();
    const auto sessionPlaying = link->isPlaying();

    if (! initialised)
    {
        // Join a running session's tempo; announce ours when alone.
        if (peers > 0)
        {
            transport.setTempo (sessionTempo);
        }
        else
        {
            link->setTempo (transport.getTempo(), hostTime);
            pushed = true;
        }

        lastTempo = transport.getTempo();
        lastPlaying = transport.playRequested.load (std::memory_order_relaxed);
        lastLinkPlaying = sessionPlaying;
        initialised = true;
    }
    else
    {
        const auto tempo = transport.getTempo();
        if (std::abs (tempo - lastTempo) > 1.0e-6)
        {
            link->setTempo (tempo, hostTime);
            pushed = true;
            lastTempo = tempo;
        }
        else if (std::abs (sessionTempo - tempo) > 1.0e-6)
        {
            transport.setTempo (sessionTempo);
            lastTempo = transport.getTempo();
        }
    }

    const auto playRequested = transport.playRequested.load (std::memory_order_relaxed);
    if (startStopSync.load (std::memory_order_relaxed))
    {
        if (playRequested != lastPlaying)
        {
            link->setIsPlaying (playRequested, hostTime);
            pushed = true;
            lastLinkPlaying = playRequested;
        }
        else if (sessionPlaying != lastLinkPlaying)
        {
            transport.playRequested.store (sessionPlaying, std::memory_order_relaxed);
            lastLinkPlaying = sessionPlaying;
        }
        lastPlaying = transport.playRequested.load (std::memory_order_relaxed);
    }
    else
    {
        // Remembered so that switching start/stop sync on later replays no old change.
        lastLinkPlaying = sessionPlaying;
        lastPlaying = playRequested;
    }

    // The transport step right after aligns the block it starts with, the first rolling block
    // included, and knows better than this whether that block moves at all.
    if (peers > 0)
    {
        const auto quantum = transport.currentNumerator() * 4.0 / transport.currentDenominator();
        transport.alignToPhase (link->phaseAtTime (hostTime, quantum), quantum);
    }

    if (pushed)
        link->commitAudioState();
}

} // namespace kestrava

#pragma once

#include "engine/TransportBlock.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrava
{

/** The engine's one transport: tempo, time signature, play and record requests, count-in,
    punch range, locate and the running position.

    The settings are written by the message thread (and tempo and play request also by the
    clock follower and Link sync on the audio thread) and read by the audio thread once per
    block, so they are atomics with relaxed order: a change lands in the next block. The
    running part (rolling, positions, count-in) belongs to the audio thread; the message
    thread reads only the published copies.
*/
struct TransportState
{
    /** Audio thread, once per block: applies requests, moves the position and fills block. */
    void advance (TransportBlock& block, int numSamples, double sampleRate) noexcept;

    /** Any thread. Ignores a value that is not finite; otherwise clamps to 20..999 BPM. */
    void setTempo (double bpm) noexcept;

    /** Message thread. False and no change when either value is not finite; otherwise the
        range runs from the smaller to the larger value, neither below 0. */
    bool setPunchRange (double a, double b) noexcept;

    /** Message thread: one tap at nowSeconds (high-resolution counter); from the second tap
        of a series the tempo follows the mean interval of the last eight taps. */
    void tapTempo (double nowSeconds) noexcept;

    /** Any thread. Ignores a value that is not finite; the position moves at the next block
        to the beat, clamped to 0..maxLocateBeat. */
    void locate (double beat) noexcept;

    /** Audio thread, before advance: phase, in beats within a bar of quantum beats, is where
        a synchronised session stands at the first sample of the next block. When that block
        moves (rolling, also the block that starts, but not during a count-in), advance first
        brings the position to the phase: the shorter way round within the bar, or forward to
        the matching phase where going back would pass beat 0. Differences up to
        phaseTolerance are left alone; a move of more than phaseJumpThreshold marks the block
        as a jump. The request holds for the next advance only. */
    void alignToPhase (double phase, double quantum) noexcept;

    /** Any thread. */
    double getTempo() const noexcept { return tempo.load (std::memory_order_relaxed); }

    /** Any thread: the signature as the audio thread uses it; a stray value outside 1..32 or
        1, 2, 4, 8, 16 reads as the nearest limit or 4. */
    int currentNumerator() const noexcept;
    int currentDenominator() const noexcept;

    static constexpr double minTempo = 20.0;
    static constexpr double maxTempo = 999.0;
    /** Far beyond any session, yet its sample position stays far inside 64 bits at any rate. */
    static constexpr double maxLocateBeat = 1.0e9;
    /** Phase differences up to this are left alone, beats. */
    static constexpr double phaseTolerance = 0.02;
    /** A phase correction larger than this marks the block as a jump, beats. */
    static constexpr double phaseJumpThreshold = 0.25;

    //==============================================================================
    std::atomic<double> tempo { 120.0 };
    std::atomic<int> numerator { 4 };
    std::atomic<int> denominator { 4 };
    std::atomic<bool> playRequested { false };
    std::atomic<bool> recordArmed { false };
    std::atomic<int> countInBars { 0 };
    std::atomic<double> locateTarget { 0.0 };
    std::atomic<bool> locateRequested { false };
    std::atomic<bool> punchEnabled { false };
    std::atomic<double> punchIn { 0.0 };
    std::atomic<double> punchOut { 16.0 };

    // Written by the audio thread only, in advance (Link sync asks for its moves through
    // alignToPhase); rolling is atomic because the display reads it.
    std::atomic<bool> rolling { false };
    double positionBeats = 0.0;
    std::int64_t positionSamples = 0;
    double countInRemaining = 0.0;
    double beatsPerSample = 0.0;
    // The phase alignment asked for the next block; audio thread only.
    bool phaseRequested = false;
    double requestedPhase = 0.0;
    double requestedQuantum = 0.0;

    // Written by the audio thread after each block, for display.
    std::atomic<double> publishedBeats { 0.0 };
    std::atomic<double> publishedSeconds { 0.0 };
    std::atomic<double> publishedCountIn { 0.0 };

    // Message thread only.
    std::array<double, 8> tapTimes {};
    int tapCount = 0;
};

/** Sub-sample tolerance for deciding on which sample a beat falls: positions summed block by
    block carry rounding noise far below it, so a beat that lies exactly on a sample lands on
    that sample whatever the block sizes were. */
constexpr double beatSampleTolerance = 1.0e-6;

} // namespace kestrava

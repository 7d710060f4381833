#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrava
{

struct BlockMidiBuffer;
struct TransportState;

/** Measures the tempo of incoming MIDI clock and, when following, applies it and obeys MIDI
    start, continue and stop. The tempo is measured whether or not it follows (the status
    line shows it). The switch is written by the message thread; the rest belongs to the
    audio thread, which publishes measuredBpm.
*/
struct MidiClockFollower
{
    /** Audio thread, after the block's MIDI input has been collected. */
    void process (const BlockMidiBuffer& midiIn, int numSamples, double sampleRate, TransportState& transport) noexcept;

    /** Device thread, at a device start or stop (never during a block): forgets the ticks
        measured so far. Samples counted before it are of another run of the device, perhaps
        at another rate, so no interval may span it. The tempo stays as it is. */
    void reset() noexcept;

    /** Any thread: the measured tempo, 0 while no clock arrives. */
    double getMeasuredBpm() const noexcept { return measuredBpm.load (std::memory_order_relaxed); }

    static constexpr int numIntervals = 24;
    /** Intervals needed before the tempo is applied. */
    static constexpr int intervalsToFollow = 6;

    std::atomic<bool> enabled { false };
    std::atomic<double> measuredBpm { 0.0 };
    std::array<double, numIntervals> intervals {};
    int intervalCount = 0;
    int intervalIndex = 0;
    std::int64_t sampleCounter = 0;
    std::int64_t lastTickSample = 0;
    bool haveLastTick = false;
};

} // namespace kestrava

/*
 * Measures the tempo of incoming MIDI clock from the spacing of its ticks and, when following is
 * on, passes tempo, start, continue and stop to the transport. The tempo is measured and published
 * even when following is off. Tick positions are counted in samples across blocks, so process must
 * see every block, in order.
 */
#include "engine/MidiClockFollower.h"

#include "engine/MidiEvents.h"
#include "engine/TransportState.h"

#include <cmath>

namespace kestrava
{

void MidiClockFollower::process (const BlockMidiBuffer& midiIn, int numSamples, double sampleRate,
                                 TransportState& transport) noexcept
{
    const auto rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    const auto following = enabled.load (std::memory_order_relaxed);

    for (const auto& event : midiIn)
    {
        // Only system real-time messages, a single status byte from 0xf8 up, matter here.
        if (event.size == 0 || event.bytes[0] < 0xf8)
            continue;

        const auto position = sampleCounter + event.sampleOffset;
        switch (event.bytes[0])
        {
            case 0xf8:
                // Two ticks on the same sample are not measured, as a zero interval could lead to
                // a division by zero.
                if (haveLastTick && position > lastTickSample)
                {
                    intervals[(size_t) intervalIndex] = (double) (position - lastTickSample);
                    intervalIndex = (intervalIndex + 1) % numIntervals;
                    intervalCount = std::min (intervalCount + 1, numIntervals);

                    double sum = 0.0;
                    for (int i = 0; i < intervalCount; ++i)
                        sum += intervals[(size_t) i];
                    const auto mean = sum / intervalCount;
                    // MIDI clock sends 24 ticks per quarter note: a mean of 1000 samples at 48000
                    // Hz gives 120 BPM.
                    const auto bpm = rate * 60.0 / (mean * 24.0);
                    measuredBpm.store (bpm, std::memory_order_relaxed);

                    // Waits for enough intervals to average, then rounds to a tenth, so 119.97
                    // becomes 120.0 and small jitter does not keep moving the tempo.
                    if (following && intervalCount >= intervalsToFollow
                        && bpm >= TransportState::minTempo && bpm <= TransportState::maxTempo)
                        transport.setTempo (std::round (bpm * 10.0) * 0.1);
                }
                lastTickSample = position;
                haveLastTick = true;
                break;

            case 0xfa:
                if (following)
                {
                    // Start plays from the beginning, while continue below resumes where the
                    // transport stands.
                    transport.locate (0.0);
                    transport.playRequested.store (true, std::memory_order_relaxed);
                }
                break;

            case 0xfb:
                if (following)
                    transport.playRequested.store (true, std::memory_order_relaxed);
                break;

            case 0xfc:
                if (following)
                    transport.playRequested.store (false, std::memory_order_relaxed);
                break;

            default:
                break;
        }
    }

    sampleCounter += std::max (0, numSamples);
    // After two seconds without a tick the clock counts as gone; the next tick then starts a new
    // measurement, and the pause is not taken for an interval.
    if (haveLastTick && (double) (sampleCounter - lastTickSample) > 2.0 * rate)
    {
        haveLastTick = false;
        intervalCount = 0;
        intervalIndex = 0;
        measuredBpm.store (0.0, std::memory_order_relaxed);
    }
}

void MidiClockFollower::reset() noexcept
{
    sampleCounter = 0;
    lastTickSample = 0;
    haveLastTick = false;
    intervalCount = 0;
    intervalIndex = 0;
    measuredBpm.store (0.0, std::memory_order_relaxed);
}

} // namespace kestrava

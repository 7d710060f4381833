/*
 * Finds the beat units that fall inside a block and mixes a short decaying sine into the outputs
 * for each. Count-in clicks are scheduled before the song's, so the list is in sample order, which
 * the rendering relies on. One voice is shared by all clicks, and its phase and amplitude persist
 * between calls, letting a click ring on into later blocks.
 */
#include "engine/MetronomeState.h"

#include "engine/TransportState.h"

#include <algorithm>
#include <cmath>

namespace kestrava
{

namespace
{
    constexpr double twoPi = 6.283185307179586476925286766559;
}

void MetronomeState::processBlock (const TransportBlock& block, float* const* outputs, int numOutputs) noexcept
{
    clickCount = 0;
    sampleRate = block.sampleRate > 0.0 ? block.sampleRate : 44100.0;
    const auto n = block.numSamples;

    if (block.rolling)
    {
        if (block.countInSamples > 0)
            scheduleClicks (block.countInStartBeat, block.countInEndBeat, 0, block.countInSamples, block);
        if (enabled.load (std::memory_order_relaxed) && block.countInSamples < n)
            scheduleClicks (block.startBeat, block.endBeat, block.countInSamples, n, block);
    }

    const auto level = gain.load (std::memory_order_relaxed);
    int previous = 0;
    for (int i = 0; i < clickCount; ++i)
    {
        const auto& click = clicks[(size_t) i];
        // Plays the earlier click's tail up to this click's offset before the voice is restarted;
        // whatever is left of that tail is cut off.
        renderClicks (outputs, numOutputs, previous, click.sampleOffset);
        sounding = true;
        phase = 0.0;
        increment = twoPi * (click.accent ? accentFrequency : clickFrequency) / sampleRate;
        amplitude = level * (click.accent ? 1.0f : 0.6f);
        // Per-sample factor that brings the amplitude to 1/e after decaySeconds, about 529 samples
        // at 44.1 kHz.
        decay = (float) std::exp (-1.0 / (sampleRate * decaySeconds));
        previous = click.sampleOffset;
    }

    renderClicks (outputs, numOutputs, previous, n);
}

void MetronomeState::scheduleClicks (double fromBeat, double toBeat, int startOffset, int endOffset,
                                     const TransportBlock& block) noexcept
{
    const auto beatsPerSample = block.beatsPerSample;
    if (endOffset <= startOffset || toBeat <= fromBeat || beatsPerSample <= 0.0 || block.denominator <= 0)
        return;

    // Length of one beat unit in quarter-note beats, 0.5 in 6/8.
    const auto unit = 4.0 / block.denominator;
    const auto numerator = std::max (1, block.numerator);

    // Membership and offsets are both decided in samples with the same tolerance, measured
    // from the block's own edges, so a beat on a block edge belongs to exactly one block
    // whatever the block sizes are.
    const auto samplesFrom = [&] (double beat, double edge) { return (beat - edge) / beatsPerSample + beatSampleTolerance; };

    // Starts one unit early so that the tolerance test, not the rounding of ceil, decides whether
    // a beat at the edge belongs here.
    auto k = (std::int64_t) std::ceil (fromBeat / unit) - 1;
    while (samplesFrom ((double) k * unit, fromBeat) < 0.0)
        ++k;

    while (clickCount < maxClicks && samplesFrom ((double) k * unit, toBeat) < 0.0)
    {
        const auto position = std::trunc (samplesFrom ((double) k * unit, fromBeat));
        // Keeps an offset shifted by the tolerance or by rounding inside the range, as it is later
        // used to index the outputs.
        const auto offset = (int) std::clamp ((double) startOffset + position, (double) startOffset, (double) endOffset - 1);
        // The remainder of a negative k is negative in C++; in 4/4, k = -1 becomes 3, the last
        // beat of the bar.
        auto bar = k % numerator;
        if (bar < 0)
            bar += numerator;
        clicks[(size_t) clickCount++] = { offset, bar == 0 };
        ++k;
    }
}

void MetronomeState::renderClicks (float* const* outputs, int numOutputs, int fromSample, int toSample) noexcept
{
    if (! sounding || numOutputs <= 0)
        return;

    for (int s = std::max (0, fromSample); s < toSample; ++s)
    {
        const auto value = (float) std::sin (phase) * amplitude;
        for (int channel = 0; channel < numOutputs; ++channel)
            if (auto* samples = outputs[channel])
                samples[s] += value;

        phase += increment;
        if (phase >= twoPi)
            phase -= twoPi;

        amplitude *= decay;
        // Ends the voice once it is inaudible; from an amplitude of 0.5 that takes roughly 100 ms.
        if (amplitude < 1.0e-4f)
        {
            sounding = false;
            return;
        }
    }
}

} // namespace kestrava

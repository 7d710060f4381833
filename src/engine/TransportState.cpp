#include "engine/TransportState.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrava
{

namespace
{
    // NaN passes through std::clamp unchanged, so finiteness has to be tested separately.
    double clampTempo (double bpm) noexcept
    {
        return std::clamp (bpm, TransportState::minTempo, TransportState::maxTempo);
    }

    bool isValidDenominator (int value) noexcept
    {
        return value == 1 || value == 2 || value == 4 || value == 8 || value == 16;
    }

    /** A sample position for a beat; the locate clamp keeps it far inside 64 bits, the limit
        here only guards against a rate that no device has. */
    std::int64_t samplesForBeats (double beats, double beatsPerSample) noexcept
    {
        // At 120 BPM and 48 kHz a sample is 1/24000 beat, so beat 4 becomes sample 96000.
        const auto samples = std::round (beats / beatsPerSample);
        return (std::int64_t) std::clamp (samples, -4.0e18, 4.0e18);
    }

    /** diff brought into one half bar around 0. */
    double wrapIntoHalfBar (double diff, double quantum) noexcept
    {
        if (diff > quantum * 0.5)
            return diff - quantum;
        if (diff < -quantum * 0.5)
            return diff + quantum;
        return diff;
    }

    // Offset of the first sample at or after the punch beat, limited to 0..numSamples. With
    // 1/24000 beat per sample, a punch 0.01 beat after startBeat gives 240; one already passed
    // gives 0.
    int punchOffset (double punchBeat, double startBeat, double beatsPerSample, int numSamples) noexcept
    {
        const auto offset = std::ceil ((punchBeat - startBeat) / beatsPerSample - 1.0e-9);
        return (int) std::clamp (offset, 0.0, (double) numSamples);
    }
}

void TransportState::advance (TransportBlock& block, int numSamples, double sampleRate) noexcept
{
    block = TransportBlock {};
    const auto rate = sampleRate > 0.0 ? sampleRate : 44100.0;
    block.sampleRate = rate;
    block.numSamples = std::max (numSamples, 0);

    // The setters keep these in range; a stray direct write must still not divide by zero here.
    auto bpm = tempo.load (std::memory_order_relaxed);
    bpm = std::isfinite (bpm) ? clampTempo (bpm) : 120.0;
    const auto num = currentNumerator();
    const auto den = currentDenominator();
    block.tempo = bpm;
    block.numerator = num;
    block.denominator = den;

    beatsPerSample = (1.0 / 60.0) / rate * bpm;
    block.beatsPerSample = beatsPerSample;
    const auto armed = recordArmed.load (std::memory_order_relaxed);
    block.recordArmed = armed;

    // acquire: pairs with locate's release, so the target written before the flag is seen
    if (locateRequested.exchange (false, std::memory_order_acquire))
    {
        const auto target = locateTarget.load (std::memory_order_relaxed);
        positionBeats = std::isfinite (target) ? std::clamp (target, 0.0, maxLocateBeat) : 0.0;
        positionSamples = samplesForBeats (positionBeats, beatsPerSample);
        countInRemaining = 0.0;
        block.discontinuity = true;
    }

    const auto play = playRequested.load (std::memory_order_relaxed);
    auto isRolling = rolling.load (std::memory_order_relaxed);
    if (play && ! isRolling)
    {
        isRolling = true;
        block.started = true;
        const auto bars = countInBars.load (std::memory_order_relaxed);
        countInRemaining = (armed && bars > 0) ? (4.0 / den) * ((double) bars * num) : 0.0;
    }
    else if (! play && isRolling)
    {
        isRolling = false;
        block.stopped = true;
        countInRemaining = 0.0;
    }
    rolling.store (isRolling, std::memory_order_relaxed);

    // After the locate and the start, so that the block about to play is the one aligned; the
    // position stays still during a count-in, so it is aligned once the count-in is played.
    if (std::exchange (phaseRequested, false) && isRolling && countInRemaining <= 0.0 && requestedQuantum > 0.0)
    {
        auto ours = std::fmod (positionBeats, requestedQuantum);
        if (ours < 0.0)
            ours += requestedQuantum;

        const auto diff = wrapIntoHalfBar (requestedPhase - ours, requestedQuantum);
        if (std::isfinite (diff) && std::abs (diff) > phaseTolerance)
        {
            auto target = positionBeats + diff;
            // Pinning at 0 would hold the play head on the first beat block after block.
            if (target < 0.0)
                target += requestedQuantum;

            positionSamples = std::max<std::int64_t> (0, positionSamples + std::llround ((target - positionBeats) / beatsPerSample));
            if (std::abs (target - positionBeats) > phaseJumpThreshold)
                block.discontinuity = true;
            positionBeats = target;
        }
    }

    block.rolling = isRolling;
    block.startSample = positionSamples;
    block.startBeat = block.endBeat = positionBeats;

    const auto n = block.numSamples;
    if (isRolling && n > 0)
    {
        int countIn = 0;
        if (countInRemaining > 0.0)
        {
            // The tolerance keeps a count-in of whole samples from growing by one through
            // rounding (4 beats at 120 BPM and 48 kHz are 96000 samples, not 96001).
            const auto needed = std::ceil (countInRemaining / beatsPerSample - beatSampleTolerance);
            block.countInStartBeat = -countInRemaining;
            countIn = needed >= (double) n ? n : std::max (1, (int) needed);
            if (needed > (double) n)
                countInRemaining = std::max (0.0, countInRemaining - countIn * beatsPerSample);
            else
                countInRemaining = 0.0;
            block.countInEndBeat = -countInRemaining;
        }

        block.countInSamples = countIn;
        const auto moving = n - countIn;
        positionSamples += moving;
        positionBeats += moving * beatsPerSample;
        block.endBeat = positionBeats;

        if (armed && moving > 0)
        {
            auto start = countIn;
            auto end = n;
            if (punchEnabled.load (std::memory_order_relaxed))
            {
                start = countIn + punchOffset (punchIn.load (std::memory_order_relaxed), block.startBeat, beatsPerSample, n);
                end = std::min (n, countIn + punchOffset (punchOut.load (std::memory_order_relaxed), block.startBeat, beatsPerSample, n));
            }

            if (end > start)
            {
                block.recordStart = start;
                block.recordEnd = end;
            }
        }
    }

    publishedBeats.store (positionBeats, std::memory_order_relaxed);
    publishedSeconds.store ((double) positionSamples / rate, std::memory_order_relaxed);
    publishedCountIn.store (countInRemaining, std::memory_order_relaxed);
}

int TransportState::currentNumerator() const noexcept
{
    return std::clamp (numerator.load (std::memory_order_relaxed), 1, 32);
}

int TransportState::currentDenominator() const noexcept
{
    const auto den = denominator.load (std::memory_order_relaxed);
    return isValidDenominator (den) ? den : 4;
}

void TransportState::setTempo (double bpm) noexcept
{
    if (std::isfinite (bpm))
        tempo.store (clampTempo (bpm), std::memory_order_relaxed);
}

bool TransportState::setPunchRange (double a, double b) noexcept
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return false;

    punchIn.store (std::max (0.0, std::min (a, b)), std::memory_order_relaxed);
    punchOut.store (std::max (0.0, std::max (a, b)), std::memory_order_relaxed);
    return true;
}

void TransportState::tapTempo (double nowSeconds) noexcept
{
    // A pause of more than two seconds begins a new series.
    if (tapCount > 0 && nowSeconds - tapTimes[(size_t) tapCount - 1] > 2.0)
        tapCount = 0;

    if (tapCount == (int) tapTimes.size())
    {
        // Drops the oldest tap so that the newest eight stay in time order.
        std::copy (tapTimes.begin() + 1, tapTimes.end(), tapTimes.begin());
        --tapCount;
    }

    tapTimes[(size_t) tapCount++] = nowSeconds;

    if (tapCount < 2)
        return;

    const auto span = tapTimes[(size_t) tapCount - 1] - tapTimes[0];
    if (span <= 0.0)
        return;

    // N taps span N - 1 intervals: five taps over 2 seconds give 0.5 s each, so 120 BPM. The
    // result is rounded to a tenth.
    const auto bpm = std::round (clampTempo (60.0 / (span / (tapCount - 1))) * 10.0) * 0.1;
    setTempo (bpm);
}

void TransportState::alignToPhase (double phase, double quantum) noexcept
{
    phaseRequested = true;
    requestedPhase = phase;
    requestedQuantum = quantum;
}

void TransportState::locate (double beat) noexcept
{
    if (! std::isfinite (beat))
        return;

    locateTarget.store (std::clamp (beat, 0.0, maxLocateBeat), std::memory_order_relaxed);
    // release: the target is visible before the request that makes the audio thread read it
    locateRequested.store (true, std::memory_order_release);
}

} // namespace kestrava

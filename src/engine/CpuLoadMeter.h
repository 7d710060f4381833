#pragma once

#include <atomic>
#include <cstdint>

namespace kestrava
{

/** The callback's processing load: time spent in a block over the block's duration
    (1.0 = the whole block), smoothed, with a decaying peak and a count of overruns.
    The audio thread writes it; the published values are read by the UI's timers.
*/
struct CpuLoadMeter
{
    /** Audio thread: the block starts at nowNs (steady-clock nanoseconds). */
    void blockStarted (std::int64_t nowNs) noexcept { blockStartNs = nowNs; }

    /** Audio thread: the block that started at blockStarted ended at nowNs. */
    void blockFinished (std::int64_t nowNs, int numSamples, double sampleRate) noexcept;

    /** Audio thread (device start and stop): back to zero; the overrun count stays. */
    void reset() noexcept;

    float getPublishedLoad() const noexcept { return publishedLoad.load (std::memory_order_relaxed); }
    float getPublishedPeak() const noexcept { return publishedPeak.load (std::memory_order_relaxed); }
    int getOverruns() const noexcept { return overruns.load (std::memory_order_relaxed); }

    std::int64_t blockStartNs = 0;
    float smoothedLoad = 0.0f;
    float peakLoad = 0.0f;
    std::atomic<float> publishedLoad { 0.0f };
    std::atomic<float> publishedPeak { 0.0f };
    std::atomic<int> overruns { 0 };
};

/** Steady-clock nanoseconds. */
std::int64_t steadyClockNanoseconds() noexcept;

} // namespace kestrava

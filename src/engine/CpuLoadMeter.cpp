/*
 * Turns the steady-clock time a block took into a fraction of the time its samples last, then
 * folds that into a smoothed value and a falling peak. These working values are plain fields,
 * copied to relaxed atomics at the end of each block.
 */
#include "engine/CpuLoadMeter.h"

#include <algorithm>
#include <chrono>

namespace kestrava
{

std::int64_t steadyClockNanoseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CpuLoadMeter::blockFinished (std::int64_t nowNs, int numSamples, double sampleRate) noexcept
{
    if (numSamples <= 0 || sampleRate <= 0.0)
        return;

    const auto blockSeconds = (double) numSamples / sampleRate;
    const auto load = (float) ((double) (nowNs - blockStartNs) * 1e-9 / blockSeconds);

    // The step scales with block length, so smoothing takes about 0.3 s at any block size: 480
    // samples at 48 kHz move it 3.3% of the way.
    smoothedLoad += (load - smoothedLoad) * (float) std::min (1.0, blockSeconds * 3.3333333333333335);
    peakLoad = std::max (peakLoad * (float) std::max (0.0, 1.0 - blockSeconds * 0.5), load);

    if (load > 1.0f)
        overruns.fetch_add (1, std::memory_order_relaxed);

    publishedLoad.store (smoothedLoad, std::memory_order_relaxed);
    publishedPeak.store (peakLoad, std::memory_order_relaxed);
}

void CpuLoadMeter::reset() noexcept
{
    smoothedLoad = 0.0f;
    peakLoad = 0.0f;
    publishedLoad.store (0.0f, std::memory_order_relaxed);
    publishedPeak.store (0.0f, std::memory_order_relaxed);
}

} // namespace kestrava

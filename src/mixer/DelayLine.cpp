#include "mixer/DelayLine.h"

#include <algorithm>

namespace kestrava
{

int DelayLine::capacityFor (int maximum) noexcept
{
    const auto needed = (unsigned int) std::max (0, maximum) + 1u;
    unsigned int capacity = 2;
    while (capacity < needed)
        capacity <<= 1;
    return (int) capacity;
}

DelayLine::DelayLine (int maximum)
    : maxDelay (std::max (0, maximum)),
      delay (maxDelay)
{
    const auto capacity = (unsigned int) capacityFor (maxDelay);
    mask = capacity - 1;
    left.assign (capacity, 0.0f);
    right.assign (capacity, 0.0f);
}

void DelayLine::setDelay (int d) noexcept
{
    delay = std::clamp (d, 0, maxDelay);
}

void DelayLine::clear() noexcept
{
    std::fill (left.begin(), left.end(), 0.0f);
    std::fill (right.begin(), right.end(), 0.0f);
}

void DelayLine::processChannel (float* buffer, float* samples, int numSamples) const noexcept
{
    // Same arithmetic as one sample at a time (store, then read d behind), done in runs that
    // do not wrap, so each run is a plain copy the compiler can vectorise.
    auto write = writePosition;
    const auto d = (unsigned int) delay;
    int done = 0;

    if (d == 0)
    {
        while (done < numSamples)
        {
            const auto run = std::min ((unsigned int) (numSamples - done), mask + 1 - write);
            std::copy (samples + done, samples + done + run, buffer + write);
            write = (write + run) & mask;
            done += (int) run;
        }
        return;
    }

    while (done < numSamples)
    {
        const auto read = (write - d) & mask;
        // A run stops where either position wraps, and never reads what it is about to write:
        // with d <= mask the read position stays d behind, so a run of at most d is safe.
        auto run = std::min ((unsigned int) (numSamples - done), mask + 1 - write);
        run = std::min (run, mask + 1 - read);
        run = std::min (run, d);

        for (unsigned int i = 0; i < run; ++i)
        {
            const auto in = samples[done + (int) i];
            samples[done + (int) i] = buffer[read + i];
            buffer[write + i] = in;
        }

        write = (write + run) & mask;
        done += (int) run;
    }
}

void DelayLine::process (float* leftSamples, float* rightSamples, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    if (leftSamples != nullptr)
        processChannel (left.data(), leftSamples, numSamples);
    if (rightSamples != nullptr)
        processChannel (right.data(), rightSamples, numSamples);

    writePosition = (writePosition + (unsigned int) numSamples) & mask;
}

} // namespace kestrava

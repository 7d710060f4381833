#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kestrava
{

/** A two-channel delay of up to a fixed largest delay, silent at construction.

    Storage per channel is the power of two at least 2 and above the largest delay, so that
    the read and write positions wrap with a mask.
*/
class DelayLine final
{
public:
    /** Message thread: allocates; the current delay starts at maxDelay (negative counts as 0). */
    explicit DelayLine (int maxDelay);

    /** Any thread owning the line: d is limited to 0..getMaxDelay(). */
    void setDelay (int d) noexcept;

    int getDelay() const noexcept { return delay; }
    int getMaxDelay() const noexcept { return maxDelay; }
    int getCapacity() const noexcept { return (int) (mask + 1); }

    /** The samples per channel a line of that largest delay stores. */
    static int capacityFor (int maxDelay) noexcept;

    /** Audio thread: delays numSamples of left and right in place (either may be null). */
    void process (float* left, float* right, int numSamples) noexcept;

    /** Audio thread: forgets everything held; the next delay samples come out silent. */
    void clear() noexcept;

private:
    void processChannel (float* buffer, float* samples, int numSamples) const noexcept;

    int maxDelay = 0;
    int delay = 0;
    unsigned int mask = 1;
    unsigned int writePosition = 0;
    std::vector<float> left, right;

    JUCE_DECLARE_NON_COPYABLE (DelayLine)
};

} // namespace kestrava

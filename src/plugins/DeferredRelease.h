#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace kestrava
{

/** Holds objects handed over to it and lets go of them in a later turn of the message loop
    than the one in which they came.

    A turn runs every callback whose file descriptor the loop found readable when it woke,
    messages included; one of them may still be due to reach an object that another callback
    of the same turn is about to free. JUCE's VST3 host is such a case: it frees its run loop
    with the last plug-in instance, while the callback for the display connection of that
    plug-in's editor, just closed in the same turn, may still be pending. A message posted now
    would run in this same turn, so this wakes the loop through a pipe of its own, which the
    turn now running did not find readable.

    Message thread only. Everything still held goes with it.
*/
class DeferredRelease final
{
public:
    DeferredRelease();
    ~DeferredRelease();

    void add (std::shared_ptr<void> object);

    int getNumHeld() const noexcept { return (int) held.size(); }

private:
    void releaseAll();

    std::vector<std::shared_ptr<void>> held;
    int wakeRead = -1, wakeWrite = -1;
    std::shared_ptr<bool> alive;

    JUCE_DECLARE_NON_COPYABLE (DeferredRelease)
};

} // namespace kestrava

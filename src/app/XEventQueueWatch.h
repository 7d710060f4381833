#pragma once

#include <juce_events/juce_events.h>

namespace kestrava
{

/** Keeps X events from waiting unseen in Xlib's queue.

    JUCE hands X events to its windows when the X connection's socket becomes readable. An
    event that a round trip made elsewhere (a sync while painting, say) has already read into
    Xlib's queue then waits for the next unrelated X traffic: an idle window can sit on a close
    request indefinitely. On the message thread this looks at that queue a few times a second
    and, when events wait there, makes the server send a harmless event to a hidden window of
    its own, so that JUCE reads the queue out.

    Message thread only. Does nothing where there is no X display.
*/
class XEventQueueWatch final : private juce::Timer
{
public:
    XEventQueueWatch();
    ~XEventQueueWatch() override;

    static constexpr int intervalMs = 100;

private:
    void timerCallback() override;

    unsigned long wakeWindow = 0; // an X Window
    unsigned long wakeProperty = 0; // an X Atom

    JUCE_DECLARE_NON_COPYABLE (XEventQueueWatch)
};

} // namespace kestrava

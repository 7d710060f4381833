#include "plugins/DeferredRelease.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <unistd.h>

namespace kestrava
{

DeferredRelease::DeferredRelease() : alive (std::make_shared<bool> (true))
{
    int fds[2] = { -1, -1 };
    if (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    wakeRead = fds[0];
    wakeWrite = fds[1];
    juce::LinuxEventLoop::registerFdCallback (wakeRead, [this] (int fd)
    {
        char bytes[64];
        while (::read (fd, bytes, sizeof (bytes)) > 0)
        {
        }
        releaseAll();
    });
}

DeferredRelease::~DeferredRelease()
{
    *alive = false;
    if (wakeRead >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (wakeRead);
        ::close (wakeRead);
        ::close (wakeWrite);
    }
    releaseAll();
}

void DeferredRelease::add (std::shared_ptr<void> object)
{
    if (object == nullptr)
        return;

    held.push_back (std::move (object));
    if (held.size() > 1)
        return; // a wake-up is on its way

    const char wake = 1;
    if (wakeWrite >= 0 && ::write (wakeWrite, &wake, 1) == 1)
        return;

    // Without the pipe a message is the best left: it comes no earlier than this turn's end.
    juce::MessageManager::callAsync ([this, token = alive]
    {
        if (*token)
            releaseAll();
    });
}

void DeferredRelease::releaseAll()
{
    // Destructors may hand over more; those wait for their own wake-up.
    auto going = std::move (held);
    held.clear();
    going.clear();
}

} // namespace kestrava

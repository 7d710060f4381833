#include "plugins/DeferredRelease.h"

#include "fixtures/TestFolders.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <memory>

namespace kestrava
{

TEST (DeferredRelease, letsGoOnlyInALaterTurnOfTheMessageLoop)
{
    auto deferred = std::make_unique<DeferredRelease>();
    auto object = std::make_shared<int> (1);
    const std::weak_ptr<int> watch = object;
    int heldInTheSameTurn = -1;

    // Messages posted from a message run in the same turn, before the loop polls again: a
    // release by message would already have happened when the second one looks.
    juce::MessageManager::callAsync ([&]
    {
        deferred->add (std::move (object));
        juce::MessageManager::callAsync ([&] { heldInTheSameTurn = watch.expired() ? 0 : 1; });
    });
    ASSERT_TRUE (test::pumpUntil ([&] { return heldInTheSameTurn >= 0; }));
    EXPECT_EQ (heldInTheSameTurn, 1);
    EXPECT_TRUE (test::pumpUntil ([&] { return watch.expired(); }));
    EXPECT_EQ (deferred->getNumHeld(), 0);

    // Whatever is still held goes with it.
    auto another = std::make_shared<int> (2);
    const std::weak_ptr<int> anotherWatch = another;
    deferred->add (std::move (another));
    deferred.reset();
    EXPECT_TRUE (anotherWatch.expired());
}

} // namespace kestrava

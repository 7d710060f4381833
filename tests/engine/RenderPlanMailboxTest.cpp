/*
 * Checks the handover of render plans between a publishing and a rendering thread. A published
 * plan waits until takePending makes it the current one, the plan it replaces goes into a ring,
 * and the publishing side deletes what the ring holds. CountedPlan counts its constructions and
 * destructions in two counters shared by the tests, so a leak or a double deletion shows as a
 * mismatch. The fixture zeroes both counters before each test.
 */
#include "engine/RenderPlanMailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrava
{

/** Pushes into the retired ring as the audio thread would. */
struct RenderPlanMailboxTestAccess
{
    static bool retire (RenderPlanMailbox& mailbox, RenderPlan* plan) { return mailbox.retired.push (plan); }
};

namespace
{
    std::atomic<int> plansCreated { 0 }, plansDeleted { 0 };

    struct CountedPlan final : RenderPlan
    {
        explicit CountedPlan (int planId = 0) : id (planId) { plansCreated.fetch_add (1); }
        ~CountedPlan() override
        {
            alive = false;
            plansDeleted.fetch_add (1);
        }
        void render (const ProcessContext&) override { EXPECT_TRUE (alive); }

        int id;
        bool alive = true;
    };

    // The cast holds because these tests publish CountedPlan objects and nothing else; -1 stands
    // for no plan, as no test uses a negative id.
    int idOf (RenderPlan* plan) { return plan == nullptr ? -1 : static_cast<CountedPlan*> (plan)->id; }

    class RenderPlanMailboxTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            plansCreated = 0;
            plansDeleted = 0;
        }
    };
}

TEST_F (RenderPlanMailboxTest, newestPublishedPlanWinsAndTheUntakenOneIsDeleted)
{
    RenderPlanMailbox mailbox;
    EXPECT_EQ (mailbox.takePending(), nullptr);

    mailbox.publish (std::make_unique<CountedPlan> (1));
    mailbox.publish (std::make_unique<CountedPlan> (2));
    // Plan 1 was never taken, so publishing plan 2 deletes it at once, with no call to
    // collectRetired.
    EXPECT_EQ (plansDeleted.load(), 1);

    EXPECT_EQ (idOf (mailbox.takePending()), 2);
    EXPECT_EQ (idOf (mailbox.takePending()), 2) << "nothing pending keeps the current plan";

    mailbox.publish (nullptr);
    EXPECT_EQ (idOf (mailbox.takePending()), 2);
    EXPECT_EQ (plansCreated.load(), 2);
}

TEST_F (RenderPlanMailboxTest, retiredPlansAreFreedOnlyWhenCollected)
{
    RenderPlanMailbox mailbox;
    mailbox.publish (std::make_unique<CountedPlan> (1));
    mailbox.takePending();
    mailbox.publish (std::make_unique<CountedPlan> (2));
    // This second take is the one that retires plan 1; the first take had no current plan to
    // replace.
    mailbox.takePending();

    EXPECT_EQ (plansDeleted.load(), 0) << "the audio thread never deletes";
    mailbox.collectRetired();
    EXPECT_EQ (plansDeleted.load(), 1);
}

TEST_F (RenderPlanMailboxTest, twoThreadsNeitherLoseNorDoubleFreeAPlan)
{
    {
        RenderPlanMailbox mailbox;
        std::atomic<bool> done { false };

        std::thread audio ([&]
        {
            ProcessContext context;
            while (! done.load())
                if (auto* plan = mailbox.takePending())
                    plan->render (context); // under ASan a freed plan would be caught here
        });

        for (int i = 0; i < 20000; ++i)
        {
            mailbox.publish (std::make_unique<CountedPlan> (i));
            if (i % 7 == 0)
                mailbox.collectRetired();
        }
        done = true;
        audio.join();

        EXPECT_EQ (plansCreated.load(), 20000);
        // publish frees the retired plans before it hands over a new one, so the ring never
        // holds more than the plan the audio thread let go of last.
        EXPECT_EQ (mailbox.getRetireOverflows(), 0);
    }

    // Checked outside the inner scope because the mailbox's destructor has to free the current
    // plan and anything still pending or retired before the counts can match.
    EXPECT_EQ (plansDeleted.load(), plansCreated.load()) << "every plan freed once, none kept";
}

TEST_F (RenderPlanMailboxTest, aFullRetiredRingKeepsTheOldPlanCountedAndRendersTheNewOne)
{
    RenderPlanMailbox mailbox;
    auto oldPlan = std::make_unique<CountedPlan> (1);
    auto* old = oldPlan.get();
    mailbox.publish (std::move (oldPlan));
    // Makes the old plan the current one, so the later take has to retire it and finds no free
    // slot.
    ASSERT_EQ (mailbox.takePending(), old);

    // 31 retired plans not yet collected: the ring of 32 slots is full.
    mailbox.publish (std::make_unique<CountedPlan> (2));
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE (RenderPlanMailboxTestAccess::retire (mailbox, new CountedPlan (100 + i)));
    // One slot of the 32 stays empty, so the 32nd push fails; pushing null tests this without
    // putting another plan at stake.
    ASSERT_FALSE (RenderPlanMailboxTestAccess::retire (mailbox, nullptr)) << "the ring holds 31";

    auto* taken = mailbox.takePending();
    EXPECT_EQ (idOf (taken), 2) << "the new plan is rendered";
    EXPECT_EQ (mailbox.getRetireOverflows(), 1);
    EXPECT_TRUE (old->alive) << "kept, never deleted on the audio thread";

    const auto deletedBefore = plansDeleted.load();
    mailbox.collectRetired();
    EXPECT_EQ (plansDeleted.load(), deletedBefore + 31) << "the ring's plans go; the kept one stays";
    EXPECT_TRUE (old->alive);
    EXPECT_EQ (mailbox.takePending(), taken);
    // The mailbox gave up its pointer when the push failed, so neither collectRetired nor its
    // destructor frees this plan and the test has to.
    delete old; // what the program leaves until it ends
}

} // namespace kestrava

/*
 * Checks the hand-over of render plans from the thread that publishes them to the one that takes
 * them, and when they are deleted. publish deletes a pending plan that was never taken; a plan
 * replaced after being taken is retired and waits for collectRetired. Global counters of
 * constructions and deletions show where each plan went.
 */
#include "engine/RenderPlanMailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrava
{

namespace
{
    // Shared by the tests below, hence zeroed in SetUp before each of them.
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

    // The cast holds because these tests publish nothing but CountedPlan objects; -1 means no
    // plan.
    int idOf (RenderPlan* plan) { return plan == nullptr ? -1 : static_cast<CountedPlan*> (plan)->id; }

    class RenderPlanMailboxTest : public ::testing::Test
    {
    protected:
        int overflowsSeen = 0;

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
    EXPECT_EQ (plansDeleted.load(), 1);

    EXPECT_EQ (idOf (mailbox.takePending()), 2);
    EXPECT_EQ (idOf (mailbox.takePending()), 2) << "nothing pending keeps the current plan";

    mailbox.publish (nullptr);
    // Publishing null neither clears nor replaces the current plan.
    EXPECT_EQ (idOf (mailbox.takePending()), 2);
    EXPECT_EQ (plansCreated.load(), 2);
}

TEST_F (RenderPlanMailboxTest, retiredPlansAreFreedOnlyWhenCollected)
{
    RenderPlanMailbox mailbox;
    mailbox.publish (std::make_unique<CountedPlan> (1));
    mailbox.takePending();
    mailbox.publish (std::make_unique<CountedPlan> (2));
    mailbox.takePending();

    EXPECT_EQ (plansDeleted.load(), 0) << "the audio thread never deletes";
    mailbox.collectRetired();
    // Only plan 1 goes: plan 2 is still the current one.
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
            // Collecting on every seventh round lets retired plans pile up while the other thread
            // goes on taking new ones.
            if (i % 7 == 0)
                mailbox.collectRetired();
        }
        done = true;
        // The thread uses the mailbox, so it has to end before the mailbox goes out of scope.
        audio.join();

        EXPECT_EQ (plansCreated.load(), 20000);
        EXPECT_LE (plansDeleted.load(), 20000);
        EXPECT_GE (mailbox.getRetireOverflows(), 0);
        overflowsSeen = mailbox.getRetireOverflows();
    }

    // With the mailbox destroyed, a plan has either been deleted or was counted as a retire
    // overflow. overflowsSeen carries that count out of the mailbox's scope.
    EXPECT_EQ (plansCreated.load(), plansDeleted.load() + overflowsSeen);
}

} // namespace kestrava

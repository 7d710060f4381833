/*
 * Checks the queue's size, its order and its refusal to overfill, first on one thread and then
 * with one writer and one reader.
 */
#include "engine/SpscFifo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrava
{

TEST (SpscFifo, capacityIsThePowerOfTwoAtLeastTwoAboveTheRequest)
{
    struct Case { std::size_t requested; std::uint64_t slots; };
    // 30 + 2 is exactly 32, while 31 + 2 = 33 needs 64. A request of 0 still gets 4 slots.
    for (const auto c : { Case { 0, 4 }, Case { 2, 4 }, Case { 3, 8 }, Case { 16, 32 }, Case { 30, 32 },
                          Case { 31, 64 }, Case { 2048, 4096 }, Case { 4096, 8192 }, Case { 8192, 16384 } })
    {
        SCOPED_TRACE (c.requested);
        SpscFifo<int> fifo (c.requested);
        EXPECT_EQ (fifo.capacity, c.slots);
    }
}

TEST (SpscFifo, holdsOneLessThanItsCapacityAndRefusesWithoutChange)
{
    SpscFifo<int> fifo (16);
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE (fifo.push (i));

    // 16 + 2 = 18 rounds up to 32 slots, which hold 31 items. The refused 99 must not turn up
    // later; the pop frees the place that 31 then takes.
    EXPECT_FALSE (fifo.push (99));
    int value = -1;
    ASSERT_TRUE (fifo.pop (value));
    EXPECT_EQ (value, 0);
    EXPECT_TRUE (fifo.push (31));

    for (int expected = 1; expected <= 31; ++expected)
    {
        ASSERT_TRUE (fifo.pop (value));
        EXPECT_EQ (value, expected);
    }
    EXPECT_FALSE (fifo.pop (value));
    EXPECT_TRUE (fifo.isEmpty());
}

TEST (SpscFifo, keepsOrderAcrossManyWrapArounds)
{
    SpscFifo<int> fifo (2); // 4 slots: every few items wrap
    int next = 0, expected = 0, value = 0;
    for (int round = 0; round < 1000; ++round)
    {
        // Rounds push 1, 2 or 3 items in turn; 3 is the most that 4 slots hold.
        for (int i = 0; i < 1 + round % 3; ++i)
            ASSERT_TRUE (fifo.push (next++));
        while (fifo.pop (value))
            ASSERT_EQ (value, expected++);
    }
    EXPECT_EQ (expected, next);
}

TEST (SpscFifo, twoThreadsLoseAndDuplicateNothing)
{
    SpscFifo<std::uint64_t> fifo (64);
    constexpr std::uint64_t total = 2000000;

    std::thread writer ([&]
    {
        // i moves on only after a push succeeds, so a full queue delays a number instead of
        // skipping it.
        for (std::uint64_t i = 1; i <= total;)
            if (fifo.push (i))
                ++i;
            else
                std::this_thread::yield();
    });

    std::uint64_t expected = 1, value = 0;
    while (expected <= total)
    {
        if (fifo.pop (value))
        {
            ASSERT_EQ (value, expected);
            ++expected;
        }
        else
        {
            std::this_thread::yield();
        }
    }
    writer.join();
    // The writer has finished by now, so an item found here would be one too many.
    EXPECT_FALSE (fifo.pop (value));
}

} // namespace kestrava

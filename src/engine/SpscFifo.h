#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrava
{

/** A ring with one writer thread and one reader thread; neither ever waits or allocates.

    The slot count is the smallest power of two, at least 4, not below the requested size
    plus 2, so the ring holds at most capacity - 1 items. Where several threads must write,
    they serialise among themselves with a lock of their own; the ring itself has none.
*/
template <typename T>
class SpscFifo final
{
public:
    /** Message thread: allocates and value-initialises every slot. */
    explicit SpscFifo (std::size_t requestedSize)
        : capacity (capacityFor (requestedSize)),
          mask (capacity - 1),
          slots (new T[capacity]())
    {
    }

    /** The slot count for a requested size. */
    static constexpr std::uint64_t capacityFor (std::size_t requestedSize) noexcept
    {
        std::uint64_t slotCount = 4;
        while (slotCount < static_cast<std::uint64_t> (requestedSize) + 2)
            slotCount <<= 1;
        return slotCount;
    }

    /** Writer thread. False when the ring is full: the item is dropped and nothing changes. */
    bool push (const T& item) noexcept
    {
        const auto write = writeIndex.value.load (std::memory_order_relaxed);
        const auto next = (write + 1) & mask;
        // acquire: the reader's copy out of that slot must be complete before we overwrite it
        if (next == readIndex.value.load (std::memory_order_acquire))
            return false;

        slots[write] = item;
        // release: the item is visible before the index that says it is there
        writeIndex.value.store (next, std::memory_order_release);
        return true;
    }

    /** Reader thread. False when the ring is empty. */
    bool pop (T& item) noexcept
    {
        const auto read = readIndex.value.load (std::memory_order_relaxed);
        // acquire: pairs with the writer's release so that the item is complete
        if (read == writeIndex.value.load (std::memory_order_acquire))
            return false;

        item = slots[read];
        // release: the copy is finished before the writer may reuse the slot
        readIndex.value.store ((read + 1) & mask, std::memory_order_release);
        return true;
    }

    /** Reader thread: true when nothing is queued. */
    bool isEmpty() const noexcept
    {
        return readIndex.value.load (std::memory_order_relaxed)
               == writeIndex.value.load (std::memory_order_acquire);
    }

    /** Any thread: an estimate of the queued items (exact when both sides are quiet). */
    std::size_t getNumReady() const noexcept
    {
        const auto write = writeIndex.value.load (std::memory_order_acquire);
        const auto read = readIndex.value.load (std::memory_order_acquire);
        return static_cast<std::size_t> ((write - read) & mask);
    }

    const std::uint64_t capacity;

private:
    struct alignas (64) PaddedIndex
    {
        std::atomic<std::uint64_t> value { 0 };
    };

    const std::uint64_t mask;
    std::unique_ptr<T[]> slots;
    PaddedIndex writeIndex;
    PaddedIndex readIndex;

    SpscFifo (const SpscFifo&) = delete;
    SpscFifo& operator= (const SpscFifo&) = delete;
};

} // namespace kestrava

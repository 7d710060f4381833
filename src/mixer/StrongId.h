/*
 * Wraps an integer in a separate type per tag, so that passing a SlotId where a ChannelId is
 * expected does not compile.
 */
#pragma once

#include <cstdint>
#include <functional>

namespace kestrava
{

/** A typed 32-bit integer id; 0 means "none". Ids of different tags do not mix. */
template <typename Tag>
struct StrongId
{
    constexpr StrongId() noexcept = default;
    // Explicit, so that a bare integer does not turn into an id unnoticed.
    constexpr explicit StrongId (std::int32_t v) noexcept : value (v) {}

    constexpr bool isValid() const noexcept { return value != 0; }

    constexpr bool operator== (StrongId other) const noexcept { return value == other.value; }
    constexpr bool operator!= (StrongId other) const noexcept { return value != other.value; }
    constexpr bool operator< (StrongId other) const noexcept { return value < other.value; }

    std::int32_t value = 0;
};

struct ChannelIdTag {};
struct SlotIdTag {};

using ChannelId = StrongId<ChannelIdTag>;
using SlotId = StrongId<SlotIdTag>;

} // namespace kestrava

// Lets ids be keys of unordered containers. It hashes value alone, as operator== compares it, so
// equal ids hash alike.
template <typename Tag>
struct std::hash<kestrava::StrongId<Tag>>
{
    std::size_t operator() (kestrava::StrongId<Tag> id) const noexcept
    {
        return std::hash<std::int32_t>() (id.value);
    }
};

#pragma once

#include "engine/TransportBlock.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrava
{

/** One scheduled click of a block. */
struct MetronomeClick
{
    std::int32_t sampleOffset = 0;
    /** The first beat of a bar. */
    bool accent = false;
};

/** The engine's metronome: schedules a click on every beat unit of the block and renders a
    decaying sine voice into the device outputs. Count-in clicks sound whether or not it is
    enabled. The switch and gain are written by the message thread (and MIDI learn) and read
    once per block; everything else belongs to the audio thread.
*/
struct MetronomeState
{
    /** Audio thread: schedules and renders the block's clicks, adding them to the outputs. */
    void processBlock (const TransportBlock& block, float* const* outputs, int numOutputs) noexcept;

    /** Audio thread: appends the clicks of the beat units in [fromBeat, toBeat) that fall into
        the sample range [startOffset, endOffset); at most maxClicks per block. */
    void scheduleClicks (double fromBeat, double toBeat, int startOffset, int endOffset,
                         const TransportBlock& block) noexcept;

    /** Audio thread: adds the sounding voice to every non-null output for [fromSample, toSample). */
    void renderClicks (float* const* outputs, int numOutputs, int fromSample, int toSample) noexcept;

    /** Device thread (start and stop, never during a block): the voice falls silent. */
    void silence() noexcept { sounding = false; }

    static constexpr int maxClicks = 64;
    static constexpr double accentFrequency = 1760.0;
    static constexpr double clickFrequency = 880.0;
    static constexpr double decaySeconds = 0.012;

    std::atomic<bool> enabled { false };
    std::atomic<float> gain { 0.5f };
    std::array<MetronomeClick, maxClicks> clicks {};
    int clickCount = 0;

    // The click voice.
    bool sounding = false;
    double phase = 0.0;
    double increment = 0.0;
    float amplitude = 0.0f;
    float decay = 0.0f;
    double sampleRate = 44100.0;
};

} // namespace kestrava

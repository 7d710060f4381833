#pragma once

#include <cstdint>

namespace kestrava
{

/** The transport's snapshot for one audio block, made by the transport's per-block step and
    read by the render plan and the plug-ins' play head. Positions in quarter-note beats and
    samples; the record window is a sample range [recordStart, recordEnd) of the block.
*/
struct TransportBlock
{
    double sampleRate = 44100.0;
    int numSamples = 0;
    double tempo = 120.0;
    int numerator = 4;
    int denominator = 4;
    bool rolling = false;
    bool recordArmed = false;
    bool started = false;
    bool stopped = false;
    bool discontinuity = false;
    std::int64_t startSample = 0;
    double startBeat = 0.0;
    double endBeat = 0.0;
    double beatsPerSample = 0.0;
    int countInSamples = 0;
    double countInStartBeat = 0.0;
    double countInEndBeat = 0.0;
    int recordStart = 0;
    int recordEnd = 0;
};

} // namespace kestrava

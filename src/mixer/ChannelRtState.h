#pragma once

#include "engine/RenderPlan.h"

#include <atomic>

namespace kestrava
{

/** Per-channel values shared between the message thread and the render plans.

    Settings (gain .. limiterEnabled) are written by the message thread and read by the audio
    thread once per sub-block; meters, clip, limiter gain and the ramp go the other way. Every
    field is atomic and used with relaxed order (the same plain loads and stores on x86, and no
    data race), except recordSink, which is published with release and read with acquire so
    that the sink's own setup is visible before the audio thread calls it.
*/
struct ChannelRtState
{
    /** Linear gain; Mixer::setGainDb writes it. */
    std::atomic<float> gain { 1.0f };
    std::atomic<bool> mute { false };
    std::atomic<bool> solo { false };
    /** Written by Mixer::updateSolo only. */
    std::atomic<bool> soloMuted { false };
    std::atomic<bool> recordArm { false };
    /** Set by the recorder while a take runs; release store, acquire load. */
    std::atomic<RecordSink*> recordSink { nullptr };

    /** Audio thread: the held peak behind the meter. */
    std::atomic<float> peak[2] { 0.0f, 0.0f };
    /** Audio thread writes, the strips read: post-fader level, left and right. */
    std::atomic<float> meter[2] { 0.0f, 0.0f };
    /** Set by the audio thread when a sample reached 1.0; nothing here clears it. */
    std::atomic<bool> clip { false };

    /** The master's peak limiter; no other channel runs it. */
    std::atomic<bool> limiterEnabled { true };
    static constexpr float limiterThreshold = 0.98855f; // -0.1 dBFS
    static constexpr float limiterRelease = 0.1f;       // seconds
    /** Audio thread: the limiter's current gain, carried from plan to plan. */
    std::atomic<float> limiterGain { 1.0f };

    /** Audio thread: the gain the last sub-block ended on, and the one it ramped to. */
    std::atomic<float> rampGain { 1.0f };
    std::atomic<float> rampTarget { 1.0f };
};

/** Per-send values shared between the message thread and the render plans; as above. */
struct SendRtState
{
    /** Linear gain; Mixer::setSendGainDb writes it. */
    std::atomic<float> gain { 1.0f };
    std::atomic<bool> enabled { true };
    /** Audio thread only. */
    std::atomic<float> rampGain { 1.0f };
    std::atomic<float> rampTarget { 1.0f };
};

} // namespace kestrava

/*
 * Tests how a MIDI controller or key is bound to a mixer or transport control and then drives it.
 * Apart from the fader law test, each test builds its own LearnRig. Its learnWith binds a control,
 * and its play sends one message, runs one block and drains the queue on the calling thread, so
 * the effect can be read as soon as it returns. The last test runs the callback on a second thread
 * instead, while the test thread keeps sending messages and draining.
 */
#include "engine/MidiLearn.h"

#include "engine/AudioEngine.h"
#include "fixtures/FakeLinkSession.h"
#include "fixtures/FakeMidiDevices.h"
#include "fixtures/TestFolders.h"
#include "mixer/Mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace kestrava
{
namespace
{

using Kind = MidiLearnTarget::Kind;

/** MIDI learn on an engine whose callback the test runs: a message played into the fake
    device goes through the input hub and the callback into the learn queue, and the timer's
    drain applies it. The mixer's plans are not rendered; the tests read the values. */
struct LearnRig
{
    // Shared with the engine, so the tests can go on playing messages into the same devices that
    // the engine listens to.
    std::shared_ptr<test::FakeMidiDevices> devices = std::make_shared<test::FakeMidiDevices>();
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<Mixer> mixer;
    std::unique_ptr<MidiLearn> learn;
    ChannelId channel, other;
    // 256 samples each, the block size that play passes to the callback; the two must change
    // together.
    std::vector<float> left = std::vector<float> (256), right = std::vector<float> (256);
    juce::AudioIODeviceCallbackContext context;

    // With renderPlans false the mixer's plans are dropped as they arrive, which is enough for
    // tests that read mute, solo or gain values. Pass true when the rendered output matters.
    explicit LearnRig (bool renderPlans = false)
    {
        devices->setInputs ({ "controller" });
        engine = std::make_unique<AudioEngine> (nullptr, devices, std::make_unique<test::FakeLinkSession>());
        engine->audioDeviceAboutToStart (nullptr);
        // The callback uses engine through this, so the engine has to exist before the mixer can
        // hand over a plan.
        mixer = std::make_unique<Mixer> ([this, renderPlans] (std::unique_ptr<RenderPlan> plan)
        {
            if (renderPlans)
                engine->planMailbox.publish (std::move (plan));
        });
        channel = mixer->addChannel (ChannelKind::input);
        other = mixer->addChannel (ChannelKind::input);
        learn = std::make_unique<MidiLearn> (*engine, *mixer);
    }

    ~LearnRig()
    {
        // Teardown runs against the order of construction: learn was built on the mixer and the
        // engine, and the mixer's callback publishes into the engine, so each goes before what it
        // uses.
        learn.reset();
        mixer.reset();
        engine->audioDeviceStopped();
    }

    /** Plays message into the device, runs one block and drains the learn queue. */
    void play (const juce::MidiMessage& message)
    {
        // A failed ASSERT returns from play only, and the calling test carries on after it.
        ASSERT_TRUE (devices->playInto ("controller", message));
        float* outputs[] { left.data(), right.data() };
        engine->audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, 256, context);
        ASSERT_GT (engine->learnQueue.getNumReady(), 0u) << "the callback queues notes and controllers";
        // The drain comes after the block because the callback is what fills the queue; the other
        // way round, the message would wait for the next play.
        learn->timerCallback();
        ASSERT_TRUE (engine->learnQueue.isEmpty());
    }

    // Binds target to the source of message. The message must be a controller or a key press,
    // since anything else leaves learning on and fails the check.
    void learnWith (const MidiLearnTarget& target, const juce::MidiMessage& message)
    {
        learn->beginLearning (target);
        play (message);
        ASSERT_FALSE (learn->isLearning());
    }

    // The id must belong to a channel in the mixer, as the result of the lookup is dereferenced
    // directly.
    ChannelRtState& rt (ChannelId id) { return *mixer->findChannel (id)->rt; }
};

juce::MidiMessage cc (int number, int value, int midiChannel = 1)
{
    return juce::MidiMessage::controllerEvent (midiChannel, number, value);
}

// A velocity of 0 still gives a note-on message, which MIDI treats as a release; the tests use
// that as a second way to let go of a key.
juce::MidiMessage noteOn (int note, int velocity = 100, int midiChannel = 1)
{
    return juce::MidiMessage::noteOn (midiChannel, note, (juce::uint8) velocity);
}

juce::MidiMessage noteOff (int note, int midiChannel = 1)
{
    return juce::MidiMessage::noteOff (midiChannel, note);
}

// Turns a short message into the engine's event form, so that a test can hand it to
// handleMidiEvent without the device and the callback. At most three bytes are copied.
BlockMidiEvent eventOf (const juce::MidiMessage& message)
{
    BlockMidiEvent event;
    event.size = (std::uint8_t) message.getRawDataSize();
    for (int i = 0; i < message.getRawDataSize() && i < 3; ++i)
        event.bytes[(size_t) i] = message.getRawData()[i];
    return event;
}

/** Kind and controller or note number of every binding, in list order. */
using Bindings = std::vector<std::pair<int, int>>;

// The kind appears as its enum value: { 4, 60 } is playStop on note 60 and { 0, 2 } is fader on
// controller 2. Reordering Kind would therefore break the expected lists. MIDI channel and mixer
// channel are not part of the pair.
Bindings bindingsOf (const MidiLearn& learn)
{
    Bindings result;
    for (const auto& m : learn.getMappings())
        result.emplace_back ((int) m.target.kind, m.source.number);
    return result;
}

TEST (MidiLearn, faderPositionToGainDbFollowsTheFaderLaw)
{
    struct Case
    {
        const char* name;
        float position;
        float dB;
    };

    // Between the limits the values follow 6 + 80 * log10 (position), which is a gain proportional
    // to the fourth power of the position. Half way gives 6 - 24.08 = -18.08 dB. The last two rows
    // enclose the point where the gain falls below 1e-5 and the result snaps to -100 dB.
    const Case cases[] {
        { "top is +6 dB", 1.0f, 6.0f },
        { "half way", 0.5f, -18.0829f },
        { "0 dB", 0.841395f, 0.0f },
        { "-6 dB", 0.707946f, -6.0f },
        { "-48 dB", 0.211349f, -48.0f },
        { "controller 64", 64.0f / 127.0f, -17.8098f },
        { "above the top counts as the top", 2.0f, 6.0f },
        { "bottom is silence", 0.0f, -100.0f },
        { "below the bottom is silence", -0.5f, -100.0f },
        { "not a number is silence", std::numeric_limits<float>::quiet_NaN(), -100.0f },
        { "a gain just below 1e-5 is silence", 0.0473f, -100.0f },
        { "a gain just above 1e-5 is not", 0.0474f, -99.94f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_NEAR (faderPositionToGainDb (c.position), c.dB, 0.01f);
    }
}

TEST (MidiLearn, aLearnedBindingDrivesItsControlThroughTheInputPath)
{
    using Observe = std::function<float (LearnRig&)>;
    const Observe gain = [] (LearnRig& r) { return r.mixer->getGainDb (r.channel); };
    const Observe mute = [] (LearnRig& r) { return (float) r.rt (r.channel).mute.load(); };
    const Observe solo = [] (LearnRig& r) { return (float) r.rt (r.channel).solo.load(); };
    const Observe arm = [] (LearnRig& r) { return (float) r.rt (r.channel).recordArm.load(); };
    const Observe play = [] (LearnRig& r) { return (float) r.engine->transport.playRequested.load(); };
    const Observe record = [] (LearnRig& r) { return (float) r.engine->transport.recordArmed.load(); };
    const Observe metronome = [] (LearnRig& r) { return (float) r.engine->metronome.enabled.load(); };
    const Observe taps = [] (LearnRig& r) { return (float) r.engine->transport.tapCount; };
    // Reading takes the request away, so each observation reports only a locate made since the one
    // before. Without the exchange, one press would show as 1 for all later messages.
    const Observe locates = [] (LearnRig& r)
    {
        const auto requested = r.engine->transport.locateRequested.exchange (false);
        return requested && r.engine->transport.locateTarget.load() == 0.0 ? 1.0f : 0.0f;
    };

    // A button sending 0, 127, 127, 0, 127 toggles at the first and the last 127.
    const std::vector<juce::MidiMessage> button { cc (20, 0), cc (20, 127), cc (20, 127), cc (20, 0), cc (20, 127) };
    // One value per message, read after it is applied. The sequence opens with 0 so that the 127
    // after it is a rise, although the binding was learned from a 127.
    const std::vector<float> toggledTwice { 0, 1, 1, 1, 0 };
    const std::vector<float> triggeredTwice { 0, 1, 0, 0, 1 };
    // Only a key press toggles; a note-on with velocity 0 is a release.
    const std::vector<juce::MidiMessage> keys { noteOff (60), noteOn (60), noteOff (60), noteOn (60, 0), noteOn (60) };

    // learnWith creates the binding; expected[i] is what observe returns after messages[i], so
    // both lists need the same length.
    struct Case
    {
        const char* name;
        Kind kind;
        Observe observe;
        juce::MidiMessage learnWith;
        std::vector<juce::MidiMessage> messages;
        std::vector<float> expected;
    };

    // Fader rows use value / 127 as the position: 10 gives 6 + 80 * log10 (10 / 127), about -82.30
    // dB. A note can be bound to a fader, but pressing it leaves the gain at 0 dB.
    const Case cases[] {
        { "controller on a fader", Kind::fader, gain, cc (20, 30),
          { cc (20, 127), cc (20, 64), cc (20, 0), cc (20, 10) },
          { 6.0f, -17.81f, -100.0f, -82.30f } },
        { "controller on mute", Kind::mute, mute, cc (20, 127), button, toggledTwice },
        { "controller on solo", Kind::solo, solo, cc (20, 127), button, toggledTwice },
        { "controller on record arm", Kind::recordArm, arm, cc (20, 127), button, toggledTwice },
        { "controller on play", Kind::playStop, play, cc (20, 127), button, toggledTwice },
        { "controller on record", Kind::record, record, cc (20, 127), button, toggledTwice },
        { "controller on the metronome", Kind::metronome, metronome, cc (20, 127), button, toggledTwice },
        { "controller on back to start", Kind::backToStart, locates, cc (20, 127), button, triggeredTwice },
        { "controller on tap tempo", Kind::tapTempo, taps, cc (20, 127), button, { 0, 1, 1, 1, 2 } },
        { "note on play", Kind::playStop, play, noteOn (60), keys, { 0, 1, 1, 1, 0 } },
        { "note on mute", Kind::mute, mute, noteOn (60), keys, { 0, 1, 1, 1, 0 } },
        { "note on a fader does nothing to the gain", Kind::fader, gain, noteOn (60), keys, { 0, 0, 0, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LearnRig rig;
        // Fader, mute, solo and recordArm come first in Kind and belong to a channel; the kinds
        // after them are global and carry an empty id.
        const auto channel = (int) c.kind <= (int) Kind::recordArm ? rig.channel : ChannelId();
        const MidiLearnTarget target { c.kind, channel };
        std::vector<std::pair<MidiLearnTarget, MidiLearnSource>> learned;
        rig.learn->onMappingLearned = [&] (const MidiLearnTarget& t, const MidiLearnSource& s)
        {
            learned.emplace_back (t, s);
        };

        // If the learning event were applied, it would show here: controller 30 would pull the
        // fader from 0 to about -44.1 dB, and a 127 would flip a switch.
        const auto before = c.observe (rig);
        rig.learnWith (target, c.learnWith);
        EXPECT_EQ (c.observe (rig), before) << "the learning event itself is not applied";

        ASSERT_EQ (rig.learn->getMappings().size(), 1u);
        const auto& mapping = rig.learn->getMappings().front();
        // The table uses controller 20 and note 60 on MIDI channel 1 throughout; a row with
        // another source needs a change here as well.
        const MidiLearnSource source { c.learnWith.isController(), 1, c.learnWith.isController() ? 20 : 60 };
        EXPECT_TRUE (mapping.source == source);
        EXPECT_TRUE (mapping.target == target);
        ASSERT_EQ (learned.size(), 1u);
        EXPECT_TRUE (learned[0].first == target && learned[0].second == source);

        for (size_t i = 0; i < c.messages.size(); ++i)
        {
            SCOPED_TRACE (i);
            rig.play (c.messages[i]);
            EXPECT_NEAR (c.observe (rig), c.expected[i], 0.01f);
        }

        // Controls it is not bound to stayed as they were.
        EXPECT_EQ (rig.mixer->getGainDb (rig.other), 0.0f);
        const auto& untouched = rig.rt (rig.other);
        EXPECT_FALSE (untouched.mute.load() || untouched.solo.load() || untouched.recordArm.load());
        // Playing a bound source must not report it as learned again.
        EXPECT_EQ (learned.size(), 1u);
    }
}

TEST (MidiLearn, learningMovesAndReplacesBindingsAndWaitsForAControllerOrAKeyPress)
{
    LearnRig rig;
    auto& learn = *rig.learn;
    const MidiLearnTarget mute { Kind::mute, rig.channel }, solo { Kind::solo, rig.channel };
    const MidiLearnTarget play { Kind::playStop, {} }, record { Kind::record, {} };

    // Learning removes any binding with the same source or the same target and appends the new
    // one. Solo takes controller 7 from mute, leaving play then solo; note 61 then replaces note
    // 60 for play, which moves play behind solo.
    rig.learnWith (mute, cc (7, 0));
    rig.learnWith (play, noteOn (60));
    rig.learnWith (solo, cc (7, 127));
    EXPECT_EQ (bindingsOf (learn), (Bindings { { 4, 60 }, { 2, 7 } })) << "a bound source moves";

    rig.learnWith (play, noteOn (61));
    EXPECT_EQ (bindingsOf (learn), (Bindings { { 2, 7 }, { 4, 61 } })) << "a bound target is replaced";

    // Releases and other messages while learning leave learning on.
    learn.beginLearning (mute);
    learn.beginLearning (record); // the later target takes over
    rig.play (noteOff (62));
    rig.play (noteOn (62, 0));
    // These go straight to handleMidiEvent because play insists that the callback has queued
    // something.
    for (const auto& other : { juce::MidiMessage::pitchWheel (1, 9000), juce::MidiMessage::programChange (1, 3),
                               juce::MidiMessage::channelPressureChange (1, 50) })
        learn.handleMidiEvent (eventOf (other));
    EXPECT_TRUE (learn.isLearning());
    EXPECT_TRUE (learn.getLearnTarget() == record);
    EXPECT_EQ (learn.getMappings().size(), 2u);

    // The same controller on MIDI channel 10 is a source of its own.
    rig.play (cc (7, 0, 10));
    // A controller is learned at any value, here 0, whereas a note needs a velocity above 0.
    EXPECT_FALSE (learn.isLearning());
    ASSERT_EQ (learn.getMappings().size(), 3u);
    EXPECT_TRUE (learn.getMappings()[0].source == (MidiLearnSource { true, 1, 7 }));
    EXPECT_TRUE (learn.getMappings()[2].source == (MidiLearnSource { true, 10, 7 }));
    EXPECT_TRUE (learn.getMappings()[2].target == record);

    rig.play (cc (7, 127, 10));
    EXPECT_TRUE (rig.engine->transport.recordArmed.load());
    EXPECT_FALSE (rig.rt (rig.channel).solo.load());
    // The 0 makes the following 127 a rise, whatever value this binding saw last; solo was learned
    // from a 127.
    rig.play (cc (7, 0, 1));
    rig.play (cc (7, 127, 1));
    EXPECT_TRUE (rig.rt (rig.channel).solo.load());
    EXPECT_TRUE (rig.engine->transport.recordArmed.load());

    // Cancelling keeps the bindings.
    learn.beginLearning (mute);
    learn.cancelLearning();
    rig.play (cc (9, 127));
    EXPECT_FALSE (learn.isLearning());
    EXPECT_EQ (learn.getMappings().size(), 3u);
}

TEST (MidiLearn, editsOfTheListKeepTheOrderOfTheRest)
{
    LearnRig rig;
    auto& learn = *rig.learn;
    // Every binding is for a controller on MIDI channel 1 and starts with a last value of 0, so a
    // first 127 counts as a press.
    const auto binding = [] (int number, Kind kind, ChannelId channel) {
        return MidiLearnMapping { { true, 1, number }, { kind, channel }, 0 };
    };
    const ChannelId deleted (42);

    // A restored list is taken as it is, duplicates, missing channels and unknown kinds too.
    learn.beginLearning ({ Kind::mute, rig.channel });
    learn.setMappings ({ binding (1, Kind::mute, rig.channel), binding (2, Kind::fader, rig.other),
                         binding (3, Kind::solo, rig.channel), binding (1, Kind::recordArm, rig.channel),
                         binding (4, Kind::metronome, {}), binding (5, (Kind) 9, {}),
                         binding (6, Kind::mute, deleted) });
    // Replacing the list also ends the learning begun just before it.
    EXPECT_FALSE (learn.isLearning());
    ASSERT_EQ (learn.getMappings().size(), 7u);

    // Every binding of a source applies, in list order.
    rig.play (cc (1, 127));
    // Controller 1 stands in the list twice, for mute and for recordArm. Learning would have kept
    // only one of them, but setMappings keeps both.
    EXPECT_TRUE (rig.rt (rig.channel).mute.load());
    EXPECT_TRUE (rig.rt (rig.channel).recordArm.load());

    // An unknown kind and a missing channel do nothing, yet follow the controller's value.
    rig.play (cc (5, 127));
    rig.play (cc (6, 127));
    EXPECT_EQ (learn.getMappings()[5].lastValue, 127);
    EXPECT_EQ (learn.getMappings()[6].lastValue, 127);
    EXPECT_FALSE (rig.engine->metronome.enabled.load() || rig.engine->transport.playRequested.load()
                  || rig.engine->transport.recordArmed.load());

    learn.removeMappingsFor ({ Kind::solo, rig.channel });
    EXPECT_EQ (bindingsOf (learn), (Bindings { { 1, 1 }, { 0, 2 }, { 3, 1 }, { 8, 4 }, { 9, 5 }, { 1, 6 } }))
        << "only the solo binding went";

    // Deleting a channel: its bindings go and learning for it ends; the transport's stay.
    learn.beginLearning ({ Kind::fader, rig.other });
    learn.removeMappingsForChannel (rig.channel);
    EXPECT_TRUE (learn.isLearning()) << "it waits for another channel's control";
    EXPECT_EQ (bindingsOf (learn), (Bindings { { 0, 2 }, { 8, 4 }, { 9, 5 }, { 1, 6 } }));
    learn.removeMappingsForChannel (rig.other);
    EXPECT_FALSE (learn.isLearning());
    // Transport bindings carry this same empty id, so it must match nothing; otherwise the
    // metronome binding would be lost here.
    learn.removeMappingsForChannel (ChannelId());
    EXPECT_EQ (bindingsOf (learn), (Bindings { { 8, 4 }, { 9, 5 }, { 1, 6 } }));

    learn.setMappings ({});
    EXPECT_TRUE (learn.getMappings().empty());
}

TEST (MidiLearn, twoThreadsBindingsApplyWhileTheDeviceRuns)
{
    LearnRig rig (true);
    ASSERT_TRUE (rig.mixer->setInput (rig.channel, { InputType::hardware, 0, false }));
    // Both bindings are learned before the device thread starts, because learnWith runs the
    // callback itself and two threads must not run it at once.
    rig.learnWith ({ Kind::fader, rig.channel }, cc (7, 0));
    rig.learnWith ({ Kind::mute, rig.other }, noteOn (60));

    // The test thread is the device's MIDI thread and the message thread; this one is the
    // audio device, playing a constant 0.25 into input 1.
    std::atomic<bool> stop { false };
    // Starts at a value that the expected output of about 0.4988 cannot be mistaken for.
    std::atomic<float> output { -1.0f };
    // Until the join below, checks must be EXPECT and not ASSERT: returning early would destroy a
    // joinable thread, which ends the whole process.
    std::thread device ([&]
    {
        std::vector<float> in (256, 0.25f), left (256), right (256);
        const float* inputs[] { in.data() };
        float* outputs[] { left.data(), right.data() };
        juce::AudioIODeviceCallbackContext context;
        while (! stop.load (std::memory_order_acquire))
        {
            rig.engine->audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, 256, context);
            output.store (left.back(), std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    // A press at every 16th of 3000 steps makes 188, an even number, so the mute should end up
    // off.
    int presses = 0;
    for (int i = 0; i < 3000; ++i)
    {
        EXPECT_TRUE (rig.devices->playInto ("controller", cc (7, i % 128)));
        if (i % 16 == 0)
        {
            EXPECT_TRUE (rig.devices->playInto ("controller", noteOn (60)));
            EXPECT_TRUE (rig.devices->playInto ("controller", noteOff (60)));
            ++presses;

            // Keep the input ring from filling on a slow machine: a whole block drains it.
            const auto callbacks = rig.engine->getCallbackCount();
            // The limit keeps a stalled device thread from hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            // The first new callback may already have been under way when the messages were
            // played; counting two ensures that a whole one ran after them.
            while (rig.engine->getCallbackCount() < callbacks + 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        rig.learn->timerCallback();
    }
    // The loop ends on 2999 % 128 = 55, so a final 127 gives the fader a known end position, +6
    // dB.
    EXPECT_TRUE (rig.devices->playInto ("controller", cc (7, 127)));

    // The wait has to keep draining, since nothing else applies the queued events. +6 dB is a gain
    // of 1.9952637, so the constant 0.25 must come out as about 0.4988.
    const auto settled = test::waitUntil ([&]
    {
        rig.learn->timerCallback();
        return rig.mixer->getGainDb (rig.channel) > 5.99f
               && std::abs (output.load (std::memory_order_relaxed) - 0.25f * 1.9952637f) < 1.0e-4f;
    });
    stop.store (true, std::memory_order_release);
    device.join();

    EXPECT_TRUE (settled) << "the fader's last value reaches the output, " << output.load();
    EXPECT_EQ (rig.engine->midiInput.getDroppedCount(), 0);
    EXPECT_EQ (rig.rt (rig.other).mute.load(), presses % 2 == 1) << "every press toggled once";
}

} // namespace
} // namespace kestrava

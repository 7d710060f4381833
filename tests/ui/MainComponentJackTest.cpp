/*
 * Checks the status line of MainComponent against a real JACK server, with the sound engine
 * running but no window. Running starts the server, the core and the component, then stops the
 * component's timer, so the line changes when a test calls tick(). Each test therefore waits with
 * pumpUntil for the engine, recorder or capture to reach a state, ticks, and compares the text.
 */
#include "ui/MainComponent.h"

#include "fixtures/JackServer.h"
#include "ui/Palette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    /** The main component on a running JACK device, without a window; its timer is driven by
        hand so that each check sees exactly one tick. */
    struct Running
    {
        explicit Running (int rate = 48000, int block = 256)
        {
            // The server has to be up before the engine opens its device. A failure at any step
            // leaves started false and skips the steps after it; initialiseAudioDevice reports
            // errors as text, so an empty string is success.
            started = jack.start (rate, block);
            core = std::make_unique<test::UiCore>();
            started = started && core->engine.initialiseAudioDevice().isEmpty()
                   && test::pumpUntil ([&] { return core->engine.isDeviceRunning(); });
            // Built even when the start failed, so a test must assert started before it relies on
            // the device.
            main = std::make_unique<MainComponent> (core->engine, core->mixer, core->pluginManager, core->pluginHost,
                                                    core->midiLearn, core->recorder, core->session, juce::String(), juce::File());
            main->stopTimer();
        }

        ~Running()
        {
            // The component was given references into the core, so it has to go first. The server
            // is a plain member and is stopped after this body has run, when nothing uses it any
            // more.
            main.reset();
            core.reset();
        }

        juce::String tick()
        {
            // Runs the timer's work directly and returns the line it has just produced.
            main->timerCallback();
            return main->getInfoText();
        }

        test::JackServer jack;
        std::unique_ptr<test::UiCore> core;
        std::unique_ptr<MainComponent> main;
        bool started = false;
    };

    const juce::String bar ("   |   ");
}

TEST (MainComponentJack, theDeviceLineGivesRateBlockAndItsDuration)
{
    Running r (44100, 512);
    ASSERT_TRUE (r.started);
    const auto device = r.core->engine.getDeviceInfo();
    // The duration is block over rate: 512 / 44100 s = 11.61 ms, shown with one decimal.
    EXPECT_TRUE (r.tick().startsWith (device.name + "   44100 Hz   512 es. (11.6 ms)" + bar)) << r.main->getInfoText();
}

TEST (MainComponentJack, linkPeersShowInTheLine)
{
    Running r;
    ASSERT_TRUE (r.started);
    auto& engine = r.core->engine;

    engine.link.setEnabled (true);
    struct Case { int peers; const char* text; };
    // Covers the three wordings: none, the singular and the plural.
    for (const auto c : { Case { 0, "Link: niciun alt participant" }, Case { 1, "Link: 1 participant" },
                          Case { 3, "Link: 3 participanti" } })
    {
        SCOPED_TRACE (c.peers);
        r.core->link.peers = c.peers;
        // The peer count reaches the engine with a delay, so a tick made before this wait could
        // still show the previous number.
        ASSERT_TRUE (test::pumpUntil ([&] { return engine.link.getNumPeers() == c.peers; }));
        EXPECT_TRUE (r.tick().endsWith (bar + c.text)) << r.main->getInfoText();
    }
}

TEST (MainComponentJack, systemSoundShowsInTheLineAndACaptureOfOurOwnOutputIsWarnedOfOnce)
{
    struct Case
    {
        const char* name;
        bool excludesOwnProcess;
        const char* piece;
        const char* notice;
    };
    const Case cases[] = {
        { "our own sound left out", true, "   |   loopback activ (fara Kestrava)", "" },
        { "the whole device", false, "   |   loopback activ (tot dispozitivul)",
          "Loopback: captura include si iesirea Kestrava pe dispozitivul implicit. "
          "Nu trimite canalul de loopback catre acelasi dispozitiv (microfonie)." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh component for each case, so that a notice already given in one case cannot
        // suppress the notice in the next.
        Running r;
        ASSERT_TRUE (r.started);
        auto& engine = r.core->engine;
        // Has to be set before the channel below starts the capture, whose status line text and
        // notice depend on it.
        r.core->loopback->excludesOwnProcess = c.excludesOwnProcess;

        // A channel on the system sound starts the capture; its notice comes once.
        const auto id = r.core->mixer.addChannel (ChannelKind::input, "Sistem");
        ASSERT_TRUE (r.core->mixer.setInput (id, { InputType::loopback, 0, true }));
        ASSERT_TRUE (test::pumpUntil ([&] { return engine.getLoopbackStatus().running; }));
        EXPECT_TRUE (r.tick().endsWith (c.piece)) << r.main->getInfoText();
        EXPECT_EQ (r.main->getStatusMessage(), juce::String (c.notice));
        // The first character is 0 only for an empty text, so an error is expected exactly in the
        // case that has a notice.
        EXPECT_EQ (r.main->isStatusError(), *c.notice != 0);

        // Replaces the notice with another message; if any of the five ticks posted the notice
        // again, this text would be lost.
        r.main->setStatus ("Alt mesaj", false);
        for (int i = 0; i < 5; ++i)
            r.tick();
        EXPECT_EQ (r.main->getStatusMessage(), "Alt mesaj") << "the same notice is not posted again";

        // In learn mode the prompt replaces the line, and the capture is still told after it.
        MidiLearnTarget target;
        target.kind = MidiLearnTarget::Kind::metronome;
        r.core->midiLearn.beginLearning (target);
        EXPECT_TRUE (r.tick().startsWith ("MIDI Learn: actioneaza"));
        EXPECT_TRUE (r.main->getInfoText().endsWith (c.piece)) << r.main->getInfoText();
    }
}

TEST (MainComponentJack, aFailingSystemSoundCaptureIsToldOnce)
{
    Running r;
    ASSERT_TRUE (r.started);
    // Set before the input is chosen, so the very first attempt to capture fails.
    r.core->loopback->succeed = false;
    const auto id = r.core->mixer.addChannel (ChannelKind::input, "Sistem");
    ASSERT_TRUE (r.core->mixer.setInput (id, { InputType::loopback, 0, true }));
    ASSERT_TRUE (test::pumpUntil ([&] { return r.core->engine.getLoopbackStatus().errorText.isNotEmpty(); }));
    r.tick();
    EXPECT_EQ (r.main->getStatusMessage(), "Loopback: " + r.core->engine.getLoopbackStatus().errorText);
    EXPECT_TRUE (r.main->isStatusError());

    // Clears the message, so anything found in the status afterwards was posted anew.
    r.main->setStatus ({}, false);
    const auto starts = r.core->loopback->starts.load();
    // Waits for a further start of the capture, with a longer limit than the default. The ticks
    // below therefore come after a retry, and must still not repeat the error.
    ASSERT_TRUE (test::pumpUntil ([&] { return r.core->loopback->starts > starts; }, 20000)) << "retried meanwhile";
    for (int i = 0; i < 5; ++i)
        r.tick();
    EXPECT_TRUE (r.main->getStatusMessage().isEmpty()) << "the same error is not posted on every tick";
}

TEST (MainComponentJack, aTakeShowsArmedThenTheRecLineInItsOwnFormat)
{
    Running r;
    ASSERT_TRUE (r.started);
    auto& engine = r.core->engine;
    auto& mixer = r.core->mixer;
    const auto a = mixer.addChannel (ChannelKind::input, "Voce");
    const auto b = mixer.addChannel (ChannelKind::input, "Chitara");
    for (const auto id : { a, b })
        ASSERT_TRUE (mixer.setInput (id, { InputType::hardware, 0, false }));

    struct Case { std::vector<ChannelId> armed; const char* prefix; };
    for (const auto& c : { Case { { a }, "Inregistrare pregatita: 1 canal armat. Apasa Play.   |   " },
                           Case { { a, b }, "Inregistrare pregatita: 2 canale armate. Apasa Play.   |   " } })
    {
        SCOPED_TRACE (c.prefix);
        // Both flags are written in every round, so the second round does not depend on what the
        // first left armed.
        for (const auto id : { a, b })
            mixer.findChannel (id)->rt->recordArm = std::find (c.armed.begin(), c.armed.end(), id) != c.armed.end();
        engine.transport.recordArmed = true;
        // Waits for the track count as well as the state: the line names the number of armed
        // channels.
        ASSERT_TRUE (test::pumpUntil ([&] { return r.core->recorder.getState() == 1
                                                   && r.core->recorder.getNumTracks() == (int) c.armed.size(); }));
        const auto line = r.tick();
        EXPECT_TRUE (line.startsWith (c.prefix)) << line;
        EXPECT_TRUE (line.contains (engine.getDeviceInfo().name)) << "followed by the normal line";
        // Returns the recorder to state 0 before the next round, so that round's wait cannot be
        // met by the state left over from this one.
        engine.transport.recordArmed = false;
        ASSERT_TRUE (test::pumpUntil ([&] { return r.core->recorder.getState() == 0; }));
    }

    // Rolling: the REC line alone, in red. A format changed meanwhile is for the next take.
    engine.transport.recordArmed = true;
    engine.transport.playRequested = true;
    // Past 0.2 s something has surely been recorded, while the expected prefix 00:00. still
    // requires the tick to come within the first second.
    ASSERT_TRUE (test::pumpUntil ([&] { return r.core->recorder.getState() == 2 && r.core->recorder.getRecordedSeconds() > 0.2; }));
    // Changed while the take is rolling; the line must go on naming the 24 bit format the take was
    // started with.
    r.core->recorder.format = 1;
    const auto line = r.tick();
    EXPECT_TRUE (line.startsWith ("REC  00:00.")) << line;
    EXPECT_TRUE (line.endsWith ("   2 canale   WAV 24 bit")) << line;
    EXPECT_TRUE (r.main->isRecordingShown());
    const auto strip = test::snapshotOf (*r.main).getClippedImage (r.main->getStatusStripBounds());
    // Counts reddish pixels in the status strip between x = 168 and 399. Text covers only part of
    // that area, so more than 20 are asked for and not a particular pixel.
    int red = 0;
    for (int x = 168; x < 400; ++x)
        for (int y = 0; y < strip.getHeight(); ++y)
            red += test::nearColour (strip.getPixelAt (x, y), Palette::red, 30) ? 1 : 0;
    EXPECT_GT (red, 20) << "the REC line is red";

    // The end of the take reports its summary through the status line.
    engine.transport.playRequested = false;
    // No tick() is made during this wait, so the summary has to arrive through the message loop
    // and not through the timer's work.
    ASSERT_TRUE (test::pumpUntil ([&] { return r.main->getStatusMessage().startsWith ("Inregistrat 2 fisiere, "); }));
    EXPECT_FALSE (r.main->isStatusError());
    engine.transport.recordArmed = false;
    ASSERT_TRUE (test::pumpUntil ([&] { return r.core->recorder.getState() == 0; }));
    // The recording display is brought up to date by a tick, so one is needed after the recorder
    // has returned to state 0.
    r.tick();
    EXPECT_FALSE (r.main->isRecordingShown());
}

} // namespace kestrava

/*
 * Plays a tone through a private PulseAudio server, captures it on a loopback channel and checks
 * what the window says for two capture scopes. When the application's own output is left out, the
 * information line says so and no message appears; when the whole monitor is captured, an error
 * message warns of it. Server and tone start before the window, so the capture finds them running.
 */
#include "ui/MainComponent.h"

#include "engine/PulseLoopbackSource.h"
#include "fixtures/PulseServer.h"
#include "MainWindowFixture.h"

#include <gtest/gtest.h>

namespace kestrava
{

TEST (MainComponentSystemSound, theStatusLineSaysTheCaptureLeavesKestravaOutAndWarnsOnlyOfTheWholeMonitor)
{
    ASSERT_NE (test::VirtualDisplay::forThisProcess(), nullptr);
    using Scope = PulseLoopbackSource::Scope;
    struct Case
    {
        const char* name;
        Scope scope;
        const char* lineEnd;
        bool warned;
    };

    for (const auto& c : { Case { "system-sound-without-kestrava", Scope::everyPlayerButOurs, "   |   loopback activ (fara Kestrava)", false },
                           Case { "system-sound-whole-monitor", Scope::wholeMonitor, "   |   loopback activ (tot dispozitivul)", true } })
    {
        SCOPED_TRACE (c.name);
        test::PulseServer pulse;
        ASSERT_TRUE (pulse.start (48000)) << "the private PulseAudio daemon did not start";
        ASSERT_TRUE (pulse.startTone (440.0, 1000.0, 0.25));

        test::MainOnScreen s ({}, std::make_unique<PulseLoopbackSource> (c.scope));
        ASSERT_TRUE (s.openJack());
        ASSERT_TRUE (s.show());
        const auto id = s.addChannelAndWait (ChannelKind::input, "Sistem");
        ASSERT_TRUE (s.core.mixer.setInput (id, { InputType::loopback, 0, true }));

        auto& main = *s.main;
        const auto& meter = s.core.mixer.findChannel (id)->rt->meter;
        // The level is awaited along with the text: a reading above 0.1 shows that sound arrives,
        // which the text alone would not prove.
        ASSERT_TRUE (test::pumpUntil ([&] { return main.getInfoText().endsWith (c.lineEnd) && meter[0].load() > 0.1f; }, 20000))
            << main.getInfoText() << " | " << main.getStatusMessage();

        // Long enough for a notice to come up, not for one to expire.
        const auto seen = juce::Time::getMillisecondCounter();
        // The condition is elapsed time alone. Pumping instead of sleeping lets timers and
        // messages run, so a late notice can still appear before the text is checked.
        test::pumpUntil ([&] { return juce::Time::getMillisecondCounter() > seen + 1000; });
        if (c.warned)
        {
            EXPECT_TRUE (main.getStatusMessage().startsWith ("Loopback: captura include si iesirea Kestrava")) << main.getStatusMessage();
            EXPECT_TRUE (main.isStatusError());
        }
        else
        {
            EXPECT_TRUE (main.getStatusMessage().isEmpty()) << main.getStatusMessage();
        }
        test::saveScreenshot (main, c.name);
    }
}

} // namespace kestrava

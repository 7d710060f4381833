/*
 * Builds channel strips over the mixer and engine of a test::UiCore and checks both directions
 * between them: what a strip shows of its channel, and what its buttons and name label write back.
 * The tests find a channel by its id, set its fields or work the strip's controls, then read the
 * other side. A change made directly in the mixer reaches the controls through refresh or
 * syncFromMixer. A triggered click is only posted as a message, so drainMessages has to run before
 * its result is read. Colours are checked on pixels of a snapshot.
 */
#include "ui/ChannelStrip.h"

#include "ui/Palette.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace kestrava
{

namespace
{
    // The arrows are made from their code points because a juce::String built from a plain char
    // literal expects ASCII.
    const juce::String leftArrow = juce::String::charToString ((juce::juce_wchar) 0x2190);
    const juce::String rightArrow = juce::String::charToString ((juce::juce_wchar) 0x2192);

    std::unique_ptr<ChannelStrip> makeStrip (test::UiCore& core, ChannelId id, int height = 500)
    {
        // The strip works on the core's own objects, so the core must outlive it. The tests
        // declare the core first, which makes the strip go first at the end of the scope.
        auto strip = std::make_unique<ChannelStrip> (core.engine, core.mixer, core.pluginManager, core.pluginHost,
                                                     core.midiLearn, id);
        // Without a size there would be no layout to measure and no image to sample. The default
        // height of 500 also keeps the pixel at y 200, read in the solo test, inside the strip.
        strip->setSize (ChannelStrip::width, height);
        return strip;
    }
}

TEST (ChannelStrip, inputAndOutputTextsNameTheSourceAndTheDestination)
{
    test::UiCore core;
    auto& mixer = core.mixer;
    const auto keys = mixer.addChannel (ChannelKind::input, "Keys");
    const auto bus = mixer.addChannel (ChannelKind::bus, "Reverb");

    struct Case
    {
        const char* name;
        ChannelInput input;
        ChannelMidi midi;
        juce::String text;
    };
    // Hardware inputs count from 0 but read from 1, so first input 2 in stereo gives "In 3-4".
    // MIDI channel 0 means every channel and adds no number. Audio and MIDI parts are joined by "
    // + ", and a MIDI source is named even while the MIDI flag is off.
    const Case cases[] = {
        { "stereo pair from input 3", { InputType::hardware, 2, true }, {}, "In 3-4" },
        { "mono input 1", { InputType::hardware, 0, false }, {}, "In 1" },
        { "system sound", { InputType::loopback, 0, true }, {}, "Loopback" },
        { "MIDI on every channel, no audio", {}, { true, 0, {} }, "MIDI" },
        { "mono, MIDI 10 and MIDI from Keys", { InputType::hardware, 0, false }, { true, 10, keys },
          "In 1 + MIDI 10 " + leftArrow + " Keys" },
        { "MIDI off but a MIDI source set", {}, { false, 3, keys }, "MIDI 3 " + leftArrow + " Keys" },
        { "nothing", {}, {}, "Fara intrare" },
    };

    const auto id = mixer.addChannel (ChannelKind::input, "Voce");
    auto strip = makeStrip (core, id);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* channel = mixer.findChannel (id);
        // Input and MIDI are both overwritten in every round, so nothing of the previous case can
        // leak into the text.
        channel->input = c.input;
        channel->midi = c.midi;
        EXPECT_EQ (strip->inputText (*channel), c.text);
    }

    struct OutputCase { ChannelOutput output; juce::String text; };
    // An output has no stereo flag here: 2 reads as the pair 3-4. No channel has the id 999, so
    // its name falls back to "?" instead of failing.
    for (const auto& c : { OutputCase { { OutputType::none, 0, {} }, "Fara iesire" },
                           OutputCase { { OutputType::hardware, 2, {} }, "Out 3-4" },
                           OutputCase { { OutputType::channel, 0, bus }, rightArrow + " Reverb" },
                           OutputCase { { OutputType::channel, 0, ChannelId (999) }, rightArrow + " ?" } })
    {
        SCOPED_TRACE (c.text);
        auto* channel = mixer.findChannel (id);
        channel->output = c.output;
        EXPECT_EQ (strip->outputText (*channel), c.text);
    }

    // The buttons show the texts after a refresh.
    mixer.findChannel (id)->output = { OutputType::channel, 0, bus };
    strip->refresh();
    EXPECT_EQ (strip->outputButton.getButtonText(), rightArrow + " Reverb");
}

TEST (ChannelStrip, insertTooltipsSayLatencyBypassAndSidechain)
{
    test::UiCore core;
    const auto kick = core.mixer.addChannel (ChannelKind::input, "Kick");
    auto strip = makeStrip (core, core.mixer.addChannel (ChannelKind::input, "Bass"));

    // The optional parts follow the name and format in a fixed order, latency, bypass, sidechain,
    // and the click hints close the text.
    EXPECT_EQ (strip->insertTooltip ("Comp", "VST3", 64, true, kick),
               "Comp  [VST3], latenta 64 esantioane, bypass, sidechain de la Kick. Clic: fereastra. Clic dreapta: optiuni.");
    // A latency of 0, no bypass and an empty sidechain id each drop their part together with its
    // comma.
    EXPECT_EQ (strip->insertTooltip ("EQ", "VST3", 0, false, {}), "EQ  [VST3]. Clic: fereastra. Clic dreapta: optiuni.");
}

TEST (ChannelStrip, layoutFollowsTheChannelKind)
{
    test::UiCore core;
    auto& mixer = core.mixer;
    struct Case { const char* name; ChannelId id; bool input, solo, renames; juce::Colour band; };
    // The input row must stay first: it records the insert button's position that the later rows
    // are compared with. The master is not added, since the mixer already has one.
    const Case cases[] = {
        { "input", mixer.addChannel (ChannelKind::input), true, true, true, Palette::accent },
        { "bus", mixer.addChannel (ChannelKind::bus), false, true, true, Palette::orange },
        { "group", mixer.addChannel (ChannelKind::group), false, true, true, juce::Colour (0xff8f7be8) },
        { "master", mixer.masterId, false, false, false, Palette::text },
    };

    int inputInsertTop = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto strip = makeStrip (core, c.id);
        EXPECT_EQ (strip->inputButton.isVisible(), c.input);
        EXPECT_EQ (strip->soloButton.isVisible(), c.solo);
        EXPECT_EQ (strip->nameLabel.isEditableOnDoubleClick(), c.renames);
        EXPECT_EQ (strip->nameLabel.isEditableOnSingleClick(), false);
        // The tooltip is tied to renaming: a strip whose name can't be edited must not offer a
        // hint for it.
        EXPECT_EQ (strip->nameLabel.getTooltip().isEmpty(), ! c.renames);

        // The insert list starts 28 px higher without the input button.
        if (c.input)
            inputInsertTop = strip->addInsertButton.getY();
        else
            EXPECT_EQ (strip->addInsertButton.getY(), inputInsertTop - 28);

        // Three switches 36 px wide with 4 px gaps; the master's solo keeps its place.
        EXPECT_EQ (strip->muteButton.getWidth(), 36);
        EXPECT_EQ (strip->soloButton.getX() - strip->muteButton.getRight(), 4);
        EXPECT_EQ (strip->armButton.getX() - strip->soloButton.getRight(), 4);

        // Halfway across and 5 px down lies inside the coloured band at the top of the strip.
        EXPECT_EQ (test::snapshotOf (*strip).getPixelAt (ChannelStrip::width / 2, 5), c.band);
    }
}

TEST (ChannelStrip, switchesWriteTheChannelAndSoloDimsTheStripsItMutes)
{
    test::UiCore core;
    auto& mixer = core.mixer;
    const auto vox = mixer.addChannel (ChannelKind::input, "Vox");
    const auto gtr = mixer.addChannel (ChannelKind::input, "Gtr");
    auto voxStrip = makeStrip (core, vox);
    auto gtrStrip = makeStrip (core, gtr);
    auto masterStrip = makeStrip (core, mixer.masterId);
    // Both references are bound before the clicks and read after them, so the checks see the
    // current values without another lookup.
    const auto& voxRt = *mixer.findChannel (vox)->rt;
    const auto& gtrRt = *mixer.findChannel (gtr)->rt;

    for (auto* button : { &voxStrip->muteButton, &voxStrip->soloButton, &voxStrip->armButton })
        button->triggerClick();
    test::drainMessages();
    EXPECT_TRUE (voxRt.mute && voxRt.solo && voxRt.recordArm);
    EXPECT_TRUE (voxStrip->muteButton.getToggleState() && voxStrip->soloButton.getToggleState()
                 && voxStrip->armButton.getToggleState());

    // Soloing Vox silences Gtr, whose strip dims after its next refresh; the master does not.
    EXPECT_TRUE (gtrRt.soloMuted);
    // The point (6, 200) lies near the left edge, on the bare body of the strip.
    const auto bodyColour = [] (ChannelStrip& s) { return test::snapshotOf (s).getPixelAt (6, 200); };
    EXPECT_EQ (bodyColour (*voxStrip), Palette::panel);
    gtrStrip->syncFromMixer();
    // The dimming lays the well colour over the panel with alpha 89 of 255, about 35 %. Blending
    // rounds each colour component, hence a near match instead of equality.
    EXPECT_TRUE (test::nearColour (bodyColour (*gtrStrip), Palette::panel.overlaidWith (Palette::well.withAlpha ((juce::uint8) 89))));
    EXPECT_EQ (bodyColour (*masterStrip), Palette::panel);

    // Changes made elsewhere show at the next refresh; the buttons never toggle themselves.
    mixer.findChannel (vox)->rt->mute = false;
    voxStrip->syncFromMixer();
    EXPECT_FALSE (voxStrip->muteButton.getToggleState());

    // The master has no solo to press.
    masterStrip->soloButton.triggerClick();
    // Without this the check below would pass merely because the click had not been delivered yet.
    test::drainMessages();
    EXPECT_FALSE (mixer.findChannel (mixer.masterId)->rt->solo);
}

TEST (ChannelStrip, renameStoresUtf8AndAnEmptyNameKeepsTheOld)
{
    test::UiCore core;
    auto& mixer = core.mixer;
    const auto id = mixer.addChannel (ChannelKind::input, "Voce");
    auto strip = makeStrip (core, id);
    int changes = 0;
    // Hooked up after the channel was added, so the count covers the renames alone.
    mixer.onChanged = [&] { ++changes; };

    // CharPointer_UTF8 makes JUCE decode the bytes as UTF-8, where c4 83 is a single letter. The
    // mixer's name is compared with the same raw bytes.
    const auto name = juce::String (juce::CharPointer_UTF8 ("Chitar\xc4\x83 \xc8\x99i b\xc4\x83tu\xc8\x9bi"));
    // The synchronous notification runs the label's callbacks before setText returns, so no
    // messages need draining.
    strip->nameLabel.setText (name, juce::sendNotificationSync);
    EXPECT_EQ (mixer.findChannel (id)->name, "Chitar\xc4\x83 \xc8\x99i b\xc4\x83tu\xc8\x9bi");
    EXPECT_EQ (strip->nameLabel.getText(), name);
    EXPECT_EQ (changes, 1);

    // The label itself is emptied first, so the strip has to put the old name back as well as
    // leave the mixer alone.
    strip->nameLabel.setText ("", juce::sendNotificationSync);
    EXPECT_EQ (mixer.findChannel (id)->name, "Chitar\xc4\x83 \xc8\x99i b\xc4\x83tu\xc8\x9bi");
    EXPECT_EQ (strip->nameLabel.getText(), name);
    EXPECT_EQ (changes, 1) << "an empty name calls nothing on the mixer";
}

TEST (ChannelStrip, aStripWhoseChannelIsGoneDoesNothing)
{
    test::UiCore core;
    const auto id = core.mixer.addChannel (ChannelKind::input, "Voce");
    auto strip = makeStrip (core, id);
    // Taken while the channel still exists, so despite its name this image has the band that must
    // be missing later.
    const auto blank = test::snapshotOf (*strip);
    // The strip outlives its channel from here on, and each lookup of its id gives null.
    core.deleteChannel (id);

    strip->refresh();
    strip->syncFromMixer();
    for (auto* button : { &strip->muteButton, &strip->soloButton, &strip->armButton })
        button->triggerClick();
    strip->nameLabel.setText ("Nou", juce::sendNotificationSync);
    // The posted clicks run here, with the channel already gone.
    test::drainMessages();
    EXPECT_EQ (core.mixer.findChannel (id), nullptr);
    EXPECT_EQ (strip->channelName (id), "?");

    // Only the background is left: no band, no fader.
    const auto image = test::snapshotOf (*strip);
    EXPECT_EQ (image.getPixelAt (ChannelStrip::width / 2, 5), Palette::panel);
    EXPECT_NE (blank.getPixelAt (ChannelStrip::width / 2, 5), Palette::panel);
}

} // namespace kestrava

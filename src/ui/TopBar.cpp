/*
 * Shows the transport's tempo, position, time and switches together with the engine's load, and
 * passes the user's edits and clicks back. The transport and the engine hold the real state:
 * handlers write there, and timerCallback() copies it into the controls 20 times a second, so
 * changes made elsewhere appear as well. Position, time and load are not components but cached
 * strings, which the timer compares, repainting an area only when its text or colour changes.
 * resized() sets the areas that paint() and the timer use.
 */
#include "ui/TopBar.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "ui/MidiLearnMenu.h"
#include "ui/Palette.h"

#include <cmath>
#include <cstdint>

namespace kestrava
{

namespace
{
    // One decimal, so 120.04 shows as "120.0". timerCallback() compares this text, not the number,
    // so a smaller change does not touch the label.
    juce::String tempoText (double bpm)
    {
        return juce::String (bpm, 1);
    }
}

TopBar::TopBar (AudioEngine& audioEngine, MidiLearn& learn)
    : engine (audioEngine),
      midiLearn (learn)
{
    auto& transport = engine.transport;

    tempoLabel.setColour (juce::Label::textColourId, Palette::text);
    tempoLabel.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    tempoLabel.setColour (juce::Label::outlineWhenEditingColourId, Palette::accent);
    tempoLabel.setColour (juce::Label::backgroundWhenEditingColourId, Palette::panel);
    tempoLabel.setColour (juce::Label::textWhenEditingColourId, Palette::text);
    tempoLabel.setFont (juce::Font (22.0f, juce::Font::bold));
    tempoLabel.setJustificationType (juce::Justification::centredRight);
    // A single or double click starts editing; the final false means that losing the focus keeps
    // the typed text rather than discarding it.
    tempoLabel.setEditable (true, true, false);
    tempoLabel.setText (tempoText (transport.getTempo()), juce::dontSendNotification);
    tempoLabel.setTooltip ("Tempo (BPM). Clic pentru editare.");
    tempoLabel.onTextChange = [this] { tempoEdited(); };
    addAndMakeVisible (tempoLabel);

    tapButton.fontHeight = 12.0f;
    tapButton.bold = true;
    tapButton.setTooltip ("Tap tempo");
    // The counter is in milliseconds; the division turns it into seconds.
    tapButton.onClick = [this] { engine.transport.tapTempo (juce::Time::getMillisecondCounterHiRes() / 1000.0); };
    addAndMakeVisible (tapButton);

    rewindButton.setTooltip ("Inapoi la inceput");
    rewindButton.onClick = [this] { engine.transport.locate (0.0); };

    // The buttons never toggle themselves: the timer mirrors the transport, and a click shows
    // at once because it refreshes straight away.
    playButton.setTooltip ("Play / Stop");
    playButton.onClick = [this]
    {
        auto& play = engine.transport.playRequested;
        play.store (! play.load (std::memory_order_relaxed), std::memory_order_relaxed);
        timerCallback();
    };

    recordButton.colour = Palette::red;
    recordButton.setTooltip ("Armeaza inregistrarea");
    recordButton.onClick = [this]
    {
        auto& armed = engine.transport.recordArmed;
        armed.store (! armed.load (std::memory_order_relaxed), std::memory_order_relaxed);
        timerCallback();
    };

    metronomeButton.setTooltip ("Metronom");
    metronomeButton.onClick = [this]
    {
        auto& enabled = engine.metronome.enabled;
        enabled.store (! enabled.load (std::memory_order_relaxed), std::memory_order_relaxed);
        timerCallback();
    };

    menuButton.setTooltip ("Meniu");
    menuButton.onClick = [this]
    {
        // The callback is optional; without it a click does nothing.
        if (onMenu != nullptr)
            onMenu (menuButton);
    };

    for (auto* button : { &rewindButton, &playButton, &recordButton, &metronomeButton, &menuButton })
        addAndMakeVisible (button);

    using Kind = MidiLearnTarget::Kind;
    // The handlers below each hold a copy of this lambda, since the local one is gone once the
    // constructor returns. The button is passed in at click time and is a member, so the reference
    // stays good.
    const auto learnOn = [this] (Kind kind, juce::Component& anchor)
    {
        MidiLearnTarget target;
        target.kind = kind;
        showMidiLearnMenu (midiLearn, target, anchor);
    };
    tapButton.onRightClick = [this, learnOn] { learnOn (Kind::tapTempo, tapButton); };
    rewindButton.onRightClick = [this, learnOn] { learnOn (Kind::backToStart, rewindButton); };
    playButton.onRightClick = [this, learnOn] { learnOn (Kind::playStop, playButton); };
    recordButton.onRightClick = [this, learnOn] { learnOn (Kind::record, recordButton); };
    metronomeButton.onRightClick = [this, learnOn] { learnOn (Kind::metronome, metronomeButton); };

    // One direct call fills the texts and button states at once instead of leaving them blank
    // until the first tick after 50 ms.
    timerCallback();
    startTimer (50);
}

// No tick may arrive while the labels and buttons are being destroyed.
TopBar::~TopBar()
{
    stopTimer();
}

// Returns 0.0 for text that is not a usable tempo, which tempoEdited() takes as "keep the current
// one".
double TopBar::parseTypedTempo (const juce::String& text)
{
    // Only the digits, points and commas are read, so a sign or an exponent would vanish and
    // change the number: "-50" would read as 50 and "1e3" as 13.
    for (auto t = text.getCharPointer(); ! t.isEmpty();)
    {
        // 0x2212 is the Unicode minus sign, which pasted text may hold instead of a hyphen. Since
        // any letter is refused, "120 bpm" gives 0.0 as well.
        const auto c = t.getAndAdvance();
        if (c == '-' || c == 0x2212 || juce::CharacterFunctions::isLetter (c))
            return 0.0;
    }

    // "128,5" reads as 128.5, and text without digits gives 0.0.
    const auto number = text.retainCharacters ("0123456789.,").replaceCharacter (',', '.');
    return number.getDoubleValue();
}

void TopBar::tempoEdited()
{
    const auto value = parseTypedTempo (tempoLabel.getText());
    // Keeps zero, negative and infinite values away from the transport.
    if (value > 0.0 && std::isfinite (value))
        engine.transport.setTempo (value);

    // Reads the tempo back rather than echoing the input, so a refused entry is replaced by the
    // tempo in force. Sending no notification keeps this from calling tempoEdited() again.
    tempoLabel.setText (tempoText (engine.transport.getTempo()), juce::dontSendNotification);
}

// Beats are quarter notes, while the display counts units of the signature's denominator. Neither
// part of the signature may be 0, as both are divided by.
juce::String TopBar::formatPosition (double beats, double countInBeats, int numerator, int denominator)
{
    // Positions reach a billion beats: whole units only fit in 64 bits.
    if (countInBeats > 0.0)
    {
        // Rounds up, so the count reaches 1 during the last unit: 2.5 beats left in 4/4 show "-3".
        // The small subtraction stops a rounding error such as 2.0000000001 from showing 3 instead
        // of 2.
        const auto remaining = (std::int64_t) std::ceil (countInBeats / (4.0 / denominator) - 1.0e-9);
        return "-" + juce::String (remaining);
    }

    // In 6/8, 4.5 beats are 4.5 * 8 / 4 = 9 units, which is one full bar and 3 units, shown as
    // "002:4". The small addition lets 3.9999999999 count as 4, so a bar line is not shown late.
    // Negative positions show the start.
    const auto units = (std::int64_t) std::floor (std::max (0.0, beats) * denominator / 4.0 + 1.0e-9);
    const auto bar = units / numerator;
    const auto beat = units % numerator;
    // Bars and beats count from 1. Three digits are a minimum, so bar 1000 is shown in full.
    return juce::String (bar + 1).paddedLeft ('0', 3) + ":" + juce::String (beat + 1);
}

juce::String TopBar::formatTime (double seconds)
{
    // Cuts off rather than rounds, so 59.99 shows "00:59.9" and not a 60th second. 75.38 seconds
    // become 753 tenths: 1 minute, 15 seconds and 3 tenths, "01:15.3". There are no hours; 3600
    // seconds show "60:00.0".
    const auto tenths = (std::int64_t) (std::max (0.0, seconds) * 10.0);
    return juce::String (tenths / 600).paddedLeft ('0', 2) + ":"
         + juce::String ((tenths / 10) % 60).paddedLeft ('0', 2) + "."
         + juce::String (tenths % 10);
}

void TopBar::timerCallback()
{
    auto& transport = engine.transport;

    // While the user types, the label is left alone; otherwise the next tick would overwrite the
    // entry.
    if (! tempoLabel.isBeingEdited())
    {
        const auto text = tempoText (transport.getTempo());
        if (text != tempoLabel.getText())
            tempoLabel.setText (text, juce::dontSendNotification);
    }

    // Without notifications, mirroring a state cannot count as a click and flip it back.
    playButton.setToggleState (transport.playRequested.load (std::memory_order_relaxed), juce::dontSendNotification);
    recordButton.setToggleState (transport.recordArmed.load (std::memory_order_relaxed), juce::dontSendNotification);
    metronomeButton.setToggleState (engine.metronome.enabled.load (std::memory_order_relaxed), juce::dontSendNotification);

    // The transport's own reading of the signature: a stray stored value never divides by 0.
    const auto position = formatPosition (transport.publishedBeats.load (std::memory_order_relaxed),
                                          transport.publishedCountIn.load (std::memory_order_relaxed),
                                          transport.currentNumerator(), transport.currentDenominator());
    const auto time = formatTime (transport.publishedSeconds.load (std::memory_order_relaxed));
    // The load is a fraction of 1, so 0.42 shows "42 %". The warning colour follows the peak
    // instead, so it can appear while the shown percentage is low.
    const auto load = juce::String (juce::roundToInt (engine.loadMeter.getPublishedLoad() * 100.0f)) + " %";
    const auto isOver = engine.loadMeter.getPublishedPeak() > overloadPeak;

    // Drawing needs the cached strings, so they are stored before the repaint. Only the area
    // concerned is redrawn, which matters because the position changes on nearly every tick during
    // playback.
    if (position != positionText || time != timeText)
    {
        positionText = position;
        timeText = time;
        repaint (positionArea);
    }

    if (load != loadText || isOver != overloaded)
    {
        loadText = load;
        overloaded = isOver;
        repaint (loadArea);
    }
}

void TopBar::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();
    g.fillAll (Palette::panelDark);
    g.setColour (Palette::outline);
    g.fillRect (0, h - 1, w, 1);

    // The caption follows the label's bounds and sits in the 12 pixels that resized() leaves free
    // beneath it.
    const auto label = tempoLabel.getBounds();
    g.setColour (Palette::textDim);
    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.drawText ("BPM", label.getX() + 6, label.getBottom() - 2, juce::jmax (0, label.getWidth() - 12), 12,
                juce::Justification::centredRight, false);

    // Position on the left, time on the right; with an odd width the spare pixel goes to the time.
    const auto half = positionArea.getWidth() / 2;
    g.setColour (Palette::text);
    g.setFont (juce::Font (22.0f, juce::Font::bold));
    g.drawText (positionText, positionArea.withWidth (half), juce::Justification::centred, false);
    g.setColour (Palette::textDim);
    g.setFont (juce::Font (18.0f));
    g.drawText (timeText, positionArea.withTrimmedLeft (half), juce::Justification::centred, false);

    // The caption sits at the bottom of the upper half and the value at the top of the lower half,
    // so the two meet in the middle at any height.
    const auto halfHeight = loadArea.getHeight() / 2;
    g.setColour (Palette::textDim);
    g.setFont (juce::Font (10.0f, juce::Font::bold));
    g.drawText ("DSP", loadArea.getX(), loadArea.getY() + 8, loadArea.getWidth(), juce::jmax (0, halfHeight - 8),
                juce::Justification::centredBottom, false);
    g.setColour (overloaded ? Palette::red : Palette::text);
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawText (loadText, loadArea.getX(), loadArea.getY() + halfHeight, loadArea.getWidth(),
                juce::jmax (0, loadArea.getHeight() - halfHeight - 8), juce::Justification::centredTop, false);
}

void TopBar::resized()
{
    // The sizes are limited to 0 so that a very small bar gives empty rectangles, not negative
    // ones.
    juce::Rectangle<int> area (12, 8, juce::jmax (0, getWidth() - 24), juce::jmax (0, getHeight() - 16));
    const auto h = area.getHeight();

    tempoLabel.setBounds (area.removeFromLeft (84).withHeight (juce::jmax (0, h - 12)));
    area.removeFromLeft (6);
    // 7 pixels off the top and 14 off the height centre the button vertically.
    tapButton.setBounds (area.removeFromLeft (46).withTrimmedTop (7).withHeight (juce::jmax (0, h - 14)));
    area.removeFromLeft (14);

    // From here pieces are cut from the right edge inwards, so the order of the calls is the order
    // on screen from right to left. The buttons are squares as tall as the area.
    menuButton.setBounds (area.removeFromRight (h));
    area.removeFromRight (10);
    // Only remembered, as no component sits here; paint() draws into it.
    loadArea = area.removeFromRight (58);
    area.removeFromRight (6);
    metronomeButton.setBounds (area.removeFromRight (h));
    area.removeFromRight (16);
    recordButton.setBounds (area.removeFromRight (h));
    area.removeFromRight (6);
    playButton.setBounds (area.removeFromRight (h));
    area.removeFromRight (6);
    rewindButton.setBounds (area.removeFromRight (h));
    area.removeFromRight (14);

    // Takes what is left, at most 230 pixels. At 800 by 56 the area is 776 wide; the left side
    // uses 150 and the right 316, so 310 remain and the full 230 fit. A narrower bar shrinks this
    // part first.
    positionArea = area.removeFromLeft (230);
}

} // namespace kestrava

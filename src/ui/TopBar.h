#pragma once

#include "ui/IconButton.h"
#include "ui/PillButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrava
{

class AudioEngine;
class MidiLearn;

/** The transport bar: editable tempo with tap, position and time, rewind, play, record,
    metronome, the processing load and the application menu button. Mirrors the transport
    every 50 ms; a right click on a transport control opens its MIDI-learn menu.
    Message thread only.
*/
class TopBar final : public juce::Component,
                     private juce::Timer
{
public:
    TopBar (AudioEngine& engine, MidiLearn& midiLearn);
    ~TopBar() override;

    /** Called with the menu button as the anchor. */
    std::function<void (juce::Component& anchor)> onMenu;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** What the bar shows, for tests and the status of the window. */
    const juce::String& getPositionText() const noexcept { return positionText; }
    const juce::String& getTimeText() const noexcept { return timeText; }
    const juce::String& getLoadText() const noexcept { return loadText; }
    bool isOverloaded() const noexcept { return overloaded; }
    juce::Rectangle<int> getPositionArea() const noexcept { return positionArea; }
    juce::Rectangle<int> getLoadArea() const noexcept { return loadArea; }

    /** The position text for a transport state: bar and beat from 001:1, or the count-in
        still to go as negative beat units. */
    static juce::String formatPosition (double beats, double countInBeats, int numerator, int denominator);
    /** Minutes, seconds and tenths: 00:00.0; minutes are not capped. */
    static juce::String formatTime (double seconds);
    /** The tempo typed into the label, or 0 when the text holds none: a text with a minus
        sign or a letter (an exponent among them) holds none. */
    static double parseTypedTempo (const juce::String& text);

    /** The load shown as overloaded above this peak. */
    static constexpr float overloadPeak = 0.9f;

    juce::Label tempoLabel;
    PillButton tapButton { "TAP" };
    IconButton rewindButton { "Rewind", IconKind::rewind };
    IconButton playButton { "Play", IconKind::play };
    IconButton recordButton { "Record", IconKind::record };
    IconButton metronomeButton { "Metronom", IconKind::metronome };
    IconButton menuButton { "Meniu", IconKind::menu };

private:
    void timerCallback() override;
    void tempoEdited();

    AudioEngine& engine;
    MidiLearn& midiLearn;

    juce::Rectangle<int> positionArea, loadArea;
    juce::String positionText, timeText, loadText;
    bool overloaded = false;

    JUCE_DECLARE_NON_COPYABLE (TopBar)
};

} // namespace kestrava

/*
 * Builds the main window's content and keeps it in step with the mixer, recorder and engine. A
 * mixer change schedules an asynchronous update that matches the channel strips to the channels
 * and lays them out, while a timer polls strip values, devices and errors and composes the
 * information line. Messages from strips, recorder, routing view and session loads meet in
 * setStatus; paint shows the current message, or else the device error and the information line.
 * The start-up load runs last in the constructor and reports through callbacks that first check
 * that the component still exists.
 */
#include "ui/MainComponent.h"

#include "engine/AudioEngine.h"
#include "engine/MidiLearn.h"
#include "mixer/Mixer.h"
#include "plugins/PluginHost.h"
#include "plugins/PluginManager.h"
#include "recording/Recorder.h"
#include "session/Session.h"
#include "ui/BrandLogo.h"
#include "ui/Palette.h"
#include "ui/WindowManagerFullScreen.h"

#include <utility>

namespace kestrava
{

namespace
{
    // Both heights are read by resized and again by getStatusStripBounds, so the child buttons and
    // the painted strip stay aligned.
    constexpr int topBarHeight = 56;
    constexpr int statusStripHeight = 26;
    constexpr int stripSpacing = ChannelStrip::width;
    constexpr int scrollBarThickness = 10;
    const juce::String separator ("   |   ");

    juce::String sampleRateText (double rate)
    {
        // 48000 Hz reads 48000; a fractional rate keeps its fraction.
        return rate == std::floor (rate) ? juce::String ((juce::int64) rate) : juce::String (rate);
    }

    // Only the key's side is converted, so upperCase must be a capital: key codes 115 ('s') and 83
    // ('S') both match 'S'.
    bool isLetter (const juce::KeyPress& key, char upperCase)
    {
        // With Ctrl held X11 gives the lower-case key code and a control character as text.
        return juce::CharacterFunctions::toUpperCase ((juce::juce_wchar) key.getKeyCode()) == (juce::juce_wchar) upperCase;
    }
}

MainComponent::MainComponent (AudioEngine& audioEngine, Mixer& mixerToUse, PluginManager& manager, PluginHost& host,
                              MidiLearn& learn, Recorder& recorderToUse, Session& sessionToUse,
                              const juce::String& startupMessage, const juce::File& sessionToOpen)
    : engine (audioEngine),
      mixer (mixerToUse),
      pluginManager (manager),
      pluginHost (host),
      midiLearn (learn),
      recorder (recorderToUse),
      session (sessionToUse),
      topBar (audioEngine, learn),
      routingView (audioEngine, mixerToUse, host),
      keyboard (audioEngine.midiInput.keyboardState)
{
    // Being opaque, this component must cover its whole area when painted; the fillAll at the
    // start of paint keeps that promise.
    setOpaque (true);

    topBar.onMenu = [this] (juce::Component& anchor) { showAppMenu (anchor); };
    addAndMakeVisible (topBar);

    // The container is a member of this class, so the viewport is told not to delete it.
    stripsViewport.setViewedComponent (&stripsContainer, false);
    stripsViewport.setScrollBarsShown (false, true, false, false);
    stripsViewport.setScrollBarThickness (scrollBarThickness);
    stripsViewport.getHorizontalScrollBar().setColour (juce::ScrollBar::thumbColourId, Palette::outline);
    stripsViewport.getHorizontalScrollBar().addListener (this);
    addAndMakeVisible (stripsViewport);

    addChannelButton.setTooltip ("Adauga un canal, un bus sau un grup");
    addChannelButton.onClick = [this] { showAddChannelMenu(); };
    stripsContainer.addAndMakeVisible (addChannelButton);

    // Deferring the rebuild merges a burst of changes into one, and a strip that causes a change
    // from its own callback is not destroyed before that callback returns.
    mixer.onChanged = [this] { triggerAsyncUpdate(); };
    pluginHost.setWindowOwner (this);
    recorder.onStatus = [this] (const juce::String& text, bool isError) { setStatus (text, isError); };

    addChildComponent (keyboard);

    keysButton.fontHeight = 11.0f;
    keysButton.bold = true;
    keysButton.setClickingTogglesState (true);
    keysButton.setTooltip ("Tastatura MIDI virtuala. Punctul din dreapta arata activitatea MIDI.");
    keysButton.onClick = [this] { keysSwitched(); };
    addAndMakeVisible (keysButton);

    routingView.onStatus = [this] (const juce::String& text) { setStatus (text, true); };
    addChildComponent (routingView);

    routingButton.fontHeight = 11.0f;
    routingButton.bold = true;
    routingButton.setClickingTogglesState (true);
    routingButton.setTooltip ("Vederea de rutare: toate legaturile audio si MIDI, desenate cu linii");
    routingButton.onClick = [this] { setRoutingViewShown (routingButton.getToggleState()); };
    addAndMakeVisible (routingButton);

    fullScreenButton.setTooltip ("Ecran complet (F11)");
    fullScreenButton.onClick = [this] { toggleFullScreen(); };
    addAndMakeVisible (fullScreenButton);

    setWantsKeyboardFocus (true);

    if (startupMessage.isNotEmpty())
        setStatus (startupMessage, true);
    // Shown now and also kept, because the session's report arrives later and would replace it;
    // reportStartup puts the two together.
    startupNotes = startupMessage;

    // The strips come before the size: rebuildStrips makes the master strip but does not position
    // it, and the resized that setSize triggers does.
    rebuildStrips();
    setSize (1280, 800);
    startTimer (33);
    // An empty path, or one with no file behind it, goes to the last session instead.
    if (sessionToOpen.getFullPathName().isNotEmpty() && sessionToOpen.existsAsFile())
        loadStartupSession (sessionToOpen);
    else
        openLastSessionAtStartup();
}

MainComponent::~MainComponent()
{
    // Both callbacks capture this, and the mixer and recorder are not owned here. Clearing
    // onChanged before cancelling the pending update means that the mixer cannot schedule another
    // one afterwards.
    mixer.onChanged = nullptr;
    recorder.onStatus = nullptr;
    cancelPendingUpdate();
    stopTimer();
    // Done here while the viewport and its scroll bar, which are members, still exist.
    stripsViewport.getHorizontalScrollBar().removeListener (this);
    // The safe pointer reads null once the dialog has closed, and deleting null does nothing.
    delete audioSettingsDialog.getComponent(); // it listens to the engine's device manager
    if (keyWindow != nullptr)
        keyWindow->removeKeyListener (this);

    // JUCE must not keep a window being destroyed as its kiosk component.
    auto& desktop = juce::Desktop::getInstance();
    // Without a parent the top-level component is this one itself, and there is no window to
    // release.
    if (auto* top = getTopLevelComponent(); top != this && desktop.getKioskModeComponent() == top)
        desktop.setKioskModeComponent (nullptr);
}

//==============================================================================
std::unique_ptr<ChannelStrip> MainComponent::makeStrip (ChannelId id)
{
    auto strip = std::make_unique<ChannelStrip> (engine, mixer, pluginManager, pluginHost, midiLearn, id);
    strip->onStatus = [this] (const juce::String& text) { setStatus (text, true); };
    wirePresetCommands (*strip);
    return strip;
}

// The new row follows the order of mixer.channels. With strips 1, 2, 3 and channels 3, 1, 4 beside
// the master, strips 3 and 1 are moved over and refreshed, 4 is made, and 2 is destroyed when the
// old vector is replaced.
void MainComponent::rebuildStrips()
{
    const auto masterId = mixer.masterId;
    std::vector<std::unique_ptr<ChannelStrip>> next;
    next.reserve (mixer.channels.size());

    for (const auto& channel : mixer.channels)
    {
        // The master has its own member and sits outside the scrolling row.
        if (channel.id == masterId)
            continue;

        // Strips already moved to the new row leave null pointers behind in the old one, so each
        // entry is tested before its id is read.
        const auto old = std::find_if (strips.begin(), strips.end(), [&] (const auto& s)
                                       { return s != nullptr && s->getChannelId() == channel.id; });
        if (old != strips.end())
        {
            next.push_back (std::move (*old));
            next.back()->refresh();
        }
        else
        {
            auto strip = makeStrip (channel.id);
            stripsContainer.addAndMakeVisible (*strip);
            next.push_back (std::move (strip));
        }
    }

    // Strips left behind lost their channels.
    strips = std::move (next);

    // The master strip is made on the first call, from the constructor; later calls refresh that
    // same strip.
    if (masterStrip != nullptr)
        masterStrip->refresh();
    else
    {
        masterStrip = makeStrip (masterId);
        addAndMakeVisible (*masterStrip);
    }

    layoutStrips();
}

void MainComponent::layoutStrips()
{
    const auto viewWidth = stripsViewport.getWidth();
    int x = 4;
    // The total must equal the x + 72 reached after the loop below, since it decides beforehand
    // whether the scroll bar takes height. The 72 px hold the add button: 14 before it, 40 for it
    // and 18 after.
    const auto contentWidth = 4 + (int) strips.size() * stripSpacing + 72;
    // The row's height leaves room for the scroll bar when the row needs one.
    const auto visibleHeight = stripsViewport.getHeight() - (contentWidth > viewWidth ? scrollBarThickness : 0);
    // In a very low window the strips keep 100 px and are cut off by the viewport.
    const auto stripHeight = juce::jmax (100, visibleHeight);

    for (auto& strip : strips)
    {
        strip->setBounds (x, 0, ChannelStrip::width, stripHeight);
        x += stripSpacing;
    }

    addChannelButton.setBounds (x + 14, 14, 40, 40);
    stripsContainer.setSize (x + 72, stripHeight);
    // The brand card is painted by this component in the space right of the row, so a changed row
    // width moves it.
    repaint();
}

void MainComponent::handleAsyncUpdate()
{
    // One run can stand for several mixer changes. A hidden routing view is left alone here
    // because setRoutingViewShown refreshes it when it appears.
    rebuildStrips();
    if (routingView.isVisible())
        routingView.refresh();
}

//==============================================================================
bool MainComponent::isFullScreen() const
{
    const auto* top = getTopLevelComponent();
    return top != this && juce::Desktop::getInstance().getKioskModeComponent() == top;
}

void MainComponent::toggleFullScreen()
{
    auto* top = getTopLevelComponent();
    // A component that is not on the desktop has no native window to make full screen.
    if (top == nullptr || ! top->isOnDesktop())
        return;

    auto& desktop = juce::Desktop::getInstance();
    const auto enter = desktop.getKioskModeComponent() != top;
    if (enter)
    {
        // False asks for no menus or bars. The order is the reverse of leaving: JUCE's kiosk mode
        // first, then the window manager's request.
        desktop.setKioskModeComponent (top, false);
        requestWindowManagerFullScreen (*top, true);
    }
    else
    {
        // The window manager first, so that JUCE's restored size is not taken for full screen.
        requestWindowManagerFullScreen (*top, false);
        desktop.setKioskModeComponent (nullptr);
    }

    // F11 also comes through here, so the button is set from the outcome. No notification is sent,
    // as that could run onClick and toggle again.
    fullScreenButton.setToggleState (enter, juce::dontSendNotification);
}

//==============================================================================
void MainComponent::showAddChannelMenu()
{
    juce::PopupMenu menu;
    menu.addItem (1, "Canal de intrare / instrument");
    menu.addItem (2, "Bus (send / return)");
    menu.addItem (3, "Grup");

    juce::Component::SafePointer<MainComponent> safe (this);
    // The menu returns at once and its callback runs later, possibly after this component has
    // gone, hence the safe pointer. Dismissing the menu gives 0, which falls to the default case.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&addChannelButton), [safe] (int result)
    {
        if (safe == nullptr)
            return;
        switch (result)
        {
            case 1: safe->addChannel (ChannelKind::input); break;
            case 2: safe->addChannel (ChannelKind::bus); break;
            case 3: safe->addChannel (ChannelKind::group); break;
            default: break;
        }
    });
}

void MainComponent::addChannel (ChannelKind kind)
{
    // Checked before the batch opens, so a full mixer is left untouched and the user gets the
    // limit message.
    if (mixer.isFull())
    {
        setStatus (Session::channelLimitMessage(), true);
        return;
    }

    // The strip comes with the rebuild that the mixer's change triggers.
    const Mixer::ScopedBatch batch (mixer);
    mixer.addChannel (kind, "");
}

void MainComponent::newSession()
{
    session.newSessionAndForget();
    setStatus ("Sesiune noua", false);
}

void MainComponent::setRoutingViewShown (bool shown)
{
    // A focus inside the view goes to this component as JUCE hides it: the shortcuts stay.
    routingButton.setToggleState (shown, juce::dontSendNotification);
    // The strips and the master give way to the view and come back with it hidden. The switch
    // above is set without notification because its own onClick calls this method.
    routingView.setVisible (shown);
    stripsViewport.setVisible (! shown);
    if (masterStrip != nullptr)
        masterStrip->setVisible (! shown);
    // While hidden the view is refreshed neither by the timer nor by mixer updates, so it may be
    // stale by now.
    if (shown)
        routingView.refresh();
    resized();
}

void MainComponent::keysSwitched()
{
    const auto shown = keysButton.getToggleState();
    // Read before hiding, because a hidden component loses the focus and the answer would then be
    // false.
    const auto hadFocus = keyboard.hasKeyboardFocus (true);
    keyboard.setVisible (shown);
    // The keyboard takes height from the middle area only while visible, so the strips and routing
    // view must be laid out again.
    resized();
    if (shown)
        keyboard.grabKeyboardFocus();
    else if (hadFocus)
        grabKeyboardFocus(); // the shortcuts must not go with the hidden keyboard
}

void MainComponent::scrollBarMoved (juce::ScrollBar*, double)
{
    // The brand card sits after the last strip.
    repaint();
}

//==============================================================================
bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    const auto shift = mods.isShiftDown();
    const auto ctrl = mods.isCommandDown();
    const auto alt = mods.isAltDown();

    // F11 counts only without modifiers. Returning false hands a key on as unused; true ends its
    // journey.
    if (key.getKeyCode() == juce::KeyPress::F11Key)
    {
        if (shift || ctrl || alt)
            return false;
        toggleFullScreen();
        return true;
    }

    if (! ctrl || alt)
        return false;

    // Tested before the shift check below, because Ctrl+Shift+S is valid and passes shift on as
    // "save as"; Ctrl+S gives false. The other letters accept no shift.
    if (isLetter (key, 'S'))
    {
        saveSession (shift);
        return true;
    }

    if (shift)
        return false;

    if (isLetter (key, 'O'))
    {
        openSession();
        return true;
    }

    if (isLetter (key, 'N'))
    {
        newSession();
        return true;
    }

    return false;
}

bool MainComponent::keyPressed (const juce::KeyPress& key, juce::Component*)
{
    // Until the focus has come down here the window itself holds it, and its keys would
    // otherwise go nowhere. Keys from below that were not used here come back as unused.
    return keyPressed (key);
}

void MainComponent::parentHierarchyChanged()
{
    auto* top = getTopLevelComponent();
    // This is called for changes anywhere above, and the same window must not be processed again.
    if (top == keyWindow.getComponent())
        return;
    if (keyWindow != nullptr)
        keyWindow->removeKeyListener (this);
    // When this component is itself the top, its own keyPressed already sees the keys and no
    // listener is needed. The safe pointer turns null if the window dies first, so the old
    // listener is removed only from a living window.
    keyWindow = top != this ? top : nullptr;
    if (keyWindow != nullptr)
        keyWindow->addKeyListener (this);
}

//==============================================================================
void MainComponent::resized()
{
    // At 1280 x 800 the top bar takes 56 px and the status strip 26, so ys is 774 and the middle
    // is 718 px high. In a window 70 px high the strip shrinks to 14; the limits keep sizes from
    // going negative.
    const auto w = getWidth();
    const auto h = getHeight();
    const auto top = juce::jmin (h, topBarHeight);
    const auto strip = juce::jmin (h - top, statusStripHeight);
    const auto ys = h - strip;

    topBar.setBounds (0, 0, w, top);
    // KEYS ends at x 62 and ROUTING starts at 82. The gap holds the MIDI dot, which paint draws
    // from the same fixed offsets, so a moved button needs a change there too.
    keysButton.setBounds (6, ys + 3, juce::jmax (0, juce::jmin (w, 62) - 6), juce::jmax (0, strip - 6));
    routingButton.setBounds (82, ys + 3, juce::jlimit (0, 74, w - 82), juce::jmax (0, strip - 6));
    fullScreenButton.setBounds (w - 30, ys + 1, juce::jmin (24, w), juce::jmax (0, strip - 2));

    juce::Rectangle<int> middle (0, top, w, juce::jmax (0, h - top - strip));
    if (keyboard.isVisible())
        keyboard.setBounds (middle.removeFromBottom (juce::jmin (middle.getHeight(), 86)));
    // The view gets the middle without the margins taken below, but after the keyboard has had its
    // share.
    routingView.setBounds (middle);

    auto area = middle.reduced (juce::jmin (6, middle.getWidth() / 2), juce::jmin (8, middle.getHeight() / 2));
    // Cut off the right first, so the master keeps its width and the viewport gets what is left
    // after a 6 px gap.
    if (masterStrip != nullptr)
        masterStrip->setBounds (area.removeFromRight (juce::jmin (area.getWidth(), ChannelStrip::width)));
    area.removeFromRight (juce::jmin (area.getWidth(), 6));
    stripsViewport.setBounds (area);

    // Strip height and the need for a scroll bar depend on the viewport's new bounds, so this
    // comes last.
    layoutStrips();
}

juce::Rectangle<int> MainComponent::getStatusStripBounds() const
{
    // Below the top bar, as resized lays it out, even in a window too low for both.
    const auto s = juce::jmin (getHeight() - juce::jmin (getHeight(), topBarHeight), statusStripHeight);
    return { 0, getHeight() - s, getWidth(), s };
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::well);

    // The brand card in the free part of the mixer area, which the routing view covers when shown.
    if (! routingView.isVisible())
    {
        const auto view = stripsViewport.getBounds();
        // The part of the row visible in the viewport, counted from its left edge. A 400 px row,
        // not scrolled, in a 1000 px view uses 400 and leaves 580 for the card after 10 px
        // margins. A row scrolled further left frees more.
        const auto used = juce::jlimit (0, view.getWidth(), stripsContainer.getWidth() - stripsViewport.getViewPositionX());
        const auto freeWidth = (float) juce::jmax (view.getWidth() - used - 20, 0);
        const auto freeHeight = (float) juce::jmax (view.getHeight() - 36, 0);
        // The card keeps a 1.64 to 1 shape, so the free height limits its width too: 300 px of
        // height allow 492. Below 260 px it is not drawn.
        const auto panelWidth = juce::jmin (1.64f * freeHeight, freeWidth, 1100.0f);
        if (panelWidth >= 260.0f)
        {
            const juce::Rectangle<float> box ((float) (view.getX() + used + 10), (float) (view.getY() + 18), freeWidth, freeHeight);
            drawBrandLogo (g, box.withSizeKeepingCentre (panelWidth, panelWidth / 1.64f), "Marovine");
        }
    }

    const auto stripArea = getStatusStripBounds();
    if (stripArea.isEmpty())
        return;

    const auto w = stripArea.getWidth();
    const auto ys = stripArea.getY();
    const auto s = stripArea.getHeight();
    g.setColour (Palette::panelDark);
    g.fillRect (stripArea);

    // The dot's slot runs from x 66 to 78. The 7 px circle is centred in it, so its left edge is
    // at 68.5.
    const auto a = juce::jmin (w, 66);
    const auto b = juce::jmin (w - a, 12);
    g.setColour (midiActivity ? Palette::accent : Palette::outline);
    g.fillEllipse ((float) a + (float) (b - 7) / 2.0f, (float) ys + (float) (s - 7) / 2.0f, 7.0f, 7.0f);

    // What remains after the dot is shortened by 82 px for the ROUTING switch and 34 for the
    // full-screen button. At a width of 1280 the text starts at 168 and is 1070 px wide.
    auto rest = w - a - b;
    const auto skipped = juce::jmin (rest, 82);
    rest -= skipped;
    rest -= juce::jmin (rest, 34);
    juce::Rectangle<int> textBox (a + b + skipped + 8, ys, juce::jmax (0, rest - 16), s);

    const juce::Font font (12.0f);
    g.setFont (font);

    // A message takes the whole line, hiding the device error and the information until it expires
    // or is cleared.
    if (statusMessage.isNotEmpty())
    {
        g.setColour (statusIsError ? Palette::red : Palette::accent);
        g.drawText (statusMessage, textBox, juce::Justification::centredLeft, true);
        return;
    }

    // A lasting device error leads the line in red; the information follows it.
    if (deviceErrorShown.isNotEmpty())
    {
        const auto errorText = deviceErrorShown + separator;
        // The added half pixel rounds the width up, so that the text is not shortened for want of
        // a fraction: 100.2 becomes 101. The part taken here is removed from textBox, and the
        // information starts right after it.
        const auto errorWidth = juce::jmin (textBox.getWidth(), juce::roundToInt (font.getStringWidthFloat (errorText) + 0.5f));
        g.setColour (Palette::red);
        g.drawText (errorText, textBox.removeFromLeft (errorWidth), juce::Justification::centredLeft, true);
    }

    g.setColour (recordingShown ? Palette::red : (learnModeShown ? Palette::accent : Palette::textDim));
    g.drawText (infoText, textBox, juce::Justification::centredLeft, true);
}

//==============================================================================
void MainComponent::setStatus (const juce::String& text, bool isError)
{
    statusIsError = isError;
    statusMessage = text;
    // Posting restarts the display time, even for the same text.
    statusTime = millisecondCounter();
    if (! getStatusStripBounds().isEmpty())
        repaint (getStatusStripBounds());
}

// Gives the text and whether it shows as an error. Success with messages counts as an error, to
// draw attention: title "T" with "a" and "b" reads "T, cu 2 avertismente: a  |  b". A failure
// drops the title and gives the first message, or a general text without one.
std::pair<juce::String, bool> MainComponent::describeLoadResult (const juce::String& title, bool ok,
                                                                  const juce::StringArray& messages)
{
    if (ok && messages.isEmpty())
        return { title, false };
    if (ok)
        return { title + ", cu " + juce::String (messages.size())
                     + (messages.size() == 1 ? " avertisment: " : " avertismente: ") + messages.joinIntoString ("  |  "),
                 true };
    return { messages.isEmpty() ? juce::String ("Incarcarea a esuat.") : messages[0], true };
}

void MainComponent::reportLoadResult (const juce::String& title, bool ok, const juce::StringArray& messages)
{
    const auto [text, isError] = describeLoadResult (title, ok, messages);
    setStatus (text, isError);
}

void MainComponent::reportStartup (const juce::String& text, bool isError)
{
    // What the start-up had to say before (the device's error, a file that failed) stays in
    // front of its session's report instead of vanishing under it.
    const auto notes = std::exchange (startupNotes, {});
    // Taking the notes has emptied them, so they lead one report only. They are problems
    // themselves, so the joined line shows as an error even when text is good news.
    if (notes.isEmpty())
        setStatus (text, isError);
    else
        setStatus (text.isEmpty() ? notes : notes + "  |  " + text, true);
}

void MainComponent::openLastSessionAtStartup()
{
    juce::Component::SafePointer<MainComponent> safe (this);
    session.openLastSession ([safe] (bool ok, const juce::StringArray& messages)
    {
        if (safe == nullptr)
            return;
        const auto file = safe->session.currentFile;
        // Recovered changes are tested first because they may belong to a session that has no
        // file, which the next branch would not accept.
        if (ok && safe->session.holdsRecoveredChanges())
        {
            const auto [text, isError] = describeLoadResult ("Sesiune recuperata: contine modificarile nesalvate ale "
                                                                 + (file == juce::File() ? juce::String ("unei sesiuni noi") : file.getFileName()),
                                                             true, messages);
            safe->reportStartup (text, isError);
        }
        else if (ok && file.getFullPathName().isNotEmpty())
        {
            const auto [text, isError] = describeLoadResult ("Sesiune incarcata: " + file.getFileName(), true, messages);
            safe->reportStartup (text, isError);
        }
        else
            safe->reportStartup (messages.joinIntoString ("  |  "), true);
    });
}

void MainComponent::loadStartupSession (const juce::File& file)
{
    juce::Component::SafePointer<MainComponent> safe (this);
    // The file is captured by value, since the caller's reference may be gone when the callback
    // runs.
    session.loadFromFile (file, [safe, file] (bool ok, const juce::StringArray& messages)
    {
        if (safe == nullptr)
            return;
        const auto [text, isError] = describeLoadResult ("Sesiune incarcata: " + file.getFileName(), ok, messages);
        if (ok)
        {
            safe->reportStartup (text, isError);
            return;
        }

        // A file that cannot be opened still leaves the musician with the last session, and
        // its failure stays in front of that session's report.
        safe->startupNotes = safe->startupNotes.isEmpty() ? text : safe->startupNotes + "  |  " + text;
        // Shown at once, as the last session's report may take a while; the same notes then lead
        // that report.
        safe->setStatus (safe->startupNotes, true);
        safe->openLastSessionAtStartup();
    });
}

//==============================================================================
juce::String MainComponent::recordingLine() const
{
    const auto tracks = recorder.getNumTracks();
    auto line = "REC  " + TopBar::formatTime (recorder.getRecordedSeconds())
              + "   " + juce::String (tracks) + (tracks == 1 ? " canal" : " canale")
              // The take keeps the format it started with, whatever the setting says since.
              + (recorder.getTakeFormat() == 1 ? "   FLAC 24 bit" : "   WAV 24 bit");
    if (const auto dropped = recorder.getDroppedBlocks(); dropped > 0)
        line << "   ATENTIE: " << dropped << " blocuri pierdute";
    return line;
}

// Call this once per tick. Besides building the text it updates the MIDI count, the dot and the
// two mode flags; a second call straight after would find no new events and switch the dot off.
juce::String MainComponent::composeInfoLine()
{
    juce::String text;

    const auto device = engine.getDeviceInfo();
    if (device.isOpen)
    {
        // One buffer's duration: 512 samples at 48000 Hz read 10.7 ms. A zero rate gives 0 instead
        // of a division by zero.
        const auto ms = device.sampleRate > 0.0 ? device.bufferSize * 1000.0 / device.sampleRate : 0.0;
        text << device.name << "   " << sampleRateText (device.sampleRate) << " Hz   " << device.bufferSize
             << " es. (" << juce::String (ms, 1) << " ms)";
    }
    else
        text = "Niciun dispozitiv audio";

    if (mixer.planLatency > 0)
        text << separator << "latenta compensata " << mixer.planLatency << " es.";

    const auto scan = pluginManager.getScanStatus();
    if (scan.scanning)
        text << separator << "scanare " << scan.formatName << " " << juce::roundToInt (scan.progress * 100.0f)
             << " %  " << scan.pluginName;
    else
        text << separator << scan.numPlugins << " plugin-uri";
    if (scan.numBlacklisted > 0)
        text << "   (" << scan.numBlacklisted << " pe lista neagra)";

    const auto count = engine.midiInput.getAcceptedCount();
    // The dot is lit when the count has moved since the previous call and goes out on the first
    // call without a change. It needs its own repaint because it is not part of the text that
    // timerCallback compares.
    const auto active = count != lastMidiEventCount;
    lastMidiEventCount = count;
    if (active != midiActivity)
    {
        midiActivity = active;
        repaint (getStatusStripBounds());
    }

    const auto midiNames = engine.midiInput.getOpenDeviceNames();
    if (! midiNames.isEmpty())
        text << separator << "MIDI: " << midiNames.joinIntoString (", ");

    if (engine.link.isEnabled())
    {
        const auto peers = engine.link.getNumPeers();
        text << separator << "Link: "
             << (peers == 1 ? juce::String ("1 participant")
                            : peers > 1 ? juce::String (peers) + " participanti" : juce::String ("niciun alt participant"));
    }

    if (const auto bpm = engine.clockFollower.getMeasuredBpm(); bpm > 0.0)
    {
        text << separator << "clock extern " << juce::String (bpm, 1) << " BPM";
        if (engine.clockFollower.enabled.load (std::memory_order_relaxed))
            text << " (sincronizat)";
    }

    // Both flags are cleared and at most one is set again, so paint's colour matches the text.
    // Learning comes before recording; both replace the whole line, while an armed recording is
    // put in front of the usual information.
    learnModeShown = false;
    recordingShown = false;
    if (midiLearn.isLearning())
    {
        text = "MIDI Learn: actioneaza un controler sau apasa o nota (clic dreapta pe control pentru anulare)";
        learnModeShown = true;
    }
    else if (recorder.getState() == 2)
    {
        text = recordingLine();
        recordingShown = true;
    }
    else if (recorder.getState() == 1)
    {
        const auto tracks = recorder.getNumTracks();
        text = "Inregistrare pregatita: " + juce::String (tracks) + (tracks == 1 ? " canal armat" : " canale armate")
             + ". Apasa Play." + separator + text;
    }

    return text;
}

void MainComponent::timerCallback()
{
    // JUCE gives the focus to the window itself whenever it comes back to it and no child
    // had it before (at the start, too), and no shortcut is seen there. It is passed on once
    // the window manager has focused the window, and never taken from a child that has it.
    if (isShowing())
        if (auto* peer = getPeer(); peer != nullptr && peer->isFocused())
            if (const auto* focused = juce::Component::getCurrentlyFocusedComponent();
                focused == nullptr || (focused == getTopLevelComponent() && focused != this))
                grabKeyboardFocus();

    for (auto& strip : strips)
        strip->syncFromMixer();
    if (masterStrip != nullptr)
        masterStrip->syncFromMixer();

    // What changes without a plan rebuild (the device's channels, a send's switch) shows within
    // about a second; never under a held button, which would end a drag or move a wire away.
    if (routingView.isVisible() && --routingRefreshCountdown <= 0
        && ! juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown())
    {
        // 30 ticks of 33 ms are about one second. The countdown runs only while the view is
        // visible and keeps falling while a button is held, so the refresh comes on the first tick
        // after release.
        routingRefreshCountdown = 30;
        routingView.refresh();
    }

    auto text = composeInfoLine();

    // The three checks from here on may each post in the same tick. A later one replaces the
    // earlier message, so a device error wins over a plan error, and that over a loopback notice.
    const auto loopback = engine.getLoopbackStatus();
    juce::String notice;
    if (loopback.errorText.isNotEmpty())
        notice = "Loopback: " + loopback.errorText;
    else if (loopback.running && ! loopback.excludesOwnProcess)
        notice = "Loopback: captura include si iesirea Kestrava pe dispozitivul implicit. "
                 "Nu trimite canalul de loopback catre acelasi dispozitiv (microfonie).";
    // Compared with the last notice, so that a lasting condition does not post again 30 times a
    // second. When it ends, the empty notice is remembered and the same one can be posted later.
    if (notice != lastLoopbackMessage)
    {
        lastLoopbackMessage = notice;
        if (notice.isNotEmpty())
            setStatus (notice, true);
    }
    if (loopback.running)
        text << separator << "loopback activ" << (loopback.excludesOwnProcess ? " (fara Kestrava)" : " (tot dispozitivul)");

    // A plan that could not be built leaves the previous one playing; the user hears nothing
    // of it, so it is said once, when it happens or changes.
    if (mixer.planError != lastPlanError)
    {
        // An empty error is stored too, silently, so the same failure is announced again if it
        // returns after a good plan.
        lastPlanError = mixer.planError;
        if (! lastPlanError.empty())
            setStatus (juce::String::fromUTF8 (lastPlanError.c_str()), true);
    }

    // A lasting device error is posted once, when it appears or changes, and then stays in red
    // beside the information line: it must not wipe the messages that come after it.
    const auto error = engine.getLastDeviceError();
    if (error != deviceErrorShown)
    {
        // Stored before posting, since paint reads it for the red prefix. When the error clears
        // there is no message to post, and the repaint removes the prefix.
        deviceErrorShown = error;
        if (error.isNotEmpty())
            setStatus (error, true);
        else
            repaint (getStatusStripBounds());
    }

    // Unsigned subtraction stays right across the counter's wrap: posted at 4294967000 and read at
    // 704, the age is 1000 ms. At exactly 8000 ms the message still stays.
    if (statusMessage.isNotEmpty()
        && (std::uint32_t) (millisecondCounter() - statusTime) > messageMilliseconds)
    {
        statusMessage.clear();
        repaint (getStatusStripBounds());
    }

    // Repainting only on a change spares an idle window a redraw on every tick.
    if (text != infoText)
    {
        infoText = text;
        repaint (getStatusStripBounds());
    }
}

} // namespace kestrava

#pragma once

#include "fixtures/TestFolders.h"
#include "fixtures/XTestInput.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace kestrava::test
{

/** The first showing component of type T in root's tree, root included; null when none. */
template <typename T>
T* findShowing (juce::Component& root)
{
    if (auto* found = dynamic_cast<T*> (&root); found != nullptr && root.isShowing())
        return found;
    for (auto* child : root.getChildren())
        if (auto* found = findShowing<T> (*child))
            return found;
    return nullptr;
}

/** The modal window of type T that is open now, once it is on the screen where input reaches
    it; null when none came. */
template <typename T>
T* waitForModal (int timeoutMs = 10000)
{
    T* window = nullptr;
    if (! pumpUntil ([&] {
            window = dynamic_cast<T*> (juce::Component::getCurrentlyModalComponent());
            return window != nullptr && window->isShowing();
        }, timeoutMs))
        return nullptr;
    return waitUntilOnScreen (*window, timeoutMs) ? window : nullptr;
}

/** The file chooser dialog open now (JUCE's own), or null. */
inline juce::FileChooserDialogBox* waitForChooser() { return waitForModal<juce::FileChooserDialogBox>(); }

/** The folder the open chooser shows. */
inline juce::File chooserFolder (juce::FileChooserDialogBox& chooser)
{
    auto* browser = findShowing<juce::FileBrowserComponent> (chooser);
    return browser != nullptr ? browser->getRoot() : juce::File();
}

/** Types text into the chooser's file name box with real input (replacing what it held) and
    presses Return as often as asked: once confirms a name, a path with a folder in it takes
    two (the first only goes to that folder). */
inline void typeIntoChooser (XTestInput& input, juce::FileChooserDialogBox& chooser, const juce::String& text,
                             int returns = 1)
{
    auto* box = findShowing<juce::TextEditor> (chooser);
    ASSERT_NE (box, nullptr) << "the chooser has no file name box";
    input.click (XTestInput::centreOf (*box));
    ASSERT_TRUE (pumpUntil ([&] { return box->hasKeyboardFocus (false); }));
    input.key ("a", { "Control_L" });
    for (auto c : text)
    {
        if (c == '/')
            input.key ("slash");
        else
            input.type (juce::String::charToString (c));
    }
    ASSERT_TRUE (pumpUntil ([&] { return box->getText() == text; })) << box->getText();
    for (int i = 0; i < returns; ++i)
        input.key ("Return");
}

/** The modal question window open now, or null; its title is its name. */
inline juce::AlertWindow* waitForQuestion() { return waitForModal<juce::AlertWindow>(); }

/** Pumps until no modal window is left and the window manager has given the focus back to
    main's window: a window opened before that can be left without the focus. */
inline bool waitUntilNoModal (juce::Component& main)
{
    return pumpUntil ([&main] {
        auto* peer = main.getPeer();
        return juce::Component::getCurrentlyModalComponent() == nullptr && peer != nullptr && peer->isFocused()
               && main.hasKeyboardFocus (true);
    });
}

} // namespace kestrava::test

#pragma once

#include "mixer/Channel.h"
#include "mixer/StrongId.h"
#include "session/CatalogueMatch.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kestrava
{

class AudioEngine;
class MidiLearn;
class Mixer;
class PluginHost;
class Recorder;
class SessionRecovery;

/** Completion of a session load: ok is false only when the file was refused as a whole; the
    messages list, in order, each item that was not restored. Called at most once, on the
    message thread; never for a load that another one superseded. */
using SessionLoadCallback = std::function<void (bool ok, const juce::StringArray& messages)>;

/** The session document object: writes the whole setup into a document, opens one and
    rebuilds the model from it (settings and channels at once, plug-ins one at a time
    afterwards), starts new sessions, and restores the last session at start-up with a marker
    that lets the next start recover from a restore that took the process down.

    Message thread throughout.
*/
class Session final : private juce::Timer
{
public:
    /** Finds a stored plug-in description in the plug-in catalogue; only what it finds is
        loaded. */
    using PluginLookup = std::function<CatalogueMatch (const juce::PluginDescription& stored)>;

    /** A plug-in still to be loaded by a restore. */
    struct PendingInsert
    {
        ChannelId channel;
        /** The stored insert object. */
        juce::var insert;
    };

    /** Sidechain and auxiliary routes of a loaded plug-in, applied when every plug-in has been
        tried. Channel ids are the stored ones. */
    struct DeferredInsertLinks
    {
        SlotId slot;
        int sidechainSource = 0;
        /** Auxiliary output index, stored target id. */
        std::vector<std::pair<int, int>> auxRoutes;
    };

    /** A channel's MIDI input settings, applied at the end because the source may come later. */
    struct DeferredMidiLink
    {
        ChannelId channel;
        bool enabled = false;
        int midiChannel = 0;
        /** Stored id, 0 for none. */
        int source = 0;
    };

    /** The shared state of one restore: the restore itself and each pending plug-in
        completion hold it. */
    struct LoadState
    {
        /** The session's generation when the restore began. */
        int generation = 0;
        /** A channel preset: the master becomes an input channel and no link to another
            channel is restored. */
        bool isPreset = false;
        SessionLoadCallback done;
        juce::StringArray messages;
        /** Stored id to new id, filled by pass 1. */
        std::map<int, ChannelId> idMap;
        std::vector<PendingInsert> pendingInserts;
        size_t nextInsert = 0;
        std::vector<DeferredInsertLinks> insertLinks;
        std::vector<DeferredMidiLink> midiLinks;
        /** The document's MIDI-learn list; void when absent. */
        juce::var learn;
        /** The message that the mixer takes no more channels has been given. */
        bool channelLimitSaid = false;
        /** A plug-in is being asked for, and the host answered within that call. */
        bool requesting = false;
        bool answeredAtOnce = false;
    };

    /** The status line's text for a channel that is not added because the mixer already
        holds Mixer::maxChannels: from the add menus or a channel preset. */
    static juce::String channelLimitMessage();

    Session (AudioEngine& engine, Mixer& mixer, PluginHost& pluginHost, MidiLearn& midiLearn, Recorder& recorder,
             PluginLookup pluginLookup);

    /** Pending completions of a restore find the session gone and do nothing. */
    ~Session() override;

    //==============================================================================
    /** The insert object of one slot; void when the plug-in host holds no insert for it.
        Reads the plug-in's state through PluginHost::readPluginState. Void as well when the
        plug-in throws meanwhile, and stateError (when given) then names it; so is every
        document below that holds the plug-in, since one without its state must never take the
        place of one with it. */
    juce::var insertToVar (const InsertSlot& slot, juce::String* stateError = nullptr) const;

    /** The channel object of one channel, with its inserts. */
    juce::var channelToVar (const Channel& channel, juce::String* stateError = nullptr) const;

    /** The whole session document; "file" is the current file. */
    juce::var createDocument (juce::String* stateError = nullptr) const;

    /** Empties the model: no plug-ins, no channel but the master (reset to its defaults), no
        MIDI binding, default channel names from 1 again. Settings of the transport, MIDI,
        Link and the recorder stay, and so does the current file. */
    void clear();

    /** Writes "LastSession.txt" with the file's full path, or deletes it for the empty file.
        Failures are ignored. */
    static void rememberLastSession (const juce::File& sessionFile);

    /** "LastSession.txt" and the start-up marker, in the per-user data folder. */
    static juce::File getLastSessionListFile();
    static juce::File getStartupMarkerFile();
    /** The recovery document: the unsaved session, in the per-user data folder. */
    static juce::File getRecoveryFile();

    //==============================================================================
    /** Opens a session file and restores it; supersedes a restore that is still running.
        done is called before this returns when the file is refused or holds no plug-ins,
        otherwise after the last plug-in. */
    void loadFromFile (const juce::File& file, SessionLoadCallback done);

    /** A new default session (the master and one muted stereo input channel), and
        "LastSession.txt" deleted. */
    void newSessionAndForget();

    /** A new default session; supersedes a running restore. */
    void resetToDefault();

    /** The start-up restore, covered by the start-up marker: the recovery document when there
        is one (the session's own file becomes the current file again), else the session named
        in "LastSession.txt". A new session, with a message, when the previous start-up restore
        never finished. done is not called when there is nothing to open and nothing to say. */
    void openLastSession (SessionLoadCallback done);

    //==============================================================================
    /** From now on keeps the recovery document while the session differs from what was last
        saved or opened, checked every intervalMs. Called once, before the start-up restore. */
    void keepRecoveryDocument (int intervalMs);

    /** Writes the recovery document now if the session has changes, and returns once it is on
        disk: at quit. Nothing while a load runs, or when no recovery document is kept. */
    void writeRecoveryNow();

    /** The save command wrote document to the current file: the recovery document goes. */
    void documentSaved (const juce::var& document);

    /** The session was restored from the recovery document at start-up and has not been saved,
        opened or made new since. */
    bool holdsRecoveredChanges() const noexcept { return recoveredChanges; }

    SessionRecovery* getRecovery() const noexcept { return recovery.get(); }

    //==============================================================================
    /** The channel preset document of one channel, with its plug-ins and their states; void
        when there is no such channel or it is the master. */
    juce::var createChannelPreset (ChannelId channel, juce::String* stateError = nullptr) const;

    /** Adds the channel of a channel preset to the session as a new channel: its own settings
        and plug-ins, none of its links to other channels (their ids belong to the session it
        came from). done is called once: before this returns when the file is refused or the
        channel has no plug-ins, otherwise after the last plug-in. A file that is refused, or
        arrives while another load runs, changes nothing. */
    void loadChannelPreset (const juce::File& file, SessionLoadCallback done);

    /** Writes the state of one insert as a plug-in preset; false when the slot holds no
        insert, its plug-in throws while its state is read (stateError then says so), the
        document is too large to open again (so is that) or the file could not be written. */
    bool savePluginPreset (SlotId slot, const juce::File& file, juce::String* stateError = nullptr) const;

    /** Gives a plug-in preset's state to an insert of the same plug-in. The error text, empty
        on success; on an error the insert is left as it was. Works while a load runs. */
    juce::String loadPluginPreset (SlotId slot, const juce::File& file);

    //==============================================================================
    /** Pass 1 for one stored channel: creates it (the master: takes the existing one) and sets
        what belongs to it alone. The new id, 0 when nothing was created. */
    ChannelId restoreChannel (const juce::var& channelObject, LoadState& state);

    /** Pass 2 for one stored channel: its output and sends, through the state's id map. */
    void restoreRouting (const juce::var& channelObject, LoadState& state);

    /** Incremented by every restore and new session. */
    int getGeneration() const noexcept { return generation; }

    /** True while the start-up marker is ours to remove (the start-up restore, and about a
        second of audio after it). */
    bool isStartupMarkerPending() const noexcept { return markerPending; }

    //==============================================================================
    /** The session's file; empty for a session never saved or opened. The save command sets
        it before it builds the document. */
    juce::File currentFile;
    /** A restore is running; the save command refuses to save meanwhile. */
    bool loadInProgress = false;

private:
    /** Reads file and checks it is a session document; false, with document void, if not. */
    static bool readSessionDocument (const juce::File& file, juce::var& document);
    void restoreFromDocument (const juce::var& document, SessionLoadCallback done);
    void openRecoveryDocument (const juce::var& document, SessionLoadCallback done);
    void openLastSessionFile (const juce::StringArray& notes, SessionLoadCallback done);
    void resetModel();
    /** The session is what was just saved, opened or made new. */
    void sessionUnchanged (bool removeRecoveryDocument = true);
    void loadNextPlugin (const std::shared_ptr<LoadState>& state);
    void pluginCreated (const std::shared_ptr<LoadState>& state, const juce::var& insert, const juce::String& name,
                        SlotId slot, const juce::String& error);
    void finishLoad (const std::shared_ptr<LoadState>& state);

    /** Every restore and new session goes through here: a start-up restore that this
        supersedes gives up its marker. */
    void beginGeneration();
    void watchStartupMarker();
    void removeStartupMarker();
    void timerCallback() override;

    AudioEngine& engine;
    Mixer& mixer;
    PluginHost& pluginHost;
    MidiLearn& midiLearn;
    Recorder& recorder;
    PluginLookup pluginLookup;
    int generation = 0;
    std::shared_ptr<bool> lifetimeToken;

    /** The marker is ours while markerPending: it covers the restore of markerGeneration and
        then markerCallbacksNeeded audio callbacks from markerCallbackStart. */
    bool markerPending = false;
    int markerGeneration = 0;
    int markerCallbackStart = 0;
    int markerCallbacksNeeded = 0;

    std::unique_ptr<SessionRecovery> recovery;
    bool recoveredChanges = false;

    JUCE_DECLARE_NON_COPYABLE (Session)
};

} // namespace kestrava

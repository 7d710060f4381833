# The JUCE modules compiled once, into one static library that every target of ours links.
# Every JUCE_* option lives here and nowhere else.

add_library (kestrava_juce STATIC)

target_link_libraries (kestrava_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::KESTRAVA_CODECS)

set (KESTRAVA_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_JACK=1
    JUCE_JACK_CLIENT_NAME="Kestrava"
    JUCE_ALSA=1
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_XRANDR=1
    JUCE_USE_XINERAMA=1)

target_compile_definitions (kestrava_juce PUBLIC ${KESTRAVA_JUCE_DEFINITIONS}
    # JUCE checks at link time that every unit agrees on debug or release.
    $<$<CONFIG:Debug>:DEBUG=1>
    $<$<CONFIG:Debug>:_DEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>
    $<$<NOT:$<CONFIG:Debug>>:_NDEBUG=1>)

# Re-export the modules' include path as system headers (our warnings never report JUCE's own
# code) with the definitions that JUCE's module headers expect of a consumer.
target_include_directories (kestrava_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:juce::juce_core,INTERFACE_INCLUDE_DIRECTORIES>)
foreach (module IN ITEMS core events data_structures graphics gui_basics gui_extra
                         audio_basics audio_devices audio_formats audio_processors audio_utils)
    target_compile_definitions (kestrava_juce PUBLIC JUCE_MODULE_AVAILABLE_juce_${module}=1)
endforeach()

set_target_properties (kestrava_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VISIBILITY_INLINES_HIDDEN ON)

# Warnings for our own targets only.
function (kestrava_warnings target)
    target_compile_options (${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
endfunction()

# The JUCE options of the VST3 test plug-ins under tests/plugins. A plug-in target compiles the
# JUCE modules itself (as a plug-in client), so these stay apart from the host library's.
function (kestrava_juce_plugin_options target)
    target_compile_definitions (${target} PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_MODAL_LOOPS_PERMITTED=0
        $<$<CONFIG:Debug>:DEBUG=1>
        $<$<CONFIG:Debug>:_DEBUG=1>
        $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>
        $<$<NOT:$<CONFIG:Debug>>:_NDEBUG=1>)
endfunction()

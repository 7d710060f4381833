/*
 * Supplies the program's entry point, which creates and runs the application object.
 */
#include "app/KestravaApplication.h"

START_JUCE_APPLICATION (kestrava::KestravaApplication)

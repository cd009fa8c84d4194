// Text primitives and console output.
//
// A text is a byte string of any length; any byte value may occur.  Positions
// count bytes from 1.  No operation applies a character set or a locale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

typedef std::string Text;

// The decimal form of value: "-" for a negative value, never a blank.
Text numberText(int32_t value);

// a to z become A to Z, and seven accented letters of code page 437 their
// capitals; every other byte stays.
Text upperCase(const Text& text);

// The 1-based position of pattern in text, or 0.  A start of 1 or more finds
// the leftmost occurrence beginning at or after start; a negative start
// searches backwards, -1 finding the occurrence that ends furthest right.
int32_t findText(int32_t start, const Text& text, const Text& pattern);

// The first count bytes; a negative count leaves out the last -count bytes.
Text leftText(const Text& text, int32_t count);

// The last count bytes (the whole text when count is at least its length).
Text rightText(const Text& text, int32_t count);

// At most count bytes from position start; the rest of the text when count
// is left out.
Text midText(const Text& text, int32_t start, int32_t count = INT32_MAX);

// text without its leading, or trailing, repetitions of removed.
Text trimLeading(const Text& text, const Text& removed);
Text trimTrailing(const Text& text, const Text& removed);

// Every occurrence of searched, left to right and never overlapping,
// replaced by replacement.
Text replaceText(const Text& text, const Text& searched, const Text& replacement);

// Where messages go: standard output, fixed at process start.
extern ConsoleStream messageStream;

// Writes message, then the console line end, each in one request, to
// messageStream.  A failed write is lost without notice.  While
// heldConsoleLines is set, the message is kept there instead, to be written
// later with consoleLine in the same order.
void consoleLine(const Text& message);
extern std::vector<Text>* heldConsoleLines;

// A little memory held back from the start, so that a report can still be
// made once the memory has run out: useMemoryReserve gives it up (before the
// report is made), renewMemoryReserve takes it again when it can.
void useMemoryReserve();
void renewMemoryReserve();

#pragma once
// The per-step histograms of RNA read splitting: how many steps handled a
// given number of pieces (or of distinct splice junctions), and their text
// file, one "<bin lower bound> <steps>" line per bin.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "algo/output/output_file.h"

// Number handled in a step -> number of steps.
using StepHistogram = std::map<int32_t, int32_t>;

// Adds every count of `from` into `into`.
void addStepHistogram(StepHistogram& into, const StepHistogram& from);

// The largest key, 0 for an empty histogram.
int32_t largestStepKey(const StepHistogram& histogram);

// The bin width for a largest key M: about a twentieth of M rounded to
// 1, 2, 5 or 10 times a power of ten; 1 when M is below 10.
int32_t stepBinWidth(int32_t largest);

// The file text: bins 0 to M / width, each "%d %d\n" with its lower bound
// and summed count; "" for an empty histogram.
std::string formatStepHistogram(const StepHistogram& histogram);

// Creates the file under a temporary name (see OutputFile), so that a path
// that cannot be written stops the run before it starts. Throws
// std::invalid_argument "<algo>: cannot open file <path>".
std::unique_ptr<OutputFile> createStepHistogram(const std::string& algo, const std::string& path);

// Writes the text into `file` and moves it into place. Throws
// std::runtime_error when a write fails.
void writeStepHistogram(const std::string& algo, OutputFile& file, const StepHistogram& histogram);

#pragma once
// The files one run reads and writes, one room per concern:
//  - output_names.h: what an output's name is (resolveOutput) and the
//    index names a reader takes beside a file;
//  - output_descriptors.h: the descriptors the shell gave the run;
//  - output_file.h: OutputFile, one output written under a temporary name
//    and committed into place with its index;
//  - run_output_set.h: the run's outputs gathered and put in place
//    together;
//  - run_declarations.h: the declared inputs and outputs and the checks
//    made before anything is written;
//  - failure_scratch.h: what a failed run removes, and ScratchDir;
//  - output_messages.h: messages that name the outputs as given.
// Include the narrow header a caller needs; this one includes them all.

#include "algo/failure_scratch.h"
#include "algo/output_descriptors.h"
#include "algo/output_file.h"
#include "algo/output_messages.h"
#include "algo/output_names.h"
#include "algo/run_declarations.h"
#include "algo/run_output_set.h"

// Forgets every declaration, all failure scratch (without removing it),
// every failure note and the gathered outputs, and ends the gathering.
void clearRunFiles();

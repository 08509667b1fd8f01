/*
 * Hands each text to the logger in a single call.
 */
#include "driver/progress_line.h"

#include "base/logging.h"

void writeProgressText(const char* text) { log_plain_whole(text); }

#pragma once
// Strict integer values for the duplicate-marking algos' options: a value
// that is not a whole decimal number, or lies below `min`, is refused
// instead of silently reading as 0.

#include <cstdint>
#include <string>

// Throws std::invalid_argument "<algo>: Invalid <option> value <text>" for
// text that is not a whole number (or does not fit 32 bits), and "<algo>:
// <option> val <text> is out of range [<min>, 2147483647]" below min.
int32_t strictOptionInt(const std::string& algo, const char* option, const char* text,
                        int32_t min);

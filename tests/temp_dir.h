#pragma once
// TempDir and stderrOf now live with the other shared test helpers.
#include "test_support.h"

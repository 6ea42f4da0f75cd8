// The usage text, exactly, as the tests expect it.
#pragma once

extern const char usageText[];

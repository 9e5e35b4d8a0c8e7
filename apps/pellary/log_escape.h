#pragma once
// Text from outside (an SMS, its sender) made safe for one log line: control
// characters, C1 controls and backslashes are written as escapes, so a
// message can neither forge log lines nor send terminal escapes.

#include <string>

std::string escape_for_log(const char* text);

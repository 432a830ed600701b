// The program's message boxes. Every box of the main window goes through
// ShowAppBox: shown on the user-interface thread and answered by the
// operator; when the program runs headless (no display) nobody could answer,
// so the text goes to standard error and the box takes its default answer.
// QP_MESSAGEBOX_LOG=<file> also appends each text as one line to that file.
#pragma once

#include <string>

#include "platform/win/wintypes.h"

int ShowAppBox(HWND owner, const std::u16string& text, UINT type = 0);

// What a headless box answers instead of its default (null: the default),
// for a program driven without a person, such as a window test.
using AppBoxAnswer = int (*)(const std::u16string& text, UINT type);
void SetHeadlessBoxAnswer(AppBoxAnswer answer);

// Everything of the window layer in one include.
#pragma once

#include "platform/win/wintypes.h"
#include "platform/win/gdi.h"
#include "platform/win/wnd.h"
#include "platform/win/menu.h"
#include "platform/win/dialog.h"
#include "platform/win/controls.h"
#include "platform/win/resources.h"

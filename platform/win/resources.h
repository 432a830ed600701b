// Where the program's resources live: dialog templates, menus, bitmaps and
// icons, one file per resource id.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/win/wintypes.h"

namespace qpwin {

// The resource folder: set by SetResourceFolder, else $QP_RESOURCE_DIR, else
// "<program folder>/resources".
std::string ResourceFolder();
void SetResourceFolder(const std::string& folder);

// "<folder>/<kind>/<id><ext>" for the first extension whose file exists;
// empty when none does.
std::string FindResourceFile(const std::string& kind, UINT id,
                             std::initializer_list<const char*> exts);

}  // namespace qpwin

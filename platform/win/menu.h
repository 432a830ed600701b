// Menus from resource files (resources/menus/<id>.menu), their states and
// the popup shown at a point.
#pragma once

#include <string>
#include <vector>

#include "platform/win/wnd.h"

constexpr UINT MF_BYCOMMAND = 0x0, MF_BYPOSITION = 0x400, MF_ENABLED = 0x0, MF_GRAYED = 0x1,
               MF_DISABLED = 0x2, MF_UNCHECKED = 0x0, MF_CHECKED = 0x8, MF_STRING = 0x0,
               MF_POPUP = 0x10, MF_SEPARATOR = 0x800, MFT_RADIOCHECK = 0x200;
constexpr UINT TPM_LEFTBUTTON = 0x0, TPM_RIGHTBUTTON = 0x2, TPM_LEFTALIGN = 0x0,
               TPM_CENTERALIGN = 0x4, TPM_RIGHTALIGN = 0x8, TPM_TOPALIGN = 0x0,
               TPM_VCENTERALIGN = 0x10, TPM_BOTTOMALIGN = 0x20, TPM_NONOTIFY = 0x80,
               TPM_RETURNCMD = 0x100;

struct MenuItem {
    UINT id = 0;
    std::u16string text;
    UINT state = 0;        // MF_GRAYED, MF_DISABLED, MF_CHECKED
    bool separator = false;
    bool radio = false;    // check mark drawn as a bullet
    HMENU sub = nullptr;   // owned popup
};
class CMenu;
struct HMENU__ {
    std::vector<MenuItem> items;
    CMenu* wrapper = nullptr;  // what CMenu::FromHandle hands out; freed with the menu
};

class CMenu {
public:
    CMenu() = default;
    virtual ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    HMENU m_hMenu = nullptr;
    operator HMENU() const { return m_hMenu; }
    HMENU GetSafeHmenu() const { return m_hMenu; }
    static CMenu* FromHandle(HMENU h);
    BOOL Attach(HMENU h);
    HMENU Detach();

    // Loads menu resource id; false (and a message on stderr) when the file
    // is missing or malformed.
    BOOL LoadMenu(UINT id);
    BOOL CreatePopupMenu();
    BOOL CreateMenu() { return CreatePopupMenu(); }
    BOOL DestroyMenu();

    int GetMenuItemCount() const;
    UINT GetMenuItemID(int pos) const;   // 0xFFFFFFFF for a popup, 0 for a separator
    CMenu* GetSubMenu(int pos) const;
    UINT GetMenuState(UINT item, UINT flags) const;  // 0xFFFFFFFF when not found
    int GetMenuString(UINT item, std::u16string& text, UINT flags) const;
    UINT EnableMenuItem(UINT item, UINT flags);      // previous state or 0xFFFFFFFF
    UINT CheckMenuItem(UINT item, UINT flags);
    BOOL CheckMenuRadioItem(UINT first, UINT last, UINT check, UINT flags);
    BOOL ModifyMenu(UINT item, UINT flags, UINT_PTR newId = 0, LPCTSTR text = nullptr);
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCTSTR text = nullptr);
    BOOL InsertMenu(UINT item, UINT flags, UINT_PTR id = 0, LPCTSTR text = nullptr);
    BOOL RemoveMenu(UINT item, UINT flags);
    BOOL DeleteMenu(UINT item, UINT flags);

    // Shows the popup at a screen point, owned by owner. Before it shows,
    // the owner gets WM_INITMENUPOPUP for it (and for each sub-popup as it
    // opens). With TPM_RETURNCMD the chosen id is returned (0: none);
    // otherwise the choice is posted to the owner as WM_COMMAND.
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT ignore = nullptr);

private:
    bool owns_ = false;
};

namespace qpwin {
// Parses menu resource text; on error returns null and sets err.
HMENU ParseMenu(const std::string& text, std::string* err);
bool IsLiveMenu(HMENU h);
// Runs the command update pass of popup for target (ON_UPDATE_COMMAND_UI).
void RunMenuUpdatePass(CWnd* target, CMenu* popup);
}  // namespace qpwin

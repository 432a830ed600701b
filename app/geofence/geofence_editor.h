// The geofence editor (template 2131): the groups, the cars of the chosen
// group on the map page, and the group's fence to draw and edit with the
// page's drawing tools, clear, and save (an empty drawing deletes the
// group's file). Closing it tells the main window, which reloads the
// fences.
#pragma once

#include <string>

#include "admin/group_table.h"
#include "app/admin_dialogs/admin_dialogs.h"
#include "fleet/car_registry.h"
#include "platform/browser/browser.h"

class CGeoFenceEditor : public CAdminDialog {
public:
    enum : int { IDC_BROWSER = 18002, IDC_GROUPS = 18003, IDC_CARS = 18004, IDC_HINT = 18005, IDC_SAVE = 20011,
                 IDC_CLEAR = 20012 };
    CGeoFenceEditor(const admin::GisGroupTable* groups, fleet::CarRegistry* registry, CWnd* parent);

    BOOL OnInitDialog() override;
    CExplorer1& Browser() { return browser_; }
    CWebPage& Page() { return page_; }
    bool PageReady() const { return pageReady_; }
    const std::string& SelectedGroup() const { return group_; }
    // Saves finished (the page's answer taken and the file written or
    // deleted).
    int savesDone = 0;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* dx) override;
    void OnGroupSelected();
    void OnClear();
    void OnSave();
    void OnClose();
    void OnDestroy();

private:
    bool OnBeforeNavigate2(const std::u16string& url);
    void ClearEditorMap();

    const admin::GisGroupTable* groups_;
    fleet::CarRegistry* registry_;
    HWND main_ = nullptr;
    CExplorer1 browser_;
    CWebPage page_;
    CListBox GeoFenceGroupList, carList_;
    std::string group_;
    bool editModeSent_ = false;
    bool pageReady_ = false;
};

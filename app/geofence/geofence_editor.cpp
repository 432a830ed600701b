/*
 * Runs the dialog in which a group is picked, its cars and fence are shown on a web map page, and
 * the page's drawing is saved as the group's file. OnInitDialog fills the group list and starts
 * the embedded page; choosing a group then clears the page and sends it the cars and the stored
 * fence text. Saving goes the other way: the page answers a request with its text, which is handed
 * to WriteFence. group_ holds the chosen group and links selection to saving. Closing posts a
 * message to the parent window.
 */
#include "app/geofence/geofence_editor.h"

#include <cstring>
#include <memory>

#include "app/app_box.h"
#include "app/geofence/geofence_files.h"
#include "app/map/map_pages.h"
#include "appcore/text_helpers.h"
#include "appcore/user_messages.h"
#include "platform/text.h"

namespace {

constexpr const char16_t* kHint = u"Please select group for edit.";

bool StartsWith(const std::u16string& s, const char16_t* prefix) {
    const size_t n = std::char_traits<char16_t>::length(prefix);
    return s.size() >= n && s.compare(0, n, prefix) == 0;
}

// The limit counts UTF-16 units after conversion, not UTF-8 bytes: a text of 40 letters keeps its
// first 31, one of 20 stays whole.
std::u16string Text31(const std::string& utf8) {
    std::u16string s = platform::Utf8ToU16(utf8);
    if (s.size() > 31) s.resize(31);
    return s;
}

// "Clear map?" and "Save content?": OK or Cancel, with a warning icon.
bool ConfirmBox(CWnd* owner, const char16_t* text) {
    return ShowAppBox(owner->GetSafeHwnd(), text, MB_OKCANCEL | MB_ICONWARNING) == IDOK;
}

}  // namespace

// Commands and messages not listed here fall through to the map of CAdminDialog.
BEGIN_MESSAGE_MAP(CGeoFenceEditor, CAdminDialog)
    ON_LBN_SELCHANGE(IDC_GROUPS, OnGroupSelected)
    ON_BN_CLICKED(IDC_CLEAR, OnClear)
    ON_BN_CLICKED(IDC_SAVE, OnSave)
    ON_WM_CLOSE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CGeoFenceEditor::CGeoFenceEditor(const admin::GisGroupTable* groups, fleet::CarRegistry* registry, CWnd* parent)
    : CAdminDialog(2131, parent), groups_(groups), registry_(registry), main_(parent ? parent->GetSafeHwnd() : nullptr) {}

void CGeoFenceEditor::DoDataExchange(CDataExchange* dx) {
    CAdminDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_BROWSER, browser_);
    DDX_Control(dx, IDC_GROUPS, GeoFenceGroupList);
    DDX_Control(dx, IDC_CARS, carList_);
}

BOOL CGeoFenceEditor::OnInitDialog() {
    // The base call comes first because the data exchange it runs binds browser_ and the two
    // lists, which are used just below.
    CAdminDialog::OnInitDialog();
    SetWindowText(u"GeoFence");
    if (groups_)
        for (const admin::GisGroupEntry& g : groups_->Entries())
            GeoFenceGroupList.AddString(Text31(std::string(g.GroupName, strnlen(g.GroupName, sizeof g.GroupName))).c_str());
    // Set before the browser is created and sent to the page, so that the page's first report
    // already finds its handler.
    browser_.OnBeforeNavigate = [this](const std::u16string& url) { return OnBeforeNavigate2(url); };
    browser_.CreateBrowser();
    page_.SetDocument(&browser_);
    // The program's own page: it has the drawing tools and the bridge.
    browser_.Navigate(LocalMapAddress(MapPageAddress(1)));
    SetDlgItemText(IDC_HINT, kHint);
    return TRUE;
}

// The page reports by navigating to addresses that begin with app:. Each of these returns true and
// any other address false; app:MapReady& also marks the page as ready.
bool CGeoFenceEditor::OnBeforeNavigate2(const std::u16string& url) {
    if (StartsWith(url, u"app:MapReady&")) {
        pageReady_ = true;
        return true;
    }
    return StartsWith(url, u"app:");
}

void CGeoFenceEditor::ClearEditorMap() {
    page_.CallPageFunction(u"ClearAll_N");
    page_.CallPageFunction(u"ClearAll_O");
    page_.CallPageFunction(u"clearmap");
}

void CGeoFenceEditor::OnGroupSelected() {
    carList_.ResetContent();
    ClearEditorMap();
    if (!editModeSent_) {
        // The result of the call is kept, so a failed call is tried again at the next selection
        // and a successful one is not repeated.
        editModeSent_ = page_.CallPageFunction(u"setGeoFenceEditMode");
    }
    const int sel = GeoFenceGroupList.GetCurSel();
    // The request to choose a group stays only while none is chosen.
    SetDlgItemText(IDC_HINT, sel < 0 ? kHint : u"");
    if (sel < 0) return;
    std::u16string name;
    GeoFenceGroupList.GetText(sel, name);
    group_ = platform::U16ToUtf8(name);
    if (registry_) {
        for (const fleet::CarRecord& car : registry_->GetCarsOfGroup(group_)) {
            // A car lacking either coordinate is left out of both the map and the car list.
            if (car.GetLatitude().empty() || car.GetLongitude().empty()) continue;
            // The registry keeps the MAC as a key; the page takes the text form.
            std::string mac;
            const std::string key = car.GetMac();
            // Puts a dash between pairs of characters: 001122AABB33 becomes 00-11-22-AA-BB-33. The
            // bound i + 1 keeps substr on whole pairs, so an odd last character is dropped.
            for (size_t i = 0; i + 1 < key.size(); i += 2) mac += (i ? "-" : "") + key.substr(i, 2);
            const std::u16string carName = platform::Utf8ToU16(car.GetCarId());
            page_.CallPageFunctionArgs(u"ModifyMark_O", {u"online", platform::Utf8ToU16(mac), carName,
                                                          platform::Utf8ToU16(car.GetLatitude()),
                                                          platform::Utf8ToU16(car.GetLongitude()),
                                                          platform::Utf8ToU16(car.GetModel())});
            page_.CallPageFunction2(u"FindAndPanto_O", carName, platform::Utf8ToU16(mac));
            carList_.AddString(Text31(car.GetCarId()).c_str());
        }
    }
    // Sent last, onto the map cleared above. A group whose file cannot be read gets no call and
    // starts with an empty drawing.
    if (const auto line = qpgeofence::ReadFenceLine(group_)) page_.CallPageFunction1(u"readFile", platform::Utf8ToU16(*line));
}

// Clears only the drawing on the page; the group's file changes only through OnSave.
void CGeoFenceEditor::OnClear() {
    if (ConfirmBox(this, u"Clear map?")) page_.CallPageFunction(u"clearmap");
}

void CGeoFenceEditor::OnSave() {
    if (group_.empty() || !ConfirmBox(this, u"Save content?")) return;
    // The page answers later; the answer is written for the group chosen now.
    const std::string group = group_;
    // The answer can come after the dialog is gone. The callback therefore owns a copy of the
    // group name, writes the file without using the dialog, and touches dlg only if the window
    // handle is still valid.
    HWND self = m_hWnd;
    auto* dlg = this;
    page_.CallPageFunctionResult(u"writeFile", platform::Utf8ToU16(group), [group, self, dlg](bool ok, const std::u16string& text) {
        // A failed answer must not reach WriteFence, where an empty text would delete the stored
        // fence.
        if (!ok) return;
        qpgeofence::WriteFence(group, platform::U16ToUtf8(text));
        if (::IsWindow(self)) ++dlg->savesDone;
    });
}

void CGeoFenceEditor::OnClose() {
    // Posted rather than sent, so this handler goes on to end the dialog without waiting for the
    // main window to reload its fences.
    if (main_) ::PostMessage(main_, WM_QP_GEOFENCE_EDITOR_CLOSED, 0, 0);
    CAdminDialog::OnCancel();
}

void CGeoFenceEditor::OnDestroy() {
    // The page is cleared while page_ still has its document. The callback captures this dialog,
    // so it is removed before the base class finishes the teardown.
    ClearEditorMap();
    page_.SetDocument(nullptr);
    browser_.OnBeforeNavigate = nullptr;
    CAdminDialog::OnDestroy();
}

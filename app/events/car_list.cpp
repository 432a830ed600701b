/*
 * Shows the fleet's cars as a sorted, owner-drawn list box inside a panel and turns clicks and
 * menu commands into messages for the main window. Fleet reports enter through the panel's feed,
 * are packed into CarListChange values and handed to PostCarListChange; the panel's message and
 * timer then call OnCarListApplyDue. The list owns one heap record per row. Rows change place when
 * a car goes online or offline, so selection and messages refer to a car by its key, not its
 * index. Outside readers go through RunOnUiThread and receive copies.
 */
#include "app/events/car_list.h"

#include "app/events/car_list_changes.h"
#include "app/events/event_common.h"

#include "appcore/app_config.h"
#include "appcore/text_helpers.h"
#include "lang/language.h"
using lang::LangText;
using lang::LanguageKey;
#include "platform/kernel.h"
#include "platform/text.h"

#include <QImage>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

using qpevents::CarRowKey;
using qpevents::kNoCarRow;

namespace {

// The panels that exist now: a reader that waited for the user-interface
// thread finds out there whether its panel was closed meanwhile.
struct LivePanels {
    std::mutex mu;
    std::set<const CCarInfoDlg*> panels;
};
// Built at first use, so it exists before a panel registers, whatever the order in which static
// objects are made.
LivePanels& Live() {
    static LivePanels live;
    return live;
}

// COLORREF keeps blue in the high byte and red in the low one: 0x009600 is green and 0xFF6464 a
// light blue.
constexpr COLORREF kOnlineText = 0x009600, kOfflineText = 0x646464, kPublicIpText = 0xFF6464;
constexpr COLORREF kCaptionBack = 0xFFD800;

std::string ToUtf8(const char16_t* s) { return platform::U16ToUtf8(std::u16string(s)); }

// Cuts to 16 UTF-16 units and terminates, so a name of 20 units is stored as its first 16. Code
// that looks for a row must compare with the cut name.
void CopyName(char16_t (&dst)[17], const std::u16string& s) {
    size_t n = std::min<size_t>(s.size(), 16);
    std::memcpy(dst, s.data(), n * sizeof(char16_t));
    dst[n] = 0;
}

std::u16string Ascii(const char* s) {
    std::u16string out;
    for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
    return out;
}

// Six bytes give 17 characters such as 00-1A-2B-3C-4D-5E, which fit the buffer with the
// terminator. CompareItem uses this as the last part of its sort key.
std::u16string MacUpper(const uint8_t* m) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return Ascii(buf);
}

// Runs fn with the panel's list box on the user-interface thread; false
// (nothing done) when the panel or its list box window does not exist.
template <class F>
bool OnList(CCarInfoDlg* dlg, F&& fn) {
    if (!dlg) return false;
    bool ran = false;
    qpwin::RunOnUiThread([&] {
        // The pointer is looked up in the live set before it is followed, because the panel may
        // have been destroyed while the caller waited for this thread. The set compares addresses
        // and does not touch the object.
        if (!CarListPanelLive(dlg) || !::IsWindow(dlg->m_list.GetSafeHwnd())) return;
        fn(dlg->m_list);
        ran = true;
    });
    return ran;
}

// The event icon of the rows, read from the program folder once (and again
// when the program folder changes); user-interface thread.
const QImage& AlarmIcon() {
    static std::string path;
    static QImage image;
    std::string now = platform::ProgramFolder() + "/utilities/dep/status_alarm.png";
    // The path is remembered even when the file cannot be read. The image is then null and
    // DrawItem leaves the icon out until the program folder changes.
    if (now != path) {
        image = QImage(QString::fromStdString(now));
        path = std::move(now);
    }
    return image;
}

// The row values of a car's status: its name, model and position as the
// row shows them, and the record's address, channels and link bytes.
CarRowValues ValuesOf(const fleet::CarStatus& status) {
    // State and value are not filled here; they depend on the kind of change and are the callers'
    // matter. Name and model are cut to the 16 units a row stores, so a later search by name
    // matches.
    const linkproto::CarInfo& car = status.record.car;
    CarRowValues v;
    v.name = platform::Utf8ToU16(status.CarId());
    if (v.name.size() > 16) v.name.resize(16);
    v.model = platform::Utf8ToU16(status.Model());
    if (v.model.size() > 16) v.model.resize(16);
    std::memcpy(v.mac, car.mac, sizeof v.mac);
    std::memcpy(v.ip, car.ip, sizeof v.ip);
    v.channels = car.channels;
    v.linkKind = status.record.connection;
    v.linkState = status.record.linkFlags;
    v.latitude = Ascii(status.latitudeText);
    v.longitude = Ascii(status.longitudeText);
    return v;
}

}  // namespace

// ---- CListBoxEx ------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CListBoxEx, CListBox)
    ON_CONTROL_REFLECT(LBN_SELCHANGE, OnSelchange)
    ON_WM_CTLCOLOR_REFLECT()
    ON_WM_LBUTTONDBLCLK()
    ON_WM_RBUTTONUP()
    ON_WM_SIZE()
    ON_WM_ERASEBKGND()
    ON_COMMAND(kCmdLivePlay, OnLivePlay)
    ON_COMMAND(kCmdRecordPlay, OnRecordPlay)
    ON_COMMAND(kCmdFileUpload, OnFileUpload)
    ON_COMMAND(kCmdIoControl, OnIoControl)
    ON_COMMAND(kCmdDvrConfig, OnDvrConfig)
    ON_COMMAND(kCmdDeleteCar, OnDeleteCar)
END_MESSAGE_MAP()

CListBoxEx::CListBoxEx() {
    m_brWhite.CreateSolidBrush(0xFFFFFF);
    m_font.CreateFont(15, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, FF_SWISS, u"Arial");
}

CListBoxEx::~CListBoxEx() {
    // Records still attached when the window goes without OnClose.
    if (::IsWindow(GetSafeHwnd()) && qpwin::IsUiThread()) OnClose();
}

void CListBoxEx::SetCarGroup(const std::string& name, const std::string& group) {
    // The pointer is loaded once into a local, so a concurrent Observe cannot turn it into null
    // between the test and the call.
    if (fleet::FleetModel* fleet = m_pFleet.load()) fleet->SetCarGroup(name, group);
}

std::string CListBoxEx::GetCarGroup(const std::string& name) const {
    fleet::FleetModel* fleet = m_pFleet.load();
    return fleet ? fleet->GetCarGroup(name) : std::string();
}

std::shared_ptr<fleet::EventStore> CListBoxEx::Events() const {
    fleet::FleetModel* fleet = m_pFleet.load();
    return fleet ? fleet->Events() : nullptr;
}

bool CListBoxEx::HasCarEvents(const uint8_t* mac6) const {
    auto store = Events();
    return store && store->HasCarEvents(fleet::MacToKey(mac6));
}

// Gives the record that the list owns, or null for a row out of range, a failed read or a row
// whose record was detached by OnClose. The pointer is good until the row is deleted or moved, as
// UpdateRow frees the old record.
CarListItem* CListBoxEx::Item(int row) const {
    if (row < 0 || row >= GetCount()) return nullptr;
    DWORD_PTR d = GetItemData(row);
    if (d == static_cast<DWORD_PTR>(LB_ERR)) return nullptr;
    return reinterpret_cast<CarListItem*>(d);
}

CarRowKey CListBoxEx::KeyAt(int row) const {
    CarListItem* it = Item(row);
    return it ? it->Key : kNoCarRow;
}

// Name and hardware address must both match, so two cars with the same name stay separate rows.
// Gives -1 when there is none, which Item turns into null.
int CListBoxEx::FindCarRow(const std::string& nameUtf8, const uint8_t* mac6) const {
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
        CarListItem* it = Item(i);
        if (!it) continue;
        if (ToUtf8(it->Name) == nameUtf8 && std::memcmp(it->Mac, mac6, 6) == 0) return i;
    }
    return -1;
}

int CListBoxEx::FindRowByKey(CarRowKey key) const {
    // KeyAt answers kNoCarRow for a row without a record, so without this test a search for no car
    // could find such a row.
    if (key == kNoCarRow) return -1;
    const int n = GetCount();
    for (int i = 0; i < n; ++i)
        if (KeyAt(i) == key) return i;
    return -1;
}

// Rows move when they are deleted and inserted again; the selection follows
// the cars, not the indexes.
void CListBoxEx::KeepSelection(CarRowKey selectedKey, CarRowKey previousKey) {
    // A key whose row is gone gives -1, which clears that selection. SetCurSel sends no
    // LBN_SELCHANGE, so restoring the selection does not run the selection logic again.
    int cur = FindRowByKey(selectedKey);
    int prev = FindRowByKey(previousKey);
    if (GetCurSel() != cur) SetCurSel(cur);
    m_nCurSel = cur;
    m_nPrevSel = prev;
}

// A car already listed is refused with -1 and its row stays as it is. UpdateRow calls InsertRow
// directly, since it has just removed the row itself.
int CListBoxEx::AddRow(const CarRowValues& v, CarRowKey keepKey) {
    if (FindCarRow(platform::U16ToUtf8(v.name), v.mac) != -1) return -1;
    return InsertRow(v, keepKey);
}

int CListBoxEx::InsertRow(const CarRowValues& v, CarRowKey keepKey) {
    // The keys are read before the sorted insert shifts the rows: with row 3 selected, a car
    // inserted at row 1 moves the selection to row 4.
    CarRowKey selKey = KeyAt(m_nCurSel), prevKey = KeyAt(m_nPrevSel);
    auto item = std::make_unique<CarListItem>();
    CopyName(item->Name, v.name);
    std::memcpy(item->Mac, v.mac, 6);
    std::memcpy(item->Ip, v.ip, 4);
    item->State = v.state;
    item->PlayValue = v.value;
    item->Channels = v.channels;
    item->LinkKind = v.linkKind;
    item->LinkState = v.linkState;
    item->Latitude = v.latitude;
    item->Longitude = v.longitude;
    CopyName(item->Model, v.model);
    item->NetPlay.ChannelMask = 0xFFFF;
    item->NetPlay.AudioMode = 0;
    item->NetPlay.LogFlag = 1;
    item->NetPlay.Buffering = 0;
    item->NetPlay.Stream = 1;
    item->NetPlay.FrameRate = 15;
    // A moved row keeps its key, so a message already posted for that car still finds it. A new
    // row takes the next number.
    item->Key = keepKey != kNoCarRow ? keepKey : m_nextKey++;

    std::u16string text;
    // The prefix decides the place: 1_ sorts before A_ and A_ before B_, so an online car with
    // events comes first, then other online cars, then offline ones. An offline insert also clears
    // the car's stored events.
    if (v.state != 0) {
        text = (HasCarEvents(v.mac) ? u"1_" : u"A_") + v.name;
    } else {
        text = u"B_" + v.name;
        if (auto store = Events()) store->ClearCarEvents(fleet::MacToKey(v.mac));
    }
    int row = AddString(text.c_str());
    if (row < 0) return -1;
    // The record passes to the list once the row exists; when AddString fails, the unique pointer
    // still frees it. It must be attached before KeepSelection, which finds rows through their
    // records.
    SetItemDataPtr(row, item.release());
    KeepSelection(selKey, prevKey);
    CRect r;
    if (GetItemRect(row, &r) != LB_ERR) InvalidateRect(&r, FALSE);
    return row;
}

int CListBoxEx::UpdateRow(int row, const CarRowValues& v) {
    CarListItem* it = Item(row);
    if (!it) return -1;
    auto store = Events();
    const std::string key = fleet::MacToKey(it->Mac);
    const std::string mark = store ? store->GetRowMark(key) : std::string();
    // The row is updated in place while the car stays on the same side of online and offline and
    // no mark asks for a move. Otherwise it is deleted and inserted again, because the list box
    // sorts at insertion and not when a record changes.
    if ((it->State == 0) == (v.state == 0) && mark != "event" && mark != "remove") {
        // Only what the row shows asks for a repaint; a car that just moves
        // changes nothing on screen.
        const bool shown = it->LinkKind != v.linkKind || it->LinkState != v.linkState ||
                           (!(it->State == 2 && v.state != 0) && it->State != v.state);
        // State 2 means playing, and an online report must not end it: a row in state 2 that gets
        // state 1 keeps 2 and its play value. An offline report does overwrite both.
        if (!(it->State == 2 && v.state != 0)) {
            it->State = v.state;
            it->PlayValue = v.value;
        }
        std::memcpy(it->Ip, v.ip, 4);
        CopyName(it->Model, v.model);
        it->Channels = v.channels;
        it->Latitude = v.latitude;
        it->Longitude = v.longitude;
        it->LinkKind = v.linkKind;
        it->LinkState = v.linkState;
        CRect r;
        if (shown && GetItemRect(row, &r) != LB_ERR) InvalidateRect(&r, FALSE);
        return row;
    }
    // The mark is used up here. Left in place, it would make the next report move the row again.
    if (store) {
        if (mark == "remove") store->EraseRowMark(key);
        else if (mark == "event") store->SetRowMark(key, "first_row");
    }
    CarRowKey selKey = KeyAt(m_nCurSel), prevKey = KeyAt(m_nPrevSel);
    CarRowKey rowKey = it->Key;
    CarRowValues moved = v;
    // Name and address come from the row, not from the report, so the car keeps its identity. They
    // must be copied before the record is deleted below.
    std::memcpy(moved.mac, it->Mac, 6);
    moved.name = it->Name;
    // A playing car stays playing when it moves.
    if (it->State == 2 && v.state != 0) moved.state = 2;
    DeleteString(row);
    delete it;
    const int now = InsertRow(moved, rowKey);
    // InsertRow restored the selection from indexes that DeleteString had already shifted. The
    // keys taken before the deletion put it right, also when the moved car was the selected one.
    KeepSelection(selKey, prevKey);
    return now;
}

void CListBoxEx::DeleteCarRow(const std::string& nameUtf8, const uint8_t* mac6) {
    int row = FindCarRow(nameUtf8, mac6);
    if (row < 0) return;
    CarRowKey selKey = KeyAt(m_nCurSel), prevKey = KeyAt(m_nPrevSel);
    CarListItem* it = Item(row);
    DeleteString(row);
    delete it;
    // If the deleted car was the current or previous selection, its key is no longer found and
    // that selection becomes -1.
    KeepSelection(selKey, prevKey);
    Invalidate(FALSE);
}

void CListBoxEx::RedrawCarRow(const std::string& macKey, const std::string& nameUtf8) {
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
        CarListItem* it = Item(i);
        if (!it || ToUtf8(it->Name) != nameUtf8 || fleet::MacToKey(it->Mac) != macKey) continue;
        CRect r;
        if (GetItemRect(i, &r) != LB_ERR) InvalidateRect(&r, FALSE);
    }
}

void CListBoxEx::ResetAllRows() {
    const int n = GetCount();
    for (int i = 0; i < n; ++i) {
        if (CarListItem* it = Item(i)) {
            it->State = 0;
            it->AlarmFlag = 0;
            it->Reserved = 0;
            it->PlayValue = 0;
        }
    }
    Invalidate(FALSE);
}

// SetCurSel does not notify, so the logic is run by hand. Selecting the row that is already the
// previous selection therefore deselects it.
void CListBoxEx::SelectRow(int row) {
    if (!Item(row)) return;
    SetCurSel(row);
    m_nCurSel = row;
    RunSelectionLogic();
}

// On false, out is left untouched. The row's values are copied, so the caller holds nothing that
// belongs to the list.
bool CListBoxEx::GetRowFields(int row, CarRowFields& out) const {
    CarListItem* it = Item(row);
    if (!it || it->Name[0] == 0) return false;
    out.name = it->Name;
    std::memcpy(out.mac, it->Mac, 6);
    out.state = it->State;
    std::memcpy(out.ip, it->Ip, 4);
    out.channels = it->Channels;
    out.alarmFlag = it->AlarmFlag;
    out.reserved = it->Reserved;
    out.linkKind = it->LinkKind;
    out.playValue = it->PlayValue;
    out.linkState = it->LinkState;
    out.model = it->Model;
    out.latitude = it->Latitude.substr(0, 31);
    out.longitude = it->Longitude.substr(0, 31);
    return true;
}

void CListBoxEx::OnClose() {
    for (int i = GetCount() - 1; i >= 0; --i) {
        CarListItem* it = Item(i);
        // The row is detached before its record is freed, so a paint or an Item call in between
        // sees null and not freed memory.
        SetItemDataPtr(i, nullptr);
        delete it;
    }
    ResetContent();
    m_nCurSel = -1;
    m_nPrevSel = -1;
}

// The multiplication comes first: a base of 25 gives 100 / 3 = 33, while 4 / 3 on its own would be
// 1 in whole numbers.
void CListBoxEx::MeasureItem(MEASUREITEMSTRUCT* m) { m->itemHeight = m_nRowBase * 4 / 3; }

// Called by the sorted list box while AddString looks for a place. The first item is a stored
// record, the second the text InsertRow passed. Stored rows begin with A_ or B_, so a new text
// with 1_ goes above them all. The address at the end makes a stored key longer than a new text of
// the same name, so the new row goes before it.
int CListBoxEx::CompareItem(COMPAREITEMSTRUCT* c) {
    auto* existing = reinterpret_cast<CarListItem*>(c->itemData1);
    const auto* text = reinterpret_cast<const char16_t*>(c->itemData2);
    if (!existing || !text) return -1;
    std::u16string key = (existing->State != 0 ? u"A_" : u"B_") + std::u16string(existing->Name) + u"_" +
                         MacUpper(existing->Mac);
    int r = key.compare(text);
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

void CListBoxEx::DrawItem(DRAWITEMSTRUCT* d) {
    if (d->itemID == static_cast<UINT>(-1)) return;
    auto* it = reinterpret_cast<CarListItem*>(d->itemData);
    if (!it) return;
    // A change of the focus alone draws nothing, as the row has no focus mark.
    if (!(d->itemAction & (ODA_DRAWENTIRE | ODA_SELECT))) return;
    const bool selected = (d->itemState & ODS_SELECTED) != 0;
    CDC* dc = CDC::FromHandle(d->hDC);
    CRect rc(d->rcItem);
    const int w = rc.Width(), h = rc.Height();

    // The last row also clears the rest of the list below it.
    if (static_cast<int>(d->itemID) == GetCount() - 1) {
        CRect client;
        GetClientRect(&client);
        if (client.bottom > rc.bottom) dc->FillSolidRect(CRect(rc.left, rc.bottom, rc.right, client.bottom), 0xFFFFFF);
    }
    if (selected) {
        // White goes under the whole row first; the selection colour then stays 2 pixels short at
        // the right and 1 at the bottom, which leaves a white edge.
        dc->FillSolidRect(CRect(rc.left, rc.top, rc.right, rc.bottom), 0xFFFFFF);
        dc->FillSolidRect(CRect(rc.left, rc.top, rc.left + w - 2, rc.top + h - 1), m_crSelect);
    } else {
        dc->FillSolidRect(CRect(rc.left, rc.top, rc.right, rc.top + h - 1), 0xFFFFFF);
    }

    if (it->State != 0 && HasCarEvents(it->Mac)) {
        const QImage& img = AlarmIcon();
        if (!img.isNull()) {
            CBitmap bmp;
            CDC mem;
            if (bmp.LoadFromImage(img) && mem.CreateCompatibleDC(dc)) {
                CBitmap* old = mem.SelectObject(&bmp);
                // The drawn size is the image's size less 494: an image 512 pixels wide is drawn
                // 18 wide. Images of 494 or less would give zero or a negative size, so 1 is the
                // least. Black counts as transparent.
                int iw = std::max(1, img.width() - 494), ih = std::max(1, img.height() - 494);
                dc->TransparentBlt(rc.left + w - 40, rc.top + 7, iw, ih, &mem, 0, 0, img.width(), img.height(), 0);
                // The first bitmap goes back into the device context before bmp is destroyed,
                // since a bitmap still selected cannot be deleted properly.
                mem.SelectObject(old);
            }
        }
    }

    CFont* oldFont = dc->SelectObject(&m_font);
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(it->State != 0 ? kOnlineText : kOfflineText);
    std::string name = ToUtf8(it->Name);
    std::u16string first = std::u16string(it->Name) + u" (" + platform::Utf8ToU16(GetCarGroup(name)) + u")";
    // A name of 16 and the two characters after it leave 13 for the group and its bracket, so a
    // group longer than 12 loses its end.
    if (first.size() > 31) first.resize(31);
    CRect line1(rc.left, rc.top, rc.left + w, rc.top + 16);
    dc->DrawText(first, &line1, DT_LEFT | DT_SINGLELINE);
    CRect line2(rc.left, rc.top + 16, rc.left + w - 3, rc.top + h - 1);
    char kind[16];
    std::snprintf(kind, sizeof kind, "%1d/2", static_cast<int>(it->LinkKind));
    dc->DrawText(Ascii(kind), &line2, DT_RIGHT | DT_SINGLELINE);
    // Bit 0 of the link state decides: the text appears for an online car when the bit is clear.
    if ((it->LinkState & 1) == 0 && it->State != 0) {
        dc->SetTextColor(kPublicIpText);
        dc->DrawText(u"Public IP", &line2, DT_LEFT | DT_SINGLELINE);
    }
    dc->SelectObject(oldFont);
}

// The message is handled later, when the row may have moved or gone, so it carries the key and
// neither an index nor a pointer. Without a window to notify it is dropped.
void CListBoxEx::PostToMain(UINT msg, CarRowKey key, LPARAM l) {
    HWND h = m_hNotify.load();
    if (h) ::PostMessage(h, msg, key, l);
}

void CListBoxEx::OnSelchange() {
    int cur = GetCurSel();
    if (cur == -1) return;
    m_nCurSel = cur;
    RunSelectionLogic();
}

void CListBoxEx::RunSelectionLogic() {
    using namespace qpevents;
    const int cur = m_nCurSel, prev = m_nPrevSel;
    if (cur == -1) return;
    // Choosing the selected row a second time deselects it. The messages still need the key of
    // prev, so it is read before m_nPrevSel is cleared.
    if (cur == prev) {
        SetCurSel(-1);
        m_nCurSel = -1;
        PostToMain(kMsgGeofenceShow, KeyAt(prev), 0);
        PostToMain(kMsgRefreshMarkers, 0, 0);
        m_nPrevSel = -1;
        return;
    }
    // The car being left is posted with 0 before the new one with 1; posted messages keep their
    // order, so the main window ends with the new car.
    if (prev != -1) PostToMain(kMsgGeofenceShow, KeyAt(prev), 0);
    PostToMain(kMsgGeofenceShow, KeyAt(cur), 1);
    PostToMain(kMsgCarSelected, KeyAt(cur), 0);
    m_nPrevSel = cur;
}

int CListBoxEx::OnVKeyToItem(UINT key, CListBox*, UINT caret) {
    const int count = GetCount();
    if ((key == VK_UP && caret != 0) || (key == VK_DOWN && static_cast<int>(caret) < count)) SelectRow(static_cast<int>(caret));
    return -1;
}

void CListBoxEx::OnLButtonDblClk(UINT, CPoint p) {
    BOOL outside = TRUE;
    UINT row = ItemFromPoint(p, outside);
    if (outside || !Item(static_cast<int>(row))) return;
    // The current row is set without the selection logic, so a double click does not toggle the
    // selection once more. The store asks its questions through the callback, where OK means yes.
    m_nCurSel = static_cast<int>(row);
    CarListItem* it = Item(static_cast<int>(row));
    if (auto store = Events()) {
        store->ShowCarEvents(fleet::MacToKey(it->Mac), [](const std::string& text) {
            return AfxMessageBox(platform::Utf8ToU16(text).c_str(), MB_OKCANCEL) == IDOK;
        });
    }
}

// Greys the context menu's items for row: live play, recorded play, file
// upload and I/O control for an offline car; recorded play when the car's
// connection byte is set; delete, upload and I/O control in client mode.
void PrepareCarMenu(CMenu& popup, const CarListItem& row, int runMode) {
    static const struct { UINT id; LanguageKey key; } kTexts[] = {
        {kCmdLivePlay, LanguageKey::ID_CARMENU_PLAY_RT}, {kCmdRecordPlay, LanguageKey::ID_CARMENU_PLAY_HIS},
        {kCmdFileUpload, LanguageKey::IDC_STATIC_BINFILE}, {kCmdIoControl, LanguageKey::ID_CARMENU_DVCONTROL},
        {kCmdDeleteCar, LanguageKey::ID_CARMENU_DEL_CAR},
    };
    // The texts must be set before entries are greyed, because ModifyMenu replaces the entry's
    // state as well. The command number stays the same, so the message map still finds the
    // handlers.
    for (const auto& t : kTexts) {
        std::u16string text = LangText(t.key);
        popup.ModifyMenu(t.id, MF_BYCOMMAND | MF_STRING, t.id, text.c_str());
    }
    // The configuration editor's entry has no language text.
    popup.ModifyMenu(kCmdDvrConfig, MF_BYCOMMAND | MF_STRING, kCmdDvrConfig, u"DVR Config");
    auto grey = [&](UINT id) { popup.EnableMenuItem(id, MF_BYCOMMAND | MF_GRAYED); };
    if (row.State == 0) {
        grey(kCmdLivePlay);
        grey(kCmdRecordPlay);
        grey(kCmdFileUpload);
        grey(kCmdIoControl);
        grey(kCmdDvrConfig);
    }
    if (row.LinkKind != 0) grey(kCmdRecordPlay);
    if (runMode != 0) {
        grey(kCmdDeleteCar);
        grey(kCmdFileUpload);
        grey(kCmdIoControl);
        grey(kCmdDvrConfig);
    }
}

void CListBoxEx::OnRButtonUp(UINT, CPoint p) {
    const int n = GetCount();
    int row = -1;
    for (int i = 0; i < n; ++i) {
        CRect r;
        // Rows scrolled out above the view end at or above 0 and are passed over. The first row
        // ending below the pointer is taken, even when the pointer is beside it.
        if (GetItemRect(i, &r) != LB_ERR && r.bottom > p.y) {
            row = i;
            break;
        }
    }
    if (row < 0 || !Item(row)) return;
    // Selecting the selected row again would deselect it, hence the test. The menu's handlers
    // later find their car through m_nCurSel.
    if (row != m_nPrevSel) SelectRow(row);
    CarListItem* it = Item(row);
    if (!it) return;
    CMenu menu;
    if (!menu.LoadMenu(kCarMenuId)) return;
    CMenu* popup = menu.GetSubMenu(0);
    if (!popup) return;
    PrepareCarMenu(*popup, *it, m_nRunMode.load());
    CPoint screen = p;
    ClientToScreen(&screen);
    popup->TrackPopupMenu(TPM_RIGHTBUTTON, screen.x, screen.y, this);
}

HBRUSH CListBoxEx::CtlColor(CDC*, UINT) { return m_brWhite; }

void CListBoxEx::OnSize(UINT, int, int) { Invalidate(FALSE); }

void CListBoxEx::OnLivePlay() {
    CarListItem* it = Item(m_nCurSel);
    // The car may have gone offline while the menu was open, so its state is checked again when
    // the command arrives.
    if (it && it->State != 0) PostToMain(qpevents::kMsgNetLivePlay, it->Key, 1);
}
void CListBoxEx::OnRecordPlay() {
    CarListItem* it = Item(m_nCurSel);
    if (it && it->State != 0) PostToMain(qpevents::kMsgNetRecordPlay, it->Key, 2);
}
void CListBoxEx::OnFileUpload() {
    CarListItem* it = Item(m_nCurSel);
    if (it && it->State != 0) PostToMain(qpevents::kMsgFirmwareUpload, it->Key, 0);
}
void CListBoxEx::OnIoControl() {
    CarListItem* it = Item(m_nCurSel);
    if (it) PostToMain(qpevents::kMsgIoControl, it->Key, 0);
}
void CListBoxEx::OnDvrConfig() {
    CarListItem* it = Item(m_nCurSel);
    if (it && it->State != 0) PostToMain(qpevents::kMsgDvrConfig, it->Key, 0);
}
void CListBoxEx::OnDeleteCar() {
    const int row = m_nCurSel;
    CarListItem* it = Item(row);
    if (!it) return;
    const CarRowKey deleted = it->Key;
    const int count = GetCount();
    // The neighbour is remembered by key: with rows 0 to 2 and row 1 deleted, row 2 is chosen and
    // later found at 1. A sole row has no neighbour, so the selection becomes -1. The row itself
    // goes later, in DeleteCarRow.
    CarRowKey next = kNoCarRow;
    if (row + 1 < count) next = KeyAt(row + 1);
    else if (row > 0) next = KeyAt(row - 1);
    // The next row (or the one above) becomes both the current and the
    // previous selection; it keeps them when the deleted row goes.
    int idx = FindRowByKey(next);
    SetCurSel(idx);
    m_nCurSel = idx;
    m_nPrevSel = idx;
    PostToMain(qpevents::kMsgDeleteCar, deleted, 0);
}

// ---- CCarInfoDlg ---------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CCarInfoDlg, CDialog)
    ON_WM_SIZE()
    ON_WM_CTLCOLOR()
    ON_WM_TIMER()
    ON_MESSAGE(kMsgApplyCarListChanges, OnApplyChanges)
END_MESSAGE_MAP()

CCarInfoDlg::CCarInfoDlg() { m_brWhite.CreateSolidBrush(0xFFFFFF); }

CCarInfoDlg::~CCarInfoDlg() {
    // The feed is cut first so that no new change arrives while the panel is taken apart.
    Observe(nullptr);
    qpevents::detail::ForgetCarListPanel(this);
    bool wasLive = false;
    {
        std::lock_guard<std::mutex> g(Live().mu);
        wasLive = Live().panels.erase(this) != 0;
    }
    // Dropped outside the lock, and only by a panel that had become live; one whose creation
    // failed leaves the waiting changes alone.
    if (wasLive) qpevents::DropCarListChanges();
}

bool CarListPanelLive(const CCarInfoDlg* panel) {
    std::lock_guard<std::mutex> g(Live().mu);
    return Live().panels.count(panel) != 0;
}

BOOL CCarInfoDlg::CreatePanel(CWnd* parent, const CRect& r) {
    DWORD style = (parent ? WS_CHILD : WS_POPUP) | WS_VISIBLE | WS_CLIPCHILDREN;
    if (!CreateEx(0, nullptr, u"", style, r, parent, 2104)) return FALSE;
    // CreateEx sends no WM_INITDIALOG, so the controls are made by calling OnInitDialog directly.
    return OnInitDialog();
}

BOOL CCarInfoDlg::OnInitDialog() {
    CRect client;
    GetClientRect(&client);
    m_caption.Create(u"", WS_CHILD | WS_VISIBLE, CRect(0, 0, client.Width(), 20), this, kCarListCaptionId);
    m_caption.SetText(u"\t", 0, 0, kCaptionBack);
    // Sorted and owner-drawn without LBS_HASSTRINGS, the list box keeps item data in place of
    // texts and asks CompareItem for the order. The variable style has it ask MeasureItem for each
    // row's height.
    const DWORD listStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_BORDER | WS_TABSTOP | LBS_NOTIFY |
                            LBS_SORT | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT;
    if (!m_list.Create(listStyle, CRect(0, 21, client.Width(), std::max<int>(client.Height(), 22)), this,
                       kCarListBoxId))
        return FALSE;
    m_pScroll = CreateSkinScroll(&m_list);
    Place(client.Width(), client.Height());
    // Changes left from an earlier panel are dropped before this one becomes live. Joining the set
    // comes last, so OnList never reaches a panel whose controls are still missing.
    qpevents::DropCarListChanges();
    std::lock_guard<std::mutex> g(Live().mu);
    Live().panels.insert(this);
    return TRUE;
}

void CCarInfoDlg::ShowCaption(const std::u16string& text) {
    if (!::IsWindow(m_caption.GetSafeHwnd())) return;
    if (m_caption.GetText() == text) return;  // the same caption paints nothing
    m_caption.SetText(text, 0, 0, kCaptionBack);
    m_caption.Invalidate(FALSE);
}

LRESULT CCarInfoDlg::OnApplyChanges(WPARAM, LPARAM) {
    qpevents::OnCarListApplyDue(*this);
    return 0;
}

void CCarInfoDlg::OnTimer(UINT_PTR id) {
    if (id != kCarListApplyTimer) return;
    // The timer works once per start. It is stopped before the changes are applied, so a timer
    // started again during that work is not stopped with it.
    KillTimer(kCarListApplyTimer);
    qpevents::OnCarListApplyDue(*this);
}

void CCarInfoDlg::Place(int cx, int cy) {
    // A size message can arrive while the window is being created, before the caption exists. The
    // body starts at 21, below the caption's 20 pixels, and its height never falls below 0.
    if (!::IsWindow(m_caption.GetSafeHwnd())) return;
    m_caption.MoveWindow(0, 0, cx, 20);
    CWnd* body = m_pScroll ? static_cast<CWnd*>(m_pScroll) : static_cast<CWnd*>(&m_list);
    if (::IsWindow(body->GetSafeHwnd())) body->MoveWindow(0, 21, cx, std::max(cy - 21, 0));
}

void CCarInfoDlg::OnSize(UINT, int cx, int cy) { Place(cx, cy); }

HBRUSH CCarInfoDlg::OnCtlColor(CDC* dc, CWnd*, UINT kind) {
    if (kind == CTLCOLOR_SCROLLBAR) dc->SetBkColor(0x0000FF);
    return m_brWhite;
}

void CCarInfoDlg::Observe(fleet::FleetModel* fleet) {
    fleet::FleetModel* old = m_list.m_pFleet.exchange(fleet);
    // Observing the same fleet again must not register the feed twice. Null detaches the panel.
    if (old == fleet) return;
    // Once RemoveObserver returns, no change of the old fleet reaches the
    // panel any more.
    if (old) old->RemoveObserver(&m_feed);
    if (fleet) fleet->AddObserver(&m_feed);
}

// Each case calls a function that copies the status into a change and posts it, so no list row is
// touched here.
void CCarInfoDlg::Feed::OnCarShown(const fleet::CarStatus& status, const fleet::CarView& view) {
    switch (view.kind) {
    case fleet::CarView::Report:
        UpdateCarRow(panel_, status, view.value, view.online ? 1 : 0, view.marker);
        break;
    case fleet::CarView::FenceOnly: CheckCarFence(panel_, status); break;
    case fleet::CarView::Offline: RefreshCarRow(panel_, status, view.marker); break;
    }
}

void CCarInfoDlg::SetMacText(const uint8_t* mac6, const std::string& text) {
    if (fleet::FleetModel* fleet = Fleet()) fleet->SetMacText(mac6, text);
}

void CCarInfoDlg::EraseMacText(const uint8_t* mac6) {
    if (fleet::FleetModel* fleet = Fleet()) fleet->EraseMacText(mac6);
}

int CCarInfoDlg::MacTextCount() const {
    fleet::FleetModel* fleet = Fleet();
    return fleet ? fleet->MacTextCount() : 0;
}

// ---- operations ------------------------------------------------------------------------------

namespace {

qpevents::CarListChange RowChange(qpevents::CarListChange::Kind kind, const fleet::CarStatus& status) {
    qpevents::CarListChange c;
    c.kind = kind;
    c.values = ValuesOf(status);
    c.status = status;
    // The name, already cut to 16 units, and the address key together identify the car. AddCarRow
    // and RedrawCarRowOf build the same form.
    c.car = platform::U16ToUtf8(c.values.name) + "|" + status.MacKey();
    return c;
}

}  // namespace

void UpdateCarRow(CCarInfoDlg& panel, const fleet::CarStatus& status, int value, int online, CarMarker marker) {
    qpevents::CarListChange c = RowChange(qpevents::CarListChange::Status, status);
    // A report without a name cannot be matched to a row and is dropped.
    if (c.values.name.empty()) return;
    c.value = value;
    c.online = online;
    c.events = status.record.eventCount;
    c.marker = marker;
    qpevents::PostCarListChange(panel, std::move(c));
}

void CheckCarFence(CCarInfoDlg& panel, const fleet::CarStatus& status) {
    qpevents::CarListChange c = RowChange(qpevents::CarListChange::Fence, status);
    if (c.values.name.empty()) return;
    qpevents::PostCarListChange(panel, std::move(c));
}

void RefreshCarRow(CCarInfoDlg& panel, const fleet::CarStatus& status, CarMarker marker) {
    qpevents::CarListChange c = RowChange(qpevents::CarListChange::Offline, status);
    // Play and link values of an offline car are cleared here, whatever the status still holds;
    // address, channels and position stay as last reported.
    c.values.state = 0;
    c.values.value = 0;
    c.values.linkKind = 0;
    c.values.linkState = 0;
    c.marker = marker;
    qpevents::PostCarListChange(panel, std::move(c));
}

void AddCarRow(CCarInfoDlg* panel, const uint8_t* mac6, const std::u16string& name, const uint8_t* ip4,
               const std::u16string& latitude, const std::u16string& longitude) {
    if (!panel) return;
    qpevents::CarListChange c;
    c.kind = qpevents::CarListChange::Add;
    c.values.name = name.substr(0, 16);
    std::memcpy(c.values.mac, mac6, 6);
    std::memcpy(c.values.ip, ip4, 4);
    c.values.latitude = latitude;
    c.values.longitude = longitude;
    c.car = platform::U16ToUtf8(c.values.name) + "|" + fleet::MacToKey(mac6);
    qpevents::PostCarListChange(*panel, std::move(c));
}

void SetCarListCaption(CCarInfoDlg* panel, const std::u16string& text) {
    if (!panel) return;
    qpevents::CarListChange c;
    c.kind = qpevents::CarListChange::Caption;
    c.caption = text;
    qpevents::PostCarListChange(*panel, std::move(c));
}

void ShowOnlineCount(CCarInfoDlg* panel, const std::u16string& text, bool server) {
    if (!panel) return;
    qpevents::CarListChange c;
    c.kind = qpevents::CarListChange::OnlineCount;
    c.caption = text;
    c.server = server;
    qpevents::PostCarListChange(*panel, std::move(c));
}

void ResetCarRows(CCarInfoDlg* panel) {
    if (!panel) return;
    qpevents::CarListChange c;
    c.kind = qpevents::CarListChange::ResetRows;
    qpevents::PostCarListChange(*panel, std::move(c));
}

void RedrawCarRowOf(CCarInfoDlg* panel, const std::string& macKey, const std::string& nameUtf8) {
    if (!panel) return;
    qpevents::CarListChange c;
    c.kind = qpevents::CarListChange::Redraw;
    c.macKey = macKey;
    c.values.name = platform::Utf8ToU16(nameUtf8);
    c.car = nameUtf8 + "|" + macKey;
    qpevents::PostCarListChange(*panel, std::move(c));
}

void SetCarRowPlaying(CCarInfoDlg* panel, int value, int flag, const uint8_t* mac6, const std::string& nameUtf8) {
    MarkCarRow(panel, value, flag, mac6, nameUtf8);
    // The caller is held for half a second, even when no row was found, so a call from the
    // user-interface thread stops the window for that time.
    platform::Sleep(500);
}

void MarkCarRow(CCarInfoDlg* panel, int value, int flag, const uint8_t* mac6, const std::string& nameUtf8) {
    OnList(panel, [&](CListBoxEx& list) {
        int row = list.FindCarRow(nameUtf8, mac6);
        CarListItem* it = list.Item(row);
        if (!it) return;
        // A set flag puts an online car into state 2 and leaves an offline one alone. A cleared
        // flag acts on a playing car only: it returns to 3 when its alarm flag is set and to 1
        // otherwise.
        if (flag) {
            if (it->State != 0) {
                it->State = 2;
                it->PlayValue = value;
            }
        } else if (it->State == 2) {
            it->State = it->AlarmFlag ? 3 : 1;
        }
        CRect r;
        if (list.GetItemRect(row, &r) != LB_ERR) list.InvalidateRect(&r, FALSE);
    });
}

int GetCarRowCount(CCarInfoDlg* panel) {
    // The answer 0 stands both for an empty list and for a panel that is gone.
    int n = 0;
    OnList(panel, [&](CListBoxEx& list) { n = list.GetCount(); });
    return n;
}

int CountOnlineCars(CCarInfoDlg* panel) {
    int online = 0;
    OnList(panel, [&](CListBoxEx& list) { online = qpevents::CountOnlineRows(list); });
    return online;
}

std::u16string GetCarListCaption(CCarInfoDlg* panel) {
    std::u16string out;
    if (!panel) return out;
    // OnList is not used because the caption can be read without the list box; the live test is
    // still needed before the panel is touched.
    qpwin::RunOnUiThread([&] {
        if (CarListPanelLive(panel)) out = panel->m_caption.GetText();
    });
    return out;
}

bool GetCarRowByKey(CCarInfoDlg* panel, CarRowKey key, CarListItem& out) {
    bool found = false;
    OnList(panel, [&](CListBoxEx& list) {
        if (CarListItem* it = list.Item(list.FindRowByKey(key))) {
            // The record is copied on the user-interface thread, because the row may be deleted as
            // soon as this call returns. When the key is not found, out stays unchanged.
            out = *it;
            found = true;
        }
    });
    return found;
}

std::vector<CarListItem> CopyCarRows(CCarInfoDlg* panel) {
    // The copies follow the list's order, but rows without a record are left out, so a position
    // here need not equal the row's index.
    std::vector<CarListItem> rows;
    OnList(panel, [&](CListBoxEx& list) {
        const int n = list.GetCount();
        for (int i = 0; i < n; ++i)
            if (CarListItem* it = list.Item(i)) rows.push_back(*it);
    });
    return rows;
}

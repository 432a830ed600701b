// The car list: the panel CCarInfoDlg with its caption and the owner-drawn,
// sorted list box CListBoxEx, one row per known car, and the operations the
// network handlers, the watchdog, the loaders and the play logic use on it.
// The panel shows the program's fleet (fleet::FleetModel), which it
// observes: each car status the handlers show reaches the panel as one
// typed fleet::CarStatus, which sets the row, the map marker and the
// geofence check. The group map, the login map and the event store are the
// fleet's; the panel's and the list box's operations on them read it.
//
// Threads: rows and their records are read and changed only on the
// user-interface thread. The changing operations below may be called from
// any thread and never wait for the user-interface thread: off it they are
// posted (car_list_changes.h) and applied there in order, a few batches a
// second at most. The reading operations run on the user-interface thread
// and wait for it; network threads do not call them. The fleet's maps have
// locks of their own and are never held while a window call is made.
#pragma once

#include "app/events/event_messages.h"
#include "fleet/car_registry.h"
#include "fleet/fleet_model.h"
#include "linkproto/net_play_param.h"
#include "ui/skin_controls.h"
#include "ui/skin_scroll.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The record behind one row.
struct CarListItem {
    char16_t Name[17] = {};  // the car id
    uint8_t Mac[6] = {};
    uint8_t Ip[4] = {};
    int32_t State = 0;  // 0 offline, 1 online, 2 connected (playing), 3 warning
    int32_t AlarmFlag = 0;
    int32_t Reserved = 0;
    int32_t PlayValue = 0;
    int32_t Channels = 0;
    int32_t LinkKind = 0;
    std::u16string Latitude;
    std::u16string Longitude;
    uint8_t LinkState = 0;
    NetPlayParam NetPlay{};
    char16_t Model[17] = {};
    // Names the row in posted messages; kept when the row is re-inserted.
    qpevents::CarRowKey Key = qpevents::kNoCarRow;
};

// Values of a row update or insert.
struct CarRowValues {
    std::u16string name;
    uint8_t mac[6] = {};
    int state = 0;
    uint8_t ip[4] = {};
    int channels = 0;
    int value = 0;
    int linkKind = 0;
    uint8_t linkState = 0;
    std::u16string latitude, longitude, model;
};

// Fields copied out of a row (GetRowFields).
struct CarRowFields {
    std::u16string name;
    uint8_t mac[6] = {};
    int state = 0;
    uint8_t ip[4] = {};
    int channels = 0, alarmFlag = 0, reserved = 0, linkKind = 0, playValue = 0;
    uint8_t linkState = 0;
    std::u16string model, latitude, longitude;
};

// Which map marker a change of a car's row sends to the main window once
// the row is set (ordered: a change that replaces another keeps the larger).
using fleet::CarMarker;

// The panel's own message and timer that apply the posted changes.
constexpr UINT kMsgApplyCarListChanges = WM_APP + 0x120;
constexpr UINT_PTR kCarListApplyTimer = 1;

constexpr UINT kCarListBoxId = 13000;
constexpr UINT kCarListCaptionId = 13001;
constexpr UINT kCarMenuId = 2001;
constexpr UINT kCmdLivePlay = 32839, kCmdRecordPlay = 32840, kCmdDeleteCar = 32842,
               kCmdFileUpload = 32852, kCmdIoControl = 32864, kCmdDvrConfig = 32880;

class CListBoxEx : public CListBox {
public:
    CListBoxEx();
    ~CListBoxEx() override;

    // Selection as the handlers read it (any thread).
    int CurrentSelection() const { return m_nCurSel.load(); }
    int PreviousSelection() const { return m_nPrevSel.load(); }

    // --- any thread -------------------------------------------------------
    // The group map and the event store are the fleet's (FleetModel), which
    // the panel observes; without a fleet they hold nothing.
    void SetCarGroup(const std::string& name, const std::string& group);
    // At most 63 bytes of the group; empty when the name has none.
    std::string GetCarGroup(const std::string& name) const;
    std::shared_ptr<fleet::EventStore> Events() const;
    bool HasCarEvents(const uint8_t* mac6) const;

    // --- user-interface thread only ------------------------------------------
    int FindCarRow(const std::string& nameUtf8, const uint8_t* mac6) const;
    CarListItem* Item(int row) const;
    int FindRowByKey(qpevents::CarRowKey key) const;
    // The row's index afterwards; -1 when the car has a row already (add)
    // or there is no such row (update). A row is sorted again (moved) when
    // its car goes on or offline or has new events.
    int AddRow(const CarRowValues& v, qpevents::CarRowKey keepKey = qpevents::kNoCarRow);
    int UpdateRow(int row, const CarRowValues& v);
    void DeleteCarRow(const std::string& nameUtf8, const uint8_t* mac6);
    void RedrawCarRow(const std::string& macKey, const std::string& nameUtf8);
    void ResetAllRows();
    void SelectRow(int row);
    bool GetRowFields(int row, CarRowFields& out) const;
    void OnClose();

    // Window side.
    void MeasureItem(MEASUREITEMSTRUCT* m) override;
    void DrawItem(DRAWITEMSTRUCT* d) override;
    int CompareItem(COMPAREITEMSTRUCT* c) override;
    void OnSelchange();
    int OnVKeyToItem(UINT key, CListBox* list, UINT caret);
    void OnLButtonDblClk(UINT flags, CPoint p);
    void OnRButtonUp(UINT flags, CPoint p);
    HBRUSH CtlColor(CDC* dc, UINT kind);
    void OnSize(UINT type, int cx, int cy);
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnLivePlay();
    void OnRecordPlay();
    void OnFileUpload();
    void OnIoControl();
    void OnDvrConfig();
    void OnDeleteCar();

    // Where the posted messages go (the main window).
    std::atomic<HWND> m_hNotify{nullptr};
    // Run mode shown by the menu's greying (0 server).
    std::atomic<int> m_nRunMode{0};

protected:
    DECLARE_MESSAGE_MAP()

private:
    int InsertRow(const CarRowValues& v, qpevents::CarRowKey keepKey);
    void RunSelectionLogic();
    void PostToMain(UINT msg, qpevents::CarRowKey key, LPARAM l);
    void KeepSelection(qpevents::CarRowKey selectedKey, qpevents::CarRowKey previousKey);
    qpevents::CarRowKey KeyAt(int row) const;

    std::atomic<int> m_nCurSel{-1};
    std::atomic<int> m_nPrevSel{-1};
    COLORREF m_crSelect = 0xFFC8C8;
    CBrush m_brWhite;
    int m_nRowBase = 26;
    friend class CCarInfoDlg;
    std::atomic<fleet::FleetModel*> m_pFleet{nullptr};
    qpevents::CarRowKey m_nextKey = 1;
    CFont m_font;
};

class CCarInfoDlg : public CDialog {
public:
    CCarInfoDlg();
    ~CCarInfoDlg() override;

    // Creates the panel as a child of parent at r (user-interface thread).
    BOOL CreatePanel(CWnd* parent, const CRect& r);
    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy);
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);

    // The caption's text (user-interface thread).
    void ShowCaption(const std::u16string& text);
    LRESULT OnApplyChanges(WPARAM, LPARAM);
    void OnTimer(UINT_PTR id);

    // Shows the fleet's cars: the panel becomes an observer of the fleet
    // (its status changes reach the rows, the map markers and the geofence
    // check through the panel's queue), and the list's group map and event
    // store are the fleet's. Null stops observing. User-interface thread.
    void Observe(fleet::FleetModel* fleet);
    fleet::FleetModel* Fleet() const { return m_list.m_pFleet.load(); }

    // Login map (any thread): the fleet's.
    void SetMacText(const uint8_t* mac6, const std::string& text);
    void EraseMacText(const uint8_t* mac6);
    int MacTextCount() const;

    CListBoxEx m_list;
    CSkinStatic m_caption;
    CScrollParent* m_pScroll = nullptr;

protected:
    DECLARE_MESSAGE_MAP()
    // The panel is a child of the main window: Enter or Escape in its list
    // ends nothing (ending it would hide the car list for good).
    void OnOK() override {}
    void OnCancel() override {}

private:
    void Place(int cx, int cy);
    CBrush m_brWhite;
    // The panel's observer of the fleet: posts each change to the panel.
    class Feed : public fleet::FleetObserver {
    public:
        explicit Feed(CCarInfoDlg& panel) : panel_(panel) {}
        void OnCarShown(const fleet::CarStatus& status, const fleet::CarView& view) override;
    private:
        CCarInfoDlg& panel_;
    };
    Feed m_feed{*this};
};

// True from the panel's creation until its destruction (any thread).
bool CarListPanelLive(const CCarInfoDlg* panel);

// The operations below reach the panel they are given: the fleet's observer
// gives its own, the start-up, the controllers and the event handlers the
// one they were handed. A null panel (none made yet, or closed) does nothing
// and reads nothing.

// --- changes of the car list (any thread, posted off the user-interface thread) ---
// The car's row is updated from the status (state 3 with events, else 1
// online, 0 offline), or added with state `value` when the car has none;
// then the online marker as `marker` says (IfSelected: when no row or the
// car's row is selected), and an online car's status goes to the geofence
// check.
void UpdateCarRow(CCarInfoDlg& panel, const fleet::CarStatus& status, int value, int online,
                  CarMarker marker = CarMarker::None);
// An online car's report that changes nothing on the list still goes to
// the geofence check (online reports that change the row go there with
// UpdateCarRow).
void CheckCarFence(CCarInfoDlg& panel, const fleet::CarStatus& status);
// The car's row shown offline; with marker Always the main window then
// gets the offline marker (a heap copy it frees).
void RefreshCarRow(CCarInfoDlg& panel, const fleet::CarStatus& status, CarMarker marker = CarMarker::None);
void AddCarRow(CCarInfoDlg* panel, const uint8_t* mac6, const std::u16string& name, const uint8_t* ip4,
               const std::u16string& latitude, const std::u16string& longitude);
void SetCarListCaption(CCarInfoDlg* panel, const std::u16string& text);
// The caption "<text>:<online>/<rows>", counted when it is applied: online
// is the number of logged-in cars (server) or of online rows (client).
void ShowOnlineCount(CCarInfoDlg* panel, const std::u16string& text, bool server);
// Every row shown offline (the client's link to the server is lost).
void ResetCarRows(CCarInfoDlg* panel);
// Repaints the row of the car (MAC key and name).
void RedrawCarRowOf(CCarInfoDlg* panel, const std::string& macKey, const std::string& nameUtf8);

// --- the rest (wait for the user-interface thread off it) ------------------------------
void SetCarRowPlaying(CCarInfoDlg* panel, int value, int flag, const uint8_t* mac6, const std::string& nameUtf8);
// The same without the pause after it (user-interface thread, or any).
void MarkCarRow(CCarInfoDlg* panel, int value, int flag, const uint8_t* mac6, const std::string& nameUtf8);
int GetCarRowCount(CCarInfoDlg* panel);
int CountOnlineCars(CCarInfoDlg* panel);
std::u16string GetCarListCaption(CCarInfoDlg* panel);
// Copies a row by its key; false when no such row exists now.
bool GetCarRowByKey(CCarInfoDlg* panel, qpevents::CarRowKey key, CarListItem& out);
// Copies every row in display order.
std::vector<CarListItem> CopyCarRows(CCarInfoDlg* panel);

// Texts and greying of the context menu (popup of menu 2001) for a row.
void PrepareCarMenu(CMenu& popup, const CarListItem& row, int runMode);

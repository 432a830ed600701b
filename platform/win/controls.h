// Standard controls by window class, each a window with a control id.
#pragma once

#include <functional>
#include <string>

#include "platform/win/wnd.h"

// Class names.
#define WC_BUTTON u"Button"
// The names are UTF-16 literals. The button code recognises its siblings by comparing the stored
// class name with the same text, so a changed spelling here has to be matched there.
#define WC_STATIC u"Static"
#define WC_EDIT u"Edit"
#define WC_LISTBOX u"ListBox"
#define WC_COMBOBOX u"ComboBox"
#define WC_SCROLLBAR u"ScrollBar"
#define PROGRESS_CLASS u"msctls_progress32"
#define TRACKBAR_CLASS u"msctls_trackbar32"
#define WC_TABCONTROL u"SysTabControl32"
#define DATETIMEPICK_CLASS u"SysDateTimePick32"
#define WC_LISTVIEW u"SysListView32"
#define WC_IPADDRESS u"SysIPAddress32"
#define UPDOWN_CLASS u"msctls_updown32"

// Styles.
constexpr DWORD BS_PUSHBUTTON = 0x0, BS_DEFPUSHBUTTON = 0x1, BS_CHECKBOX = 0x2,
    BS_AUTOCHECKBOX = 0x3, BS_RADIOBUTTON = 0x4, BS_3STATE = 0x5, BS_AUTO3STATE = 0x6,
    BS_GROUPBOX = 0x7, BS_AUTORADIOBUTTON = 0x9, BS_OWNERDRAW = 0xB, BS_TYPEMASK = 0xF,
    BS_BITMAP = 0x80, BS_PUSHLIKE = 0x1000, BS_NOTIFY = 0x4000;
// The low five bits hold one value, not a set of flags: SS_BITMAP (0xE) contains the bit of
// SS_RIGHT (0x2). Mask with SS_TYPEMASK and compare for equality; SS_NOTIFY and the values above
// it are true flags.
constexpr DWORD SS_LEFT = 0x0, SS_CENTER = 0x1, SS_RIGHT = 0x2, SS_ICON = 0x3,
    SS_BLACKRECT = 0x4, SS_OWNERDRAW = 0xD, SS_BITMAP = 0xE, SS_TYPEMASK = 0x1F,
    SS_NOTIFY = 0x100, SS_CENTERIMAGE = 0x200, SS_SUNKEN = 0x1000;
// ES_LEFT is zero, so it cannot be tested with &. Left alignment is the absence of both ES_CENTER
// and ES_RIGHT.
constexpr DWORD ES_LEFT = 0x0, ES_CENTER = 0x1, ES_RIGHT = 0x2, ES_MULTILINE = 0x4,
    ES_PASSWORD = 0x20, ES_AUTOVSCROLL = 0x40, ES_AUTOHSCROLL = 0x80, ES_READONLY = 0x800,
    ES_WANTRETURN = 0x1000, ES_NUMBER = 0x2000;
// LBS_STANDARD is a combination: 0x3 is LBS_NOTIFY with LBS_SORT, and 0xA00000 is the general
// window styles for a vertical scroll bar and a border. A list created with it is therefore
// sorted.
constexpr DWORD LBS_NOTIFY = 0x1, LBS_SORT = 0x2, LBS_OWNERDRAWFIXED = 0x10,
    LBS_OWNERDRAWVARIABLE = 0x20, LBS_HASSTRINGS = 0x40, LBS_NOINTEGRALHEIGHT = 0x100,
    LBS_EXTENDEDSEL = 0x800, LBS_WANTKEYBOARDINPUT = 0x400, LBS_DISABLENOSCROLL = 0x1000,
    LBS_STANDARD = 0xA00003;
// The first three are values of a two-bit field. CBS_DROPDOWNLIST (3) has the bits of both
// CBS_SIMPLE and CBS_DROPDOWN, so the type must be masked with 0x3 and compared, as MakeCombo
// does.
constexpr DWORD CBS_SIMPLE = 0x1, CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3,
    CBS_AUTOHSCROLL = 0x40, CBS_SORT = 0x100, CBS_HASSTRINGS = 0x200;
constexpr DWORD SBS_HORZ = 0x0, SBS_VERT = 0x1;
constexpr DWORD PBS_SMOOTH = 0x1, PBS_VERTICAL = 0x4;
constexpr DWORD TBS_HORZ = 0x0, TBS_VERT = 0x2, TBS_NOTICKS = 0x10, TBS_BOTH = 0x8;
constexpr DWORD TCS_BOTTOM = 0x2, TCS_BUTTONS = 0x100, TCS_VERTICAL = 0x80,
    TCS_OWNERDRAWFIXED = 0x2000, TCS_FIXEDWIDTH = 0x400;
// DTS_TIMEFORMAT (0x9) includes the DTS_UPDOWN bit, so a time picker also gets the up-down arrows
// instead of a calendar. Testing for it needs (style & 0x9) == 0x9; a plain & would also match a
// date picker with DTS_UPDOWN.
constexpr DWORD DTS_SHORTDATEFORMAT = 0x0, DTS_UPDOWN = 0x1, DTS_TIMEFORMAT = 0x9,
    DTS_LONGDATEFORMAT = 0x4;
constexpr DWORD LVS_ICON = 0x0, LVS_REPORT = 0x1, LVS_SINGLESEL = 0x4, LVS_SHOWSELALWAYS = 0x8,
    LVS_NOSORTHEADER = 0x8000;
constexpr DWORD UDS_WRAP = 0x1, UDS_SETBUDDYINT = 0x2, UDS_ALIGNRIGHT = 0x4,
    UDS_AUTOBUDDY = 0x10, UDS_ARROWKEYS = 0x20;

// Check states.
constexpr int BST_UNCHECKED = 0, BST_CHECKED = 1, BST_INDETERMINATE = 2;

// Control messages the controls answer (cross-thread safe: they are sent).
constexpr UINT BM_GETCHECK = 0x00F0, BM_SETCHECK = 0x00F1, BM_CLICK = 0x00F5;
constexpr UINT LB_ADDSTRING = 0x0180, LB_INSERTSTRING = 0x0181, LB_DELETESTRING = 0x0182,
    LB_RESETCONTENT = 0x0184, LB_SETCURSEL = 0x0186, LB_GETSEL = 0x0187, LB_GETCURSEL = 0x0188,
    LB_GETTEXT = 0x0189, LB_GETTEXTLEN = 0x018A, LB_GETCOUNT = 0x018B, LB_GETTOPINDEX = 0x018E,
    LB_FINDSTRINGEXACT = 0x01A2, LB_SETTOPINDEX = 0x0197, LB_GETITEMRECT = 0x0198,
    LB_GETITEMDATA = 0x0199, LB_SETITEMDATA = 0x019A, LB_SETCARETINDEX = 0x019E,
    LB_GETCARETINDEX = 0x019F, LB_SETITEMHEIGHT = 0x01A0, LB_GETITEMHEIGHT = 0x01A1,
    LB_ITEMFROMPOINT = 0x01A9;
// Failure answer of the list box messages. It equals the index that means no selection, so check
// for it before using a result as a row.
constexpr int LB_ERR = -1;
// PBM_SETRANGE carries both limits in one LPARAM as 16-bit halves; PBM_SETRANGE32 gives each limit
// a parameter of its own.
constexpr UINT PBM_SETRANGE = 0x0401, PBM_SETPOS = 0x0402, PBM_GETPOS = 0x0408,
    PBM_SETRANGE32 = 0x0406;

// Notifications through WM_NOTIFY.
constexpr UINT NM_CLICK = static_cast<UINT>(-2), NM_DBLCLK = static_cast<UINT>(-3),
    NM_RCLICK = static_cast<UINT>(-5), NM_RELEASEDCAPTURE = static_cast<UINT>(-16), TCN_SELCHANGE = static_cast<UINT>(-551),
    DTN_DATETIMECHANGE = static_cast<UINT>(-759), LVN_ITEMCHANGED = static_cast<UINT>(-101),
    UDN_DELTAPOS = static_cast<UINT>(-722), IPN_FIELDCHANGED = static_cast<UINT>(-860);

// The defaults form one consistent date: 1 January 1970 was a Thursday, which is 4 when Sunday
// counts as 0. Months and days count from 1, so a value with either set to zero is no valid date
// for SetTime.
struct SYSTEMTIME {
    WORD wYear = 1970, wMonth = 1, wDayOfWeek = 4, wDay = 1, wHour = 0, wMinute = 0,
         wSecond = 0, wMilliseconds = 0;
};
// Payload of DTN_DATETIMECHANGE, passed by address in LPARAM. The picker builds it on its stack
// for the length of the dispatch, so a handler that needs the value later must copy st. A dwFlags
// of 0 marks st as valid.
struct NMDATETIMECHANGE {
    NMHDR nmhdr;
    DWORD dwFlags = 0;
    SYSTEMTIME st;
};
// Payload of UDN_DELTAPOS. In the Win32 convention iPos is the position before the step and iDelta
// the proposed change, so 7 and -1 ask for a move to 6.
struct NMUPDOWN {
    NMHDR hdr;
    int iPos = 0;
    int iDelta = 0;
};

// Wraps a button of whichever kind the type bits of its style select. The check state is kept by
// the window behind the handle, so this object holds no copy that could go stale.
class CButton : public CWnd {
public:
    // The button kind goes in the low four bits of style. MakeButton picks the widget from them
    // while the window is created, so the type has to be right at this call.
    BOOL Create(LPCTSTR text, DWORD style, const RECT& r, CWnd* parent, UINT id) {
        return CWnd::Create(WC_BUTTON, text, style, r, parent, id);
    }
    // Answers one of the BST_ values, so a three-state box can give 2. Compare with BST_CHECKED
    // instead of testing for non-zero when the middle state matters.
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    // Setting the state by program raises no BN_CLICKED; the parent hears of user clicks and of
    // BM_CLICK.
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
    // Keeps the low 16 bits, where the button styles live, and drops the general window styles
    // above them. The result still has flags in it: 0x50001003 gives 0x1003, and a further &
    // BS_TYPEMASK gives 3, BS_AUTOCHECKBOX.
    UINT GetButtonStyle() const { return GetStyle() & 0xFFFF; }
    void SetButtonStyle(UINT style, BOOL redraw = TRUE);
    // Owner-drawn buttons: reflected WM_DRAWITEM.
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    BOOL OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) override;
protected:
    LPCTSTR DefaultClassName() const override { return WC_BUTTON; }
};

class CStatic : public CWnd {
public:
    // The default id serves labels that are not looked up or told apart by id. Give a real id to a
    // static control whose notifications or lookup matter.
    BOOL Create(LPCTSTR text, DWORD style, const RECT& r, CWnd* parent, UINT id = 0xFFFF) {
        return CWnd::Create(WC_STATIC, text, style, r, parent, id);
    }
    HBITMAP SetBitmap(HBITMAP bmp);
protected:
    LPCTSTR DefaultClassName() const override { return WC_STATIC; }
};

class CEdit : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
        return CWnd::Create(WC_EDIT, u"", style, r, parent, id);
    }
    void SetReadOnly(BOOL on = TRUE);
    void LimitText(int chars);
    void SetSel(int start, int end);
    void ReplaceSel(LPCTSTR text);
protected:
    LPCTSTR DefaultClassName() const override { return WC_EDIT; }
};

// A list box. Owner-drawn list boxes (LBS_OWNERDRAW*) paint their rows
// through DrawItem (reflected from the parent's WM_DRAWITEM), measure them
// through MeasureItem and, when sorted without strings, order them by
// CompareItem. Every operation is a sent message, so other threads may use
// them.
class CListBox : public CWnd {
public:
    // For rows painted by DrawItem, style needs one of the LBS_OWNERDRAW bits. Without
    // LBS_HASSTRINGS such a list is meant to hold item values instead of texts, which is when
    // CompareItem matters for sorting.
    BOOL Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
        return CWnd::Create(WC_LISTBOX, u"", style, r, parent, id);
    }
    // The text travels as a bare pointer in LPARAM. As the message is sent and not posted, the
    // buffer needs to stay valid until this call returns. In a sorted list use the returned index,
    // since the row may not be the last.
    int AddString(LPCTSTR text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int InsertString(int index, LPCTSTR text) { return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text))); }
    int DeleteString(UINT index) { return static_cast<int>(SendMessage(LB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    // A negative index survives the cast: -1 becomes a WPARAM of all ones and turns back into -1
    // when the receiver narrows it to int. By Win32 convention that clears the selection.
    int SetCurSel(int index) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index))); }
    int GetSel(int index) const { return static_cast<int>(SendMessage(LB_GETSEL, static_cast<WPARAM>(index))); }
    // An answer of LB_ERR comes out here as all bits set, which looks the same as stored data of
    // that value. Check the index against GetCount first if such data is possible.
    DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(index))); }
    int SetItemData(int index, DWORD_PTR data) { return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data))); }
    void* GetItemDataPtr(int index) const { return reinterpret_cast<void*>(GetItemData(index)); }
    // Stores the address as an integer, so this call passes no ownership. The object must outlive
    // the row or be released by the program, for example in DeleteItem.
    int SetItemDataPtr(int index, void* p) { return SetItemData(index, reinterpret_cast<DWORD_PTR>(p)); }
    // LPARAM is the address of a std::u16string, not of a character buffer as in Win32. Code that
    // sends LB_GETTEXT itself to this list must pass the same type, or the receiver would write
    // through a wrong pointer.
    int GetText(int index, std::u16string& text) const { return static_cast<int>(SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text))); }
    int GetTopIndex() const { return static_cast<int>(SendMessage(LB_GETTOPINDEX)); }
    int SetTopIndex(int index) { return static_cast<int>(SendMessage(LB_SETTOPINDEX, static_cast<WPARAM>(index))); }
    int GetItemRect(int index, LPRECT r) const { return static_cast<int>(SendMessage(LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(r))); }
    int GetCaretIndex() const { return static_cast<int>(SendMessage(LB_GETCARETINDEX)); }
    int SetCaretIndex(int index) { return static_cast<int>(SendMessage(LB_SETCARETINDEX, static_cast<WPARAM>(index))); }
    int GetItemHeight(int index) const { return static_cast<int>(SendMessage(LB_GETITEMHEIGHT, static_cast<WPARAM>(index))); }
    // The row is the WPARAM and the height the LPARAM. With LBS_OWNERDRAWFIXED all rows share one
    // height, so by Win32 convention the index is then 0.
    int SetItemHeight(int index, UINT h) { return static_cast<int>(SendMessage(LB_SETITEMHEIGHT, static_cast<WPARAM>(index), static_cast<LPARAM>(h))); }
    int FindStringExact(int start, LPCTSTR text) const { return static_cast<int>(SendMessage(LB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text))); }
    UINT ItemFromPoint(CPoint pt, BOOL& outside) const;

    // The empty default draws nothing, so an owner-drawn list needs an override to show its rows.
    // The structure and its device context belong to the caller and must not be kept after the
    // return.
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    virtual void MeasureItem(MEASUREITEMSTRUCT*) {}
    // Negative, zero or positive for the first item before, equal to or after the second. The
    // default calls all items equal, so sorting without strings gives no useful order until this
    // is overridden.
    virtual int CompareItem(COMPAREITEMSTRUCT*) { return 0; }
    virtual void DeleteItem(DELETEITEMSTRUCT*) {}
    BOOL OnChildNotify(UINT msg, WPARAM w, LPARAM l, LRESULT* result) override;
protected:
    LPCTSTR DefaultClassName() const override { return WC_LISTBOX; }
};

// Unlike CListBox, these methods send no messages: they run on the UI thread and work directly on
// the combo widget. When the window is gone or an index is out of range they return a fallback, -1
// for most of them and 0 for GetCount and GetItemData.
class CComboBox : public CWnd {
public:
    int AddString(LPCTSTR text);
    int InsertString(int index, LPCTSTR text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    int GetLBText(int index, std::u16string& text) const;
    DWORD_PTR GetItemData(int index) const;
    int SetItemData(int index, DWORD_PTR data);
protected:
    LPCTSTR DefaultClassName() const override { return WC_COMBOBOX; }
};

class CProgressCtrl : public CWnd {
public:
    // Packs the limits into 16-bit halves: 0 and 100 become 0x00640000. Limits beyond 32767 do not
    // fit a short and need SetRange32.
    void SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(lower, upper)); }
    // The limits travel separately, so the full int range is kept. A negative lower limit is
    // sign-extended into WPARAM and must be read back as int.
    void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
    int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos))); }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
protected:
    LPCTSTR DefaultClassName() const override { return PROGRESS_CLASS; }
};

// Trackbar: WM_HSCROLL / WM_VSCROLL to the parent as it moves.
class CSliderCtrl : public CWnd {
public:
    void SetRange(int minPos, int maxPos, BOOL redraw = FALSE);
    void GetRange(int& minPos, int& maxPos) const;
    int GetPos() const;
    void SetPos(int pos);
    void SetPageSize(int size);
protected:
    LPCTSTR DefaultClassName() const override { return TRACKBAR_CLASS; }
};

// The text is an owned string, so there is no buffer or length for the caller to supply as in
// Win32. An iImage of -1 stands for no image.
struct TCITEM {
    UINT mask = 0;
    std::u16string text;
    int iImage = -1;
    LPARAM lParam = 0;
};
constexpr UINT TCIF_TEXT = 0x1, TCIF_IMAGE = 0x2, TCIF_PARAM = 0x8;

// Tab control painted by the layer (or by the program when it handles
// WM_PAINT): tabs along the top, selection by click, TCN_SELCHANGE.
class CTabCtrl : public CWnd {
public:
    LONG InsertItem(int index, LPCTSTR text);
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    BOOL GetItem(int index, TCITEM* item) const;
    BOOL GetItemRect(int index, LPRECT r) const;
    int GetCurSel() const;
    int SetCurSel(int index);
    void AdjustRect(BOOL larger, LPRECT r) const;
protected:
    LPCTSTR DefaultClassName() const override { return WC_TABCONTROL; }
};

// Date and time picker. Values are the fields shown (no time zone work).
class CDateTimeCtrl : public CWnd {
public:
    BOOL SetFormat(LPCTSTR format);   // "yyyy-MM-dd HH:mm"
    // Returns FALSE and leaves the shown value alone for a null pointer or an impossible date such
    // as 30 February. The change raises no DTN_DATETIMECHANGE, so a handler may call this without
    // starting a loop.
    BOOL SetTime(const SYSTEMTIME* t);
    DWORD GetTime(SYSTEMTIME* t) const;   // 0 (GDT_VALID)
    // A null limit leaves that side as it was; it does not remove an earlier limit.
    BOOL SetRange(const SYSTEMTIME* minTime, const SYSTEMTIME* maxTime);
protected:
    LPCTSTR DefaultClassName() const override { return DATETIMEPICK_CLASS; }
};

constexpr int LVCFMT_LEFT = 0, LVCFMT_RIGHT = 1, LVCFMT_CENTER = 2;
// The two share a value but serve different calls: LVNI_SELECTED filters the search in
// GetNextItem, LVIS_SELECTED names the state bit in SetItemState.
constexpr UINT LVNI_SELECTED = 0x2, LVIS_SELECTED = 0x2;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x20, LVS_EX_GRIDLINES = 0x1;

// List view in report mode.
class CListCtrl : public CWnd {
public:
    int InsertColumn(int col, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1);
    BOOL DeleteColumn(int col);
    // Removes every column (the rows stay, without texts to show).
    BOOL DeleteAllColumns();
    int GetColumnCount() const;
    int GetColumnWidth(int col) const;
    std::u16string GetColumnText(int col) const;
    int InsertItem(int index, LPCTSTR text);
    BOOL SetItemText(int index, int sub, LPCTSTR text);
    std::u16string GetItemText(int index, int sub) const;
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    BOOL SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    int GetNextItem(int start, UINT flags) const;
    BOOL SetItemState(int index, UINT state, UINT mask);
    DWORD SetExtendedStyle(DWORD style);
    // While locked the list does not repaint; unlocking repaints it once.
    void LockWindowUpdate();
    // Pair each LockWindowUpdate with this call on all paths, early returns included, or the list
    // stays unpainted.
    void UnlockWindowUpdate();
protected:
    LPCTSTR DefaultClassName() const override { return WC_LISTVIEW; }
};

class CIPAddressCtrl : public CWnd {
public:
    void SetAddress(BYTE a, BYTE b, BYTE c, BYTE d);
    void SetAddress(DWORD hostOrder);
    int GetAddress(BYTE& a, BYTE& b, BYTE& c, BYTE& d) const;  // number of filled fields
    void ClearAddress();
protected:
    LPCTSTR DefaultClassName() const override { return WC_IPADDRESS; }
};

class CSpinButtonCtrl : public CWnd {
public:
    void SetRange32(int lower, int upper);
    int SetPos32(int pos);
    int GetPos32(BOOL* error = nullptr) const;
    CWnd* SetBuddy(CWnd* buddy);
protected:
    LPCTSTR DefaultClassName() const override { return UPDOWN_CLASS; }
};

// A scroll bar control; the layer paints a plain one unless the program
// paints it.
class CScrollBar : public CWnd {
protected:
    LPCTSTR DefaultClassName() const override { return WC_SCROLLBAR; }
};

// Standard tooltip with callback text: the owner window gets a WM_NOTIFY
// TTN_NEEDTEXT whose handler fills the text just before the tip shows.
constexpr UINT TTN_NEEDTEXT = static_cast<UINT>(-520);
// A marker, not text: the address is -1 and reading through it would crash. Compare the pointer
// with it before treating an argument as a string.
#define LPSTR_TEXTCALLBACK (reinterpret_cast<LPCTSTR>(static_cast<intptr_t>(-1)))
// The handler assigns text directly. The string is owned by the structure, so the handler's own
// buffer need not outlive the call.
struct NMTTDISPINFO {
    NMHDR hdr;
    std::u16string text;
};
// The tip shows after the pointer rests on a tool for the delay and hides
// by itself after the auto-pop time, at once on a button, key or wheel.
class CToolTipCtrl : public CWnd {
public:
    CToolTipCtrl();
    // Declared here and defined where Timers is complete, because destroying a unique_ptr needs
    // the full type. Defaulting it in this header would not compile.
    ~CToolTipCtrl() override;
    BOOL Create(CWnd* owner, DWORD style = 0);
    // Leaving text at its default makes the tip ask the owner through TTN_NEEDTEXT each time it
    // needs the text; passing a string fixes the text at this call.
    BOOL AddTool(CWnd* tool, LPCTSTR text = LPSTR_TEXTCALLBACK, LPCRECT r = nullptr, UINT_PTR id = 0);
    void Activate(BOOL on);
    void RelayEvent(MSG* msg);
    void SetDelayTime(UINT ms);          // initial delay
    void SetAutoPopTime(UINT ms);
    void SetMaxTipWidth(int w);
    // The text the tip would show now for a tool window (asks the owner
    // for callback texts).
    std::u16string TextFor(CWnd* tool);
    // The text shown now; empty when no tip is up.
    std::u16string ShownText() const { return shown_; }
private:
    void Show();
    void Hide();
    // Refers to its window by handle, so the entry does not depend on the life of a CWnd object.
    // The callback flag is needed because the LPSTR_TEXTCALLBACK marker cannot be stored in a
    // string.
    struct Tool { HWND wnd; std::u16string text; bool callback; UINT_PTR id; };
    std::vector<Tool> tools_;
    HWND owner_ = nullptr;
    bool active_ = true;
    // Milliseconds, like autoPop_: by default half a second of rest before the tip and five
    // seconds until it hides.
    UINT delay_ = 500;
    UINT autoPop_ = 5000;
    int maxWidth_ = -1;
    HWND pending_ = nullptr;
    POINT pendingPt_{};
    std::u16string shown_;
    struct Timers;
    std::unique_ptr<Timers> timers_;
};

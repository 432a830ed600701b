// The pop-out window of the two-screen layout: the car list panel borrowed
// from the main window on the left, a map pane of its own on the right, an
// information strip above the map and a thin bar that hides or shows the
// list. The window paints its own title bar and border.
#pragma once

#include <functional>
#include <string>

#include "app/painted_frame.h"
#include "platform/browser/browser.h"
#include "platform/win/afxwin.h"
#include "ui/skin_bitmap.h"
#include "ui/skin_controls.h"

inline constexpr UINT kInfoDialogTemplate = 2108;
inline constexpr UINT kGisPaneTemplate = 2109;
inline constexpr int IDC_INFO_TOGGLE = 17000;
inline constexpr int IDC_INFO_STRIP = 17001;
inline constexpr int IDC_GIS_BROWSER = 18001;

// What the map pane's page asks of the main window's map side.
struct MapPaneHooks {
    // The page texts the main page takes alike (seeks, push answer).
    std::function<void(const std::u16string& url)> pageText;
    // The page reported ready.
    std::function<void()> ready;
};

// The map pane: a browser and its page holder.
class CCarInfoDlg;

class CGisInfoDlg : public CDialog {
public:
    explicit CGisInfoDlg(MapPaneHooks hooks);

    BOOL CreatePane(CWnd* parent);
    // Loads the page of a map type (before the pane exists: stores it for
    // its initialisation).
    void LoadMapPage(int mapType);
    bool Created() const { return created_; }

    CWebPage& Page() { return page_; }
    CExplorer1& Browser() { return browser_; }

    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy);
    void OnPaint();
    bool OnBeforeNavigate2(const std::u16string& url);

protected:
    void DoDataExchange(CDataExchange* dx) override;
    DECLARE_MESSAGE_MAP()

private:
    void Navigate();
    MapPaneHooks hooks_;
    CExplorer1 browser_;
    CWebPage page_;
    int mapType_ = 0;
    bool geofenceMode_ = false;
    bool created_ = false;
};

class CQuorvelInfoDlg : public CDialog {
public:
    explicit CQuorvelInfoDlg(MapPaneHooks hooks);
    ~CQuorvelInfoDlg() override;

    // panel: the program's car list panel, which the window takes in as it
    // opens (null: none); it lays the panel out while it is its child.
    BOOL CreateWindowFor(CWnd* owner, CCarInfoDlg* panel);
    CGisInfoDlg& Pane() { return pane_; }
    // The strip's text (black on 0xFFD800).
    void SetInfoText(const std::u16string& text);
    std::u16string InfoText() const { return strip_.GetText(); }
    bool ListHidden() const { return listHidden_; }
    int ListWidth() const { return listWidth_; }
    // Lays the car list panel out while it is this window's child.
    void PlacePanel();

    BOOL OnInitDialog() override;
    LRESULT DefWindowProc(UINT msg, WPARAM w, LPARAM l) override;
    void OnToggleCarList();
    void OnSize(UINT type, int cx, int cy);
    void OnPaint();
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);
    void OnNcPaint() {}
    LRESULT OnNcHitTest(CPoint p);
    void OnNcMouseMove(UINT hit, CPoint p);
    void OnNcLButtonDblClk(UINT hit, CPoint p);
    void OnNcLButtonDown(UINT hit, CPoint p);
    BOOL OnNcActivate(BOOL active);
    void OnOK() override {}  // Enter ends nothing
    void OnCancel() override;
    void BackToMainWindow();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void DrawFrame();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    DECLARE_MESSAGE_MAP()

private:
    CCarInfoDlg* panel_ = nullptr;
    void Layout(int cx, int cy);
    void PlaceParts(int cx, int cy);
    void PaintParts();

    CGisInfoDlg pane_;
    int listWidth_ = 170;
    int barWidth_ = 3;
    CSkinStatic toggle_;
    CSkinStatic strip_;
    bool listHidden_ = false;
    CaptionGlyphs glyphs_;
    CEnBitmap edgeTop_, edgeBottom_, edgeLeft_, edgeRight_;
};

// CDrawHisPathDlg: the GPS path the open recording holds for a chosen span,
// drawn on a map page of the dialog's own. Spans under an hour (and every
// span of a local recording pair) are drawn in detail, one GPS sample per
// GOP read by a path thread; longer spans on a DVR disk are drawn at once
// from the positions of the quick index.
//
// One path thread at a time: a new Draw, Clear or closing stops the running
// one and joins it within a bound, and the main window joins it before the
// player goes. The thread shares only its own job with the dialog and hands
// each point over with SendMessage, so the dialog draws it on its own
// thread before the next is read; a point of a stopped job is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/browser/browser.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"
#include "ui/sub_dialog.h"

enum DrawHisPathId : int {
    IDC_PATH_SRC_START_LABEL = 11046,
    IDC_PATH_SRC_END_LABEL = 11047,
    IDC_PATH_DRAW_START_LABEL = 11048,
    IDC_PATH_DRAW_END_LABEL = 11049,
    IDC_PATH_DRAW = 11050,
    IDC_PATH_CLEAR = 11051,
    IDC_PATH_SRC_START = 11052,
    IDC_PATH_SRC_END = 11053,
    IDC_PATH_START_PICKER = 11054,
    IDC_PATH_END_PICKER = 11055,
    IDC_PATH_BROWSER = 11056,
};

// Stops the player and waits until the stop has taken effect (the player
// reads from the beginning again), within the dialog's bound; false when
// cancelled or not stopped in time. Worker threads only: it does not handle
// messages while it waits.
bool StopPlayerAndWait(const std::atomic<bool>* cancel = nullptr);

namespace qppath {
// One detail drawing: its span, the number of samples it may read and the
// point being handed over.
struct PathJob {
    int64_t start = 0, end = 0, samples = 0;
    std::atomic<bool> stop{false};
    std::string latitude, longitude;  // decimal degrees of the point sent last
};
}  // namespace qppath

class CDrawHisPathDlg : public CSubDialog {
public:
    static constexpr UINT kTemplate = 2129;
    static constexpr uint32_t kJoinBoundMs = 15000;
    explicit CDrawHisPathDlg(CWnd* owner = nullptr);
    ~CDrawHisPathDlg() override;

    int m_nMapType = 0;
    int m_nSourceType = -1;
    bool m_bSimpleMode = false;
    bool m_bCleared = false;
    int64_t m_drawStart = 0, m_drawEnd = 0;

    // Fills the first and last index times and the pickers.
    void InitTimeRange();
    // Stops the running path thread and waits for it within the bound.
    void StopPath();
    bool PathRunning() const { return worker_ && worker_->Active(); }
    CExplorer1& Browser() { return *browser_; }
    CWebPage& Page() { return page_; }

    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override;
    void OnDraw();
    void OnClear();
    LRESULT OnMapMarker(WPARAM code, LPARAM end);
    LRESULT OnPathPoint(WPARAM end, LPARAM job);
    void OnGetMinMaxInfo(MINMAXINFO* mmi);
    void OnSize(UINT type, int cx, int cy);
    void OnClose();
    void OnDestroy();
    // The browser's navigation handler: cancels "app:MapReady&" and leaves
    // every other address to the browser.
    bool CancelMapReadyNavigation(const std::u16string& url);

    // True when the time index has an entry at or after t.
    bool FindIndexTime(int64_t t);
    void DrawFromTimeIndex(int64_t start, int64_t end);
    void DrawFromQuickIndex(int64_t start, int64_t end);

protected:
    void DoDataExchange(CDataExchange* dx) override;
    DECLARE_MESSAGE_MAP()

private:
    void SetTexts();
    void StartPathThread();
    // The point drawn next (decimal degrees), written on this thread only.
    std::string pointLatitude_, pointLongitude_;
    // A browser of its own for every window the dialog makes.
    std::unique_ptr<CExplorer1> browser_;
    CWebPage page_;
    CRect browserMargin_;  // the browser's place in the client area at creation
    std::unique_ptr<platform::WorkerThread> worker_;
    std::shared_ptr<qppath::PathJob> job_;
};

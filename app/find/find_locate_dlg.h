// CFindLocateDlg: find a place in the open recording and play from there.
// The time mode lists the time index thinned to about one row an hour plus
// every entry that carries an event; the date-and-time search finds the
// entry at or just before a minute. Searches read the index on a worker
// thread; only one runs at a time: a new search or closing the dialog
// cancels the running one and joins it (it stops within one index entry).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/afxwin.h"
#include "ui/sub_dialog.h"

enum FindLocateId : int {
    IDC_FIND_TIME = 11000,
    IDC_FIND_EVENT = 11001,
    IDC_FIND_QUICK = 11002,
    IDC_FIND_STATUS = 11003,
    IDC_FIND_LIST = 11004,
    IDC_FIND_PICKER = 11041,
    IDC_FIND_DATE_SEARCH = 11042,
};

namespace qpfind {
struct TimeRow {
    uint32_t time;
    uint64_t position;
    uint32_t word1;
};
// The thinning of the time index: one row about every hour, at whole hours,
// and every entry with an event bit (20-23 of word 1).
class TimeThinning {
public:
    bool Show(uint32_t time, uint32_t word1);

private:
    int shown_ = 0;
    int64_t mark_ = 0;
};
std::u16string RowTimeText(uint32_t time);  // "%04d/%02d/%02d %02d:%02d:%02d" (UTC)
}  // namespace qpfind

class CFindLocateDlg : public CSubDialog {
public:
    static constexpr UINT kTemplate = 2110;
    explicit CFindLocateDlg(CWnd* parent = nullptr);
    ~CFindLocateDlg() override;

    int m_nMode = IDC_FIND_TIME;

    void Prepare();
    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnRadioTimeIndex();
    void OnRadioEventIndex();
    void OnRadioQuickIndex();
    void OnListDblClk(NMHDR*, LRESULT* result);
    void OnSearchDateTime();
    void OnDestroy();
    void OnClose();
    LRESULT OnSearchDone(WPARAM, LPARAM);

    CListCtrl* List() { return static_cast<CListCtrl*>(GetDlgItem(IDC_FIND_LIST)); }
    void SetStatusText(const std::u16string& text);
    // Cancels the running search and waits for its thread.
    void CancelSearch();
    bool Searching() const { return worker_.joinable() && !done_.load(); }

protected:
    DECLARE_MESSAGE_MAP()

private:
    void SetTexts();
    void EnableIndexModes();
    void StartTimeSearch();
    void Seek(uint64_t position);

    std::thread worker_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{true};
    std::mutex resultMutex_;
    std::vector<qpfind::TimeRow> result_;
};

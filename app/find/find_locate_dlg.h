// CFindLocateDlg: find a place in the open recording and play from there.
// Time mode lists the time index thinned to about one row an hour plus
// every entry that carries an event, and finds the entry at or just before
// a minute; event mode lists the event index and quick mode the sensor
// samples of the quick index that pass one of seven threshold searches
// (both for DVR disks only). A double click plays from the row's place.
//
// Searches read the index on a worker thread, one at a time: a new search
// or closing the dialog cancels the running one and joins it within a
// bound. The worker shares only its own job with the dialog and reaches
// the window by posting to it, so a worker that outlives the bound touches
// nothing that is gone; its late result is recognised and dropped.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/find/find_rows.h"
#include "platform/kernel.h"
#include "platform/win/afxwin.h"
#include "ui/sub_dialog.h"

class CNoClientDlg;

enum FindLocateId : int {
    IDC_FIND_TIME = 11000,
    IDC_FIND_EVENT = 11001,
    IDC_FIND_QUICK = 11002,
    IDC_FIND_STATUS = 11003,
    IDC_FIND_LIST = 11004,
    IDC_FIND_SPEED = 11007,
    IDC_FIND_GSENSOR = 11011,
    IDC_FIND_TEMPERATURE = 11015,
    IDC_FIND_TIRE_TEMPERATURE = 11020,
    IDC_FIND_PRESSURE_ABOVE = 11024,
    IDC_FIND_PRESSURE_BELOW = 11028,
    IDC_FIND_LONGITUDE = 11033,
    IDC_FIND_LONGITUDE_TOL = 11035,
    IDC_FIND_LATITUDE = 11037,
    IDC_FIND_LATITUDE_TOL = 11039,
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

// A quick-index hit with the time of its time-index entry when readable.
struct QuickRow {
    player::QuickInxUnit unit;
    bool timeKnown = false;
    uint32_t time = 0;
};

// One search and its result, shared by the dialog and the worker.
struct FindJob {
    int mode = 0;  // the radio id the search fills the list for
    uint64_t number = 0;
    ThresholdQuery query;
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::vector<TimeRow> rows;
    std::vector<QuickRow> quickRows;
};
}  // namespace qpfind

class CFindLocateDlg : public CSubDialog {
public:
    static constexpr UINT kTemplate = 2110;
    // How long closing or a new search waits for the running search.
    static constexpr uint32_t kJoinBoundMs = 10000;
    explicit CFindLocateDlg(CWnd* parent = nullptr);
    ~CFindLocateDlg() override;

    // The main window's dashboard, whose units the rows use (none: the
    // settings' units).
    std::function<CNoClientDlg*()> Dashboard;

    int m_nMode = IDC_FIND_TIME;
    // The last threshold search (its Search button's id, 0 none) and its input.
    int m_nLastSearch = 0;
    double m_dLastThreshold = 0;
    qpfind::PositionBox m_box;
    int m_nSpeedUnit = 0, m_nTemperatureUnit = 0;
    std::u16string m_speedUnitText, m_temperatureUnitText;

    void Prepare();
    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnRadioTimeIndex();
    void OnRadioEventIndex();
    void OnRadioQuickIndex();
    void OnListDblClk(NMHDR*, LRESULT* result);
    void OnListItemChanged(NMHDR*, LRESULT* result) { *result = 0; }
    void OnSearchDateTime();
    void OnSearchSpeed() { OnThresholdSearch(qpfind::kSearchSpeed); }
    void OnSearchGSensor() { OnThresholdSearch(qpfind::kSearchGSensor); }
    void OnSearchTemperature() { OnThresholdSearch(qpfind::kSearchTemperature); }
    void OnSearchTireTemperature() { OnThresholdSearch(qpfind::kSearchTireTemperature); }
    void OnSearchPressureAbove() { OnThresholdSearch(qpfind::kSearchPressureAbove); }
    void OnSearchPressureBelow() { OnThresholdSearch(qpfind::kSearchPressureBelow); }
    void OnSearchPosition() { OnThresholdSearch(qpfind::kSearchPosition); }
    void OnDestroy();
    void OnClose();
    LRESULT OnSearchDone(WPARAM, LPARAM);

    CListCtrl* List() { return static_cast<CListCtrl*>(GetDlgItem(IDC_FIND_LIST)); }
    void SetStatusText(const std::u16string& text);
    std::u16string GetSpeedUnitText() const { return m_speedUnitText; }
    std::u16string GetTemperatureUnitText() const { return m_temperatureUnitText; }
    // Cancels the running search and waits for its thread within the bound.
    void CancelSearch();
    bool Searching() const { return worker_ && worker_->Active(); }

protected:
    DECLARE_MESSAGE_MAP()

private:
    void SetTexts();
    void EnableIndexModes();
    void CheckMode(int id);
    void ShowThresholdControls(bool show);
    void HideThresholdControls() { ShowThresholdControls(false); }
    void ShowPicker(bool show);
    void ShowFirstIndexTime();
    void PrepareTimeColumns();
    void PrepareQuickColumns();
    void OnThresholdSearch(int search);
    void RepeatLastSearch();
    void StartSearch(std::shared_ptr<qpfind::FindJob> job);
    void AddQuickRow(const qpfind::QuickRow& row);
    void Seek(uint64_t position);

    // Replaced when a cancelled search outlived the bound (left to end alone).
    std::unique_ptr<platform::WorkerThread> worker_;
    std::shared_ptr<qpfind::FindJob> job_;
    uint64_t jobNumber_ = 0;
};

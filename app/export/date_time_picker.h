// CDateTimePicker: the export-range dialog. The operator picks the start
// and end of the range in the open recording's time index (two sliders or
// two date-and-time pickers kept consistent), a target folder, one output
// kind (native copy, AVI or MOV), the channels (and the grid AVI) and the
// texts burnt into the pictures; START fills the export plan and asks the
// player to extract the range. Modeless, owned by the main window.
#pragma once

#include <cstdint>

#include "platform/win/afxwin.h"
#include "ui/sub_dialog.h"

enum DateTimePickerId : int {
    IDC_EXP_START_SLIDER = 21001,
    IDC_EXP_END_SLIDER = 21003,
    IDC_EXP_TARGET = 21004,
    IDC_EXP_BROWSE = 21005,
    IDC_EXP_NATIVE = 21006,
    IDC_EXP_CH1 = 21007,        // ..21022
    IDC_EXP_GRID = 21023,
    IDC_EXP_CH1_LABEL = 21024,  // ..21039
    IDC_EXP_GRID_LABEL = 21040,
    IDC_EXP_PROGRESS = 21041,
    IDC_EXP_START = 21042,
    IDC_EXP_CLOSE = 21043,
    IDC_EXP_STIME_LABEL = 21044,
    IDC_EXP_ETIME_LABEL = 21045,
    IDC_EXP_TARGET_LABEL = 21046,
    IDC_EXP_NATIVE_LABEL = 21047,
    IDC_EXP_DATE_TIME = 21049,  // overlay boxes 21049..21057 step 2, labels +1
    IDC_EXP_START_PICKER = 21059,
    IDC_EXP_END_PICKER = 21061,
    IDC_EXP_AVI = 19032,
    IDC_EXP_AVI_LABEL = 19033,
    IDC_EXP_MOV = 19034,
    IDC_EXP_MOV_LABEL = 19035,
};

class CDateTimePicker : public CSubDialog {
public:
    static constexpr UINT kTemplate = 2113;
    explicit CDateTimePicker(CWnd* parent = nullptr);
    ~CDateTimePicker() override;

    bool m_bBusy = false;
    int32_t m_nGopVersion = 0;
    int32_t m_nChannels = 0;
    int64_t m_tStart = 0, m_tEnd = 0;  // picker values, seconds as the recorder's clock
    int32_t m_nStartEntry = 0, m_nEndEntry = 0;

    // Reads the open recording into the dialog; true when it can be shown.
    bool PrepareExtract();

    BOOL OnInitDialog() override;
    void PostNcDestroy() override;
    void OnBrowseTarget();
    void OnChooseNative();
    void OnChooseAvi();
    void OnChooseMov();
    void EnableOverlayChoices(bool enable);
    void OnStartPickerChanged(NMHDR*, LRESULT* result);
    void OnEndPickerChanged(NMHDR*, LRESULT* result);
    void OnRangeTimeChanged(bool start);
    void OnSliderReleased(NMHDR*, LRESULT* result);
    void OnHScroll(UINT code, UINT pos, CScrollBar* bar);
    void OnClose();
    void OnCloseButton();
    void OnBnClickedStart();
    LRESULT OnExportState(WPARAM w, LPARAM l);
    LRESULT OnExportProgress(WPARAM w, LPARAM l);
    void OnNcLButtonDown(UINT hit, CPoint p);

    CSliderCtrl* Slider(bool start);
    CDateTimeCtrl* Picker(bool start);
    CProgressCtrl* Progress();

protected:
    DECLARE_MESSAGE_MAP()

private:
    void SetTexts();
    void EnableItem(int id, bool enable);
};

namespace qpexport {
// Recorder-clock seconds and the picker's calendar fields (no zone shift).
SYSTEMTIME PickerTimeOf(int64_t seconds);
int64_t SecondsOfPicker(const SYSTEMTIME& t);  // to the minute
}  // namespace qpexport

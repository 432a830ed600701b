/*
 * Holds the current readings and the sensor history of the dashboard strip and passes them on to
 * the child controls that draw them. A setter stores its value first and repaints only a control
 * that has a window, so values may arrive before the strip is created or after it is destroyed.
 * Samples collect in history_ up to newest_, and the whole array is copied to the chart after a
 * change; the chart scales are copied in the same way. Creation binds the controls, loads their
 * pictures and then lays them out once by hand.
 */
#include "app/play/no_client_dlg.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace {
// The design grid the read-outs are placed on.
constexpr double kGridWidth = 2009.0, kGridHeight = 326.0;
constexpr COLORREF kDashBack = 0x1C1C1C;

// Works on a copy because timegm normalises the structure it is given. It reads the fields as UTC,
// matching the gmtime_r that fills them in BuildPlayInfoView. timegm reports failure as -1, so
// that value is refused.
bool SampleSeconds(const WaveSample& s, time_t* out) {
    struct tm t = s.tmTime;
    const time_t v = timegm(&t);
    if (v == static_cast<time_t>(-1)) return false;
    *out = v;
    return true;
}
}  // namespace

std::u16string SpeedUnitText(int unit) { return unit == 1 ? u"mile/h" : u"km/h"; }
std::u16string TemperatureUnitText(int unit) { return unit == 1 ? u"\u2109" : u"\u2103"; }

// A speed of 60 on a scale of 150 gives 6.4 and so level 6; 150 gives 16 and is held at 15. The
// first test keeps a zero scale out of the division.
int GaugeLevel(int speed, int speedMax) {
    if (speedMax <= 0) return 0;
    const int level = static_cast<int>(speed * 16.0 / speedMax);
    if (level <= 0) return 0;
    return level >= 15 ? 15 : level;
}

BEGIN_MESSAGE_MAP(CNoClientDlg, CDialog)
    ON_WM_SIZE()
    ON_WM_ERASEBKGND()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

BOOL CNoClientDlg::CreateStrip(CWnd* parent) {
    // The brush must exist before Create, since OnCtlColor hands it out as soon as the controls
    // start to paint.
    back_.CreateSolidBrush(kDashBack);
    return Create(kDashboardTemplate, parent);
}

void CNoClientDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_DASH_GAUGE, gauge_);
    DDX_Control(dx, IDC_DASH_SPEED_FIGURE, speedFigure_);
    // The ten indicators rely on consecutive control numbers, 12003 to 12012, in the order of the
    // state bytes.
    for (int i = 0; i < 10; ++i) DDX_Control(dx, IDC_DASH_ALARM_FIRST + i, alarms_[i]);
    DDX_Control(dx, IDC_DASH_GSENSOR, gsensor_);
    DDX_Control(dx, IDC_DASH_SPEED_TEXT, speedText_);
    DDX_Control(dx, IDC_DASH_TEMPERATURE, temperatureText_);
    DDX_Control(dx, IDC_DASH_CHART, chart_);
}

BOOL CNoClientDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    gauge_.LoadPictures();
    gauge_.m_nLevel = 0;
    speedFigure_.m_nSpeed = 0;
    // Pictures come in off/on pairs: indicator 0 takes 1039 and 1040, indicator 9 takes 1057 and
    // 1058.
    for (int i = 0; i < 10; ++i) {
        alarms_[i].m_bmOff.LoadBitmap(1039 + 2 * i);
        alarms_[i].m_bmOn.LoadBitmap(1040 + 2 * i);
    }
    temperatureText_.m_nTemp = 0;
    CopyScalesToChart();
    CopyHistoryToChart();
    // Set before the call to OnSize below, which returns at once without it. Size messages that
    // arrive during creation, before the controls are bound, are ignored this way.
    initialised_ = true;
    CRect client;
    GetClientRect(&client);
    OnSize(0, client.Width(), client.Height());
    return TRUE;
}

void CNoClientDlg::OnSize(UINT type, int cx, int cy) {
    CDialog::OnSize(type, cx, cy);
    if (!initialised_ || !alarms_[0].GetSafeHwnd()) return;
    const double a = cx / kGridWidth, e = cy / kGridHeight;
    // Position and width are in grid units, but height is already in pixels, so callers scale it
    // themselves. With cy 163, e is 0.5: the speed figure starts at 90 and its height of 120 * e
    // ends it at 150.
    auto place = [&](CWnd& w, double x, double y, double width, double height, bool erase) {
        const int l = static_cast<int>(x * a), t = static_cast<int>(y * e);
        const int r = static_cast<int>((x + width) * a);
        const int b = static_cast<int>(y * e + height);
        w.MoveWindow(l, t, r - l, b - t, TRUE);
        if (erase) w.Invalidate(TRUE);
    };
    // The gauge's height follows the horizontal scale, so its picture keeps its proportions when
    // only the strip's height changes.
    place(gauge_, 45, 80, 270, 270 * a * 70 / 325, true);
    place(speedFigure_, 15, 180, 300, 120 * e, true);
    static const double kRows[4] = {30, 101, 172, 243};
    for (int i = 0; i < 4; ++i) {
        place(alarms_[i], 355, kRows[i], 64, 64 * e, false);
        place(alarms_[4 + i], 426, kRows[i], 64, 64 * e, false);
    }
    place(alarms_[8], 497, 101, 64, 64 * e, false);
    place(alarms_[9], 497, 172, 64, 64 * e, false);
    place(gsensor_, 1270, 36, 145, 125 * e, false);
    place(speedText_, 1270, 164, 145, 62.5 * e, false);
    place(temperatureText_, 1270, 229.5, 145, 62.5 * e, false);
    place(chart_, 1418, 40, 550, 250 * e, true);
}

// Returning TRUE tells Windows that the background is done, so the class brush does not paint over
// it.
BOOL CNoClientDlg::OnEraseBkgnd(CDC* dc) {
    CRect r;
    GetClientRect(&r);
    dc->FillSolidRect(&r, kDashBack);
    return TRUE;
}

HBRUSH CNoClientDlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor) {
    // The picture read-outs (gauge, indicators) paint over the strip's own
    // background.
    if (ctlColor == CTLCOLOR_STATIC || ctlColor == CTLCOLOR_DLG) return back_;
    return CDialog::OnCtlColor(dc, wnd, ctlColor);
}

// The value is expected in the unit already selected; nothing is converted here. The level is
// worked out against speedMax_ as it stands at this call.
void CNoClientDlg::SetSpeed(int speed) {
    currentSpeed_ = speed;
    speedText_.m_nSpeed = speed;
    gauge_.m_nLevel = GaugeLevel(speed, speedMax_);
    speedFigure_.m_nSpeed = speed;
    for (CWnd* w : {static_cast<CWnd*>(&speedText_), static_cast<CWnd*>(&gauge_), static_cast<CWnd*>(&speedFigure_)})
        if (w->GetSafeHwnd()) w->Invalidate(FALSE);
}

void CNoClientDlg::SetGSensor(float x, float y, float z) {
    gsensor_.m_fGx = x;
    gsensor_.m_fGy = y;
    gsensor_.m_fGz = z;
    if (gsensor_.GetSafeHwnd()) gsensor_.Invalidate(FALSE);
}

void CNoClientDlg::SetTemperature(int value) {
    temperatureText_.m_nTemp = value;
    currentTemperature_ = value;
    if (temperatureText_.GetSafeHwnd()) temperatureText_.Invalidate();
}

// Only stores the states; nothing changes on screen until UpdateIndicators compares them with what
// the controls show.
void CNoClientDlg::SetIndicators(const uint8_t states[10]) { std::memcpy(states_, states, 10); }

void CNoClientDlg::ClearIndicators() {
    std::memset(states_, 0, sizeof states_);
    UpdateIndicators();
}

void CNoClientDlg::UpdateIndicators() {
    for (int i = 0; i < 10; ++i) {
        // Only indicators whose state differs are repainted. Invalidate merely marks the area, so
        // the new state is in place by the time it is drawn.
        if (alarms_[i].m_bOn != states_[i]) {
            if (alarms_[i].GetSafeHwnd()) alarms_[i].Invalidate();
            alarms_[i].m_bOn = states_[i];
        }
    }
}

void CNoClientDlg::ClearReadouts() {
    ClearIndicators();
    SetGSensor(0.0f, 0.0f, 0.0f);
    SetSpeed(0);
    SetTemperature(0);
    ClearSensorHistory();
}

void CNoClientDlg::AddSensorSample(const WaveSample& r) {
    if (!r.bValid) return;
    // newest_ is 0 both for an empty history and for one sample; the valid mark of slot 0 tells
    // the two apart.
    if (newest_ == 0 && !history_[0].bValid) {
        history_[0] = r;
        CopyHistoryToChart();
        return;
    }
    time_t newTime = 0, lastTime = 0;
    if (!SampleSeconds(r, &newTime) || !SampleSeconds(history_[newest_], &lastTime)) return;
    if (newTime > lastTime) {
        // When the array is full the oldest sample falls out and the rest move down one slot. The
        // ranges overlap, hence memmove rather than memcpy.
        if (newest_ + 1 >= qpui::kWaveSamples) {
            std::memmove(&history_[0], &history_[1], sizeof(WaveSample) * (qpui::kWaveSamples - 1));
            history_[qpui::kWaveSamples - 1] = r;
            newest_ = qpui::kWaveSamples - 1;
        } else {
            history_[++newest_] = r;
        }
    } else {
        // A sample that is not later than the newest replaces it, so repeated readings of one
        // second take a single slot.
        history_[newest_] = r;
    }
    CopyHistoryToChart();
}

void CNoClientDlg::ClearSensorHistory() {
    newest_ = 0;
    for (WaveSample& s : history_) s = WaveSample{};
    CopyHistoryToChart();
}

void CNoClientDlg::CopyHistoryToChart() {
    chart_.StoreSamples(history_, qpui::kWaveSamples, newest_);
    if (chart_.GetSafeHwnd()) chart_.Invalidate(FALSE);
}

// The chart draws from its own copies of the limits, so a range setter has to end here to have an
// effect.
void CNoClientDlg::CopyScalesToChart() {
    chart_.m_nGMin = gMin_;
    chart_.m_nGMax = gMax_;
    chart_.m_nSpeedMax = speedMax_;
    chart_.m_nTempMin = tempMin_;
    chart_.m_nTempMax = tempMax_;
    if (chart_.GetSafeHwnd()) chart_.Invalidate();
}

void CNoClientDlg::SetGSensorRange(int minimum, int maximum) {
    gMin_ = minimum;
    gMax_ = maximum;
    CopyScalesToChart();
}

void CNoClientDlg::SetSpeedRange(int maximum) {
    speedMin_ = 0;
    speedMax_ = maximum;
    CopyScalesToChart();
}

// Only the upper end can be chosen; the lower end stays at -50.
void CNoClientDlg::SetTemperatureRange(int maximum) {
    tempMin_ = -50;
    tempMax_ = maximum;
    CopyScalesToChart();
}

// Changes the label only. The figures themselves are converted in BuildPlayInfoView, which also
// asks for the history to be cleared when the unit changes.
void CNoClientDlg::SetSpeedUnit(int unit) {
    speedUnit_ = unit;
    speedUnitText_ = SpeedUnitText(unit);
    speedText_.m_strUnit = speedUnitText_;
    speedFigure_.m_strUnit = speedUnitText_;
    if (speedText_.GetSafeHwnd()) speedText_.Invalidate(TRUE);
    if (speedFigure_.GetSafeHwnd()) speedFigure_.Invalidate(TRUE);
}

void CNoClientDlg::SetTemperatureUnit(int unit) {
    temperatureUnit_ = unit;
    temperatureUnitText_ = TemperatureUnitText(unit);
    temperatureText_.m_strUnit = temperatureUnitText_;
    if (temperatureText_.GetSafeHwnd()) temperatureText_.Invalidate(TRUE);
}

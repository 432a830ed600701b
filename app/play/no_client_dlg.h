// The telemetry dashboard below the play bar: speed gauge and figure,
// speed and temperature texts, the three G-sensor axes, ten alarm-input
// indicators and the chart of the last sixty sensor samples. It lives on
// the user-interface thread; the play-information thread's results reach
// it through the main window.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/afxwin.h"
#include "ui/readouts.h"

inline constexpr UINT kDashboardTemplate = 2103;

enum DashboardControlId : int {
    IDC_DASH_GAUGE = 12000,
    IDC_DASH_SPEED_TEXT = 12001,
    IDC_DASH_SPEED_FIGURE = 12002,
    IDC_DASH_ALARM_FIRST = 12003,  // .. 12012
    IDC_DASH_TEMPERATURE = 12013,
    IDC_DASH_GSENSOR = 12014,
    IDC_DASH_CHART = 12016,
};

// "mile/h" for unit 1, else "km/h"; "℉" for unit 1, else "℃".
std::u16string SpeedUnitText(int unit);
std::u16string TemperatureUnitText(int unit);
// Gauge level of a speed for a full scale: trunc(s * 16 / max), 0..15.
int GaugeLevel(int speed, int speedMax);

class CNoClientDlg : public CDialog {
public:
    CNoClientDlg() : CDialog(kDashboardTemplate) {}

    // Creates the strip as a child of the main window.
    BOOL CreateStrip(CWnd* parent);

    void SetSpeed(int speed);
    void UpdateIndicators();
    void AddSensorSample(const WaveSample& sample);
    void ClearSensorHistory();
    void SetGSensorRange(int minimum, int maximum);
    void SetSpeedRange(int maximum);
    void SetTemperatureRange(int maximum);
    void SetSpeedUnit(int unit);
    void SetTemperatureUnit(int unit);
    std::u16string GetSpeedUnitText() const { return speedUnitText_; }
    std::u16string GetTemperatureUnitText() const { return temperatureUnitText_; }
    int SpeedUnit() const { return speedUnit_.load(); }
    int TemperatureUnit() const { return temperatureUnit_.load(); }

    // What the play information writes: the G-sensor panel, the
    // temperature text, the indicator states (then UpdateIndicators).
    void SetGSensor(float x, float y, float z);
    void SetTemperature(int value);
    void SetIndicators(const uint8_t states[10]);
    void ClearIndicators();
    // Everything back to nothing shown (a stopped play).
    void ClearReadouts();

    // Read-outs and state, for the window's checks.
    double CurrentSpeed() const { return currentSpeed_; }
    int CurrentTemperature() const { return currentTemperature_; }
    int NewestIndex() const { return newest_; }
    const WaveSample& History(int i) const { return history_[i]; }
    CSkinSpeedPic& Gauge() { return gauge_; }
    CSkinSpeedDig& SpeedFigure() { return speedFigure_; }
    CSkinSpeedText& SpeedText() { return speedText_; }
    CSkinTemp& TemperatureText() { return temperatureText_; }
    CSkinGPS& GSensor() { return gsensor_; }
    CSkinAlarm& Indicator(int i) { return alarms_[i]; }
    CSkinWave& Chart() { return chart_; }
    int GMin() const { return gMin_; }
    int GMax() const { return gMax_; }
    int SpeedMax() const { return speedMax_; }
    int TemperatureMin() const { return tempMin_; }
    int TemperatureMax() const { return tempMax_; }

    BOOL OnInitDialog() override;
    void OnSize(UINT type, int cx, int cy);
    BOOL OnEraseBkgnd(CDC* dc);
    HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT ctlColor);

protected:
    void DoDataExchange(CDataExchange* dx) override;
    DECLARE_MESSAGE_MAP()

private:
    void CopyHistoryToChart();
    void CopyScalesToChart();

    CSkinSpeedPic gauge_;
    CSkinSpeedDig speedFigure_;
    CSkinAlarm alarms_[10];
    CSkinGPS gsensor_;
    CSkinSpeedText speedText_;
    CSkinTemp temperatureText_;
    CSkinWave chart_;

    double currentSpeed_ = 0;
    int currentTemperature_ = 0;
    uint8_t states_[12] = {};
    WaveSample history_[qpui::kWaveSamples] = {};
    int newest_ = 0;
    int gMin_ = -2, gMax_ = 2, speedMin_ = 0, speedMax_ = 150, tempMin_ = -50, tempMax_ = 100;
    std::atomic<int> speedUnit_{0}, temperatureUnit_{0};
    std::u16string speedUnitText_ = u"km/h", temperatureUnitText_ = u"\u2103";
    CBrush back_;
    bool initialised_ = false;
};

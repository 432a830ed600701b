// The vehicle read-outs of the telemetry dashboard: speed figure, speed and
// temperature texts, G-sensor axes, bar gauge, alarm indicator and the
// sensor chart. The owner writes the value members and invalidates; the
// numeric members may be written from a worker thread (the invalidation is
// carried to the user-interface thread by the window layer).
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/win/afxwin.h"
#include "ui/skin_bitmap.h"
#include "ui/skin_controls.h"

namespace qpui {
constexpr COLORREF kPanelBack = 0x222222, kPanelFrame = 0x707070, kChartGrid = 0x4B4B4B;
constexpr COLORREF kGxColour = 0x0000D8, kGyColour = 0x00B8ED, kGzColour = 0x007C12;
constexpr COLORREF kSpeedColour = 0xEAD726, kWhite = 0xFFFFFF;
constexpr COLORREF kAlarmKey = 0x191919, kGaugeKey = 0x1A1A1A;
constexpr UINT kBmpSpeedPanel = 1102, kBmpGaugeFirst = 1086;
constexpr int kGaugeLevels = 16, kWaveSamples = 60;
}  // namespace qpui

// One sample of the sensor chart.
struct WaveSample {
    float fGx = 0, fGy = 0, fGz = 0;
    int32_t nSpeed = 0;
    float fTemp = 0;
    struct tm tmTime {};
    uint8_t bValid = 0;
    uint8_t bGValid = 0, bSpeedValid = 0, bTempValid = 0;
};

class CSkinSpeedDig : public CStatic {
public:
    std::atomic<int> m_nSpeed{0};
    std::u16string m_strUnit;
    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
};

class CSkinSpeedText : public CStatic {
public:
    std::atomic<int> m_nSpeed{0};
    std::u16string m_strUnit;
    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
};

class CSkinTemp : public CStatic {
public:
    std::atomic<int> m_nTemp{0};
    std::u16string m_strUnit;
    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
};

class CSkinGPS : public CStatic {
public:
    std::atomic<float> m_fGx{0}, m_fGy{0}, m_fGz{0};
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
};

class CSkinAlarm : public CStatic {
public:
    ~CSkinAlarm() override;
    CEnBitmap m_bmOff, m_bmOn;
    std::atomic<uint8_t> m_bOn{0};
    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
};

class CSkinSpeedPic : public CStatic {
public:
    ~CSkinSpeedPic() override;
    CEnBitmap m_bmLevel[qpui::kGaugeLevels];
    std::atomic<int> m_nLevel{0};  // 0..15; other values are drawn as the nearest
    void LoadPictures();
    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
};

namespace qpui {
// Geometry of the chart for a client of w x h.
struct WaveGeometry {
    int x0, step, xEnd, yBottom, band, yTop;
    static WaveGeometry For(int w, int h);
};
// Pixel rows of the traces; false when the scale has no span.
bool WaveTempY(const WaveGeometry& g, float temp, int tempMin, int tempMax, int* y);
bool WaveSpeedY(const WaveGeometry& g, int speed, int speedMax, int* y);
bool WaveGY(const WaveGeometry& g, float value, int gMin, int gMax, int* y);
}  // namespace qpui

class CSkinWave : public CStatic {
public:
    int m_nLast = 59;
    int m_nGMin = -2, m_nGMax = 2;
    int m_nSpeedMax = 250;
    int m_nTempMin = -50, m_nTempMax = 100;
    WaveSample m_aSamples[qpui::kWaveSamples];

    // Replaces the samples and the newest index under the chart's lock, for
    // owners that build them on another thread.
    void StoreSamples(const WaveSample* samples, int count, int last);

    void OnPaint();
    BOOL OnCommand(WPARAM w, LPARAM l) override { return qpui::PassCommandToParent(this, w, l); }
protected:
    DECLARE_MESSAGE_MAP()
private:
    std::mutex lock_;
};

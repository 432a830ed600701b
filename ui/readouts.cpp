/*
 * Paints the dashboard's read-outs, composing each control off screen and copying it in one step
 * so that no half-drawn state is seen. Text goes through DrawArial, with a character size worked
 * out from the control's size. Single figures are atomics read at paint time, while the chart
 * copies its samples under the lock that StoreSamples also takes. Nothing here asks for a repaint
 * after a value changes.
 */
#include "ui/readouts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace qpui;

namespace {

std::u16string Ascii(const char* s) {
    std::u16string out;
    // The step through unsigned char keeps a byte such as 0xB0 at U+00B0 instead of sign-extending
    // it to U+FFB0.
    for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return out;
}

// Pads to three places, so 7 becomes two spaces and a 7. From 0 to 999 the length stays the same,
// and with it the font width derived from it.
std::u16string Format3d(int v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%3d", v);
    return Ascii(buf);
}

// A W x H memory bitmap to paint into, copied to the target in one blit.
class MemCanvas {
public:
    MemCanvas(CDC* target, int w, int h) : target_(target), w_(w), h_(h) {
        dc_.CreateCompatibleDC(target);
        // An empty client still gets a 1 x 1 bitmap to select. It is made from target because a
        // fresh memory DC is monochrome and would give a monochrome bitmap.
        bmp_.CreateCompatibleBitmap(target, std::max(1, w), std::max(1, h));
        old_ = dc_.SelectObject(&bmp_);
    }
    ~MemCanvas() {
        // A bitmap cannot be deleted while it is selected, so the old one goes back first.
        dc_.SelectObject(old_);
        dc_.DeleteDC();
        bmp_.DeleteObject();
    }
    CDC* dc() { return &dc_; }
    void Blit() { target_->BitBlt(0, 0, w_, h_, &dc_, 0, 0, SRCCOPY); }
private:
    CDC* target_;
    int w_, h_;
    CDC dc_;
    CBitmap bmp_;
    CBitmap* old_ = nullptr;
};

// Draws text in an "Arial" font made for this drawing only. The read-outs
// squeeze tall text into narrow panels (a font half its natural width and
// less); drawn in whole pixels such text loses strokes, so it is smoothed.
void DrawArial(CDC* dc, const std::u16string& text, CRect r, UINT format, int height, int width, COLORREF colour) {
    CFont font;
    // For CreateFont 0 means a default size and a negative height another measure, so a panel too
    // small for its text is held at 1.
    CreateSkinFont(font, std::max(1, height), std::max(1, width), FW_NORMAL, ANSI_CHARSET, FF_SWISS, u"Arial",
                   ANTIALIASED_QUALITY);
    CFont* old = dc->SelectObject(&font);
    dc->SetTextColor(colour);
    dc->SetBkMode(TRANSPARENT);
    // DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand from
    // turning into an underline.
    dc->DrawText(text, &r, format | DT_SINGLELINE | DT_NOPREFIX);
    dc->SelectObject(old);
    font.DeleteObject();
}

// The null brush leaves the inside untouched, so the frame can be drawn last, over the text.
// Rectangle leaves out its right and bottom edges, so w and h put the line on the last column and
// row.
void FramePanel(CDC* dc, int w, int h) {
    CPen pen(PS_SOLID, 1, kPanelFrame);
    CPen* oldPen = dc->SelectObject(&pen);
    CGdiObject* oldBrush = dc->SelectStockObject(NULL_BRUSH);
    dc->Rectangle(0, 0, w, h);
    dc->SelectObject(oldPen);
    if (oldBrush) dc->SelectObject(oldBrush->GetSafeHandle());
}

void FillPanel(CDC* dc, int w, int h) { dc->FillSolidRect(0, 0, w, h, kPanelBack); }

// One-line text read-out: panel, text, frame.
void PaintTextReadout(CWnd* self, const std::u16string& text, int widthExtra, COLORREF colour) {
    CPaintDC dc(self);
    CRect c;
    self->GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    MemCanvas mem(&dc, W, H);
    FillPanel(mem.dc(), W, H);
    // widthExtra adds spare characters to the count. "Speed: 88 km/h" has 14, so with 1 extra and
    // W = 154 each gets 150 / 15 = 10 pixels. The sum must not be 0, as it is the divisor.
    const int len = static_cast<int>(text.size()) + widthExtra;
    DrawArial(mem.dc(), text, CRect(2, 0, W - 2, H), DT_LEFT | DT_VCENTER, H - 2, (W - 4) / len, colour);
    FramePanel(mem.dc(), W, H);
    mem.Blit();
}

void TransparentStretch(CDC* dc, CEnBitmap& bmp, const CRect& to, COLORREF key);

// A picture read-out drawn with a transparent colour: painted whole into a
// memory bitmap over the background its owner answers WM_CTLCOLORSTATIC
// with (the panel colour when it gives none), then copied, so nothing
// earlier (a picture at an old size, a level no longer shown) stays
// behind the transparent parts.
void PaintKeyedPicture(CWnd* self, CEnBitmap& bmp, COLORREF key) {
    CPaintDC dc(self);
    CRect c;
    self->GetClientRect(&c);
    MemCanvas mem(&dc, c.Width(), c.Height());
    HBRUSH back = nullptr;
    // The owner is asked about the memory DC, the one that is filled next. The brush stays the
    // owner's and is not deleted here.
    if (CWnd* owner = self->GetParent())
        back = reinterpret_cast<HBRUSH>(owner->SendMessage(WM_CTLCOLORSTATIC,
                                                           reinterpret_cast<WPARAM>(mem.dc()->GetSafeHdc()),
                                                           reinterpret_cast<LPARAM>(self->GetSafeHwnd())));
    if (back) mem.dc()->FillRect(&c, back);
    else FillPanel(mem.dc(), c.Width(), c.Height());
    TransparentStretch(mem.dc(), bmp, c, key);
    mem.Blit();
}

void TransparentStretch(CDC* dc, CEnBitmap& bmp, const CRect& to, COLORREF key) {
    if (!bmp.GetSafeHandle()) return;
    // Scaling without blending keeps key pixels exactly equal to key. An averaging mode would mix
    // them with their neighbours into colours that no longer match, leaving a fringe.
    dc->SetStretchBltMode(COLORONCOLOR);
    CDC mem;
    mem.CreateCompatibleDC(dc);
    CBitmap* old = mem.SelectObject(&bmp);
    dc->TransparentBlt(to.left, to.top, to.Width(), to.Height(), &mem, 0, 0, bmp.GetWidth(), bmp.GetHeight(), key);
    mem.SelectObject(old);
    mem.DeleteDC();
}

}  // namespace

// ---- speed figure -------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinSpeedDig, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

void CSkinSpeedDig::OnPaint() {
    CPaintDC dc(this);
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    CEnBitmap panel;
    // Loaded anew for each paint because the figure is drawn into the picture itself; a kept one
    // would collect the digits of earlier paints.
    panel.LoadBitmap(kBmpSpeedPanel);
    CDC mem;
    mem.CreateCompatibleDC(&dc);
    CBitmap* old = mem.SelectObject(&panel);
    const std::u16string text = Format3d(m_nSpeed) + u" " + m_strUnit;
    const int len = static_cast<int>(text.size()) + 2;
    DrawArial(&mem, text, CRect(2, 0, W - 2, H), DT_RIGHT | DT_VCENTER, H - 2, (W - 4) / len, kWhite);
    dc.BitBlt(0, 0, W, H, &mem, 0, 0, SRCCOPY);
    mem.SelectObject(old);
    mem.DeleteDC();
    panel.DeleteObject();
}

// ---- speed and temperature texts ----------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinSpeedText, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

void CSkinSpeedText::OnPaint() {
    // m_strUnit is a plain string read without a lock, so unlike the atomic figure it may change
    // only on the painting thread.
    PaintTextReadout(this, u"Speed:" + Format3d(m_nSpeed) + u" " + m_strUnit, 1, kSpeedColour);
}

BEGIN_MESSAGE_MAP(CSkinTemp, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

void CSkinTemp::OnPaint() {
    char buf[32];
    // An atomic cannot be copied into a variable argument list, hence load(). The number is not
    // padded, so the characters get narrower as it grows longer.
    std::snprintf(buf, sizeof buf, "%d", m_nTemp.load());
    PaintTextReadout(this, u"Temp:" + Ascii(buf) + u" " + m_strUnit, 2, kWhite);
}

// ---- G-sensor axes ------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinGPS, CStatic)
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CSkinGPS::OnPaint() {
    CPaintDC dc(this);
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    MemCanvas mem(&dc, W, H);
    FillPanel(mem.dc(), W, H);
    // The three rows share the height: H = 62 gives r = 20 and rows starting at 2, 22 and 42.
    const int r = (H - 2) / 3;
    const char16_t* labels[3] = {u"Gx : ", u"Gy : ", u"Gz : "};
    const float values[3] = {m_fGx, m_fGy, m_fGz};
    const COLORREF colours[3] = {kGxColour, kGyColour, kGzColour};
    for (int k = 0; k < 3; ++k) {
        const CRect row(2, 2 + k * r, W - 4, 2 + (k + 1) * r);
        // Large enough for the largest float: 39 digits, a sign, the point and two decimals.
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(values[k]));
        // Label and value are drawn separately in one row, so the values line up on the right. The
        // divisor 9 is five label characters plus four for a value such as 0.98; W = 92 gives 10
        // pixels each.
        DrawArial(mem.dc(), labels[k], row, DT_LEFT | DT_VCENTER, r, (W - 2) / 9, colours[k]);
        DrawArial(mem.dc(), Ascii(buf), row, DT_RIGHT | DT_VCENTER, r, (W - 2) / 9, colours[k]);
    }
    FramePanel(mem.dc(), W, H);
    mem.Blit();
}

// ---- alarm indicator and bar gauge ----------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinAlarm, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

CSkinAlarm::~CSkinAlarm() {
    m_bmOff.DeleteObject();
    m_bmOn.DeleteObject();
}

void CSkinAlarm::OnPaint() { PaintKeyedPicture(this, m_bOn ? m_bmOn : m_bmOff, kAlarmKey); }

BEGIN_MESSAGE_MAP(CSkinSpeedPic, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

CSkinSpeedPic::~CSkinSpeedPic() {
    for (auto& b : m_bmLevel) b.DeleteObject();
}

// Each picture is deleted before it is loaded, so this may be called again. Level i uses resource
// kBmpGaugeFirst + i, so the ids 1086 to 1101 must stay in level order.
void CSkinSpeedPic::LoadPictures() {
    for (int i = 0; i < kGaugeLevels; ++i) {
        m_bmLevel[i].DeleteObject();
        m_bmLevel[i].LoadBitmap(kBmpGaugeFirst + static_cast<UINT>(i));
    }
}

void CSkinSpeedPic::OnPaint() {
    // Clamping a single read keeps the index inside the array even if another thread writes
    // meanwhile; 20 draws picture 15 and -1 picture 0.
    const int level = std::clamp(m_nLevel.load(), 0, kGaugeLevels - 1);
    PaintKeyedPicture(this, m_bmLevel[level], kGaugeKey);
}

// ---- sensor chart ------------------------------------------------------------------------

namespace qpui {

// Eight equal bands are stacked up from yBottom, and the rounding rest stays above yTop: h = 210
// gives yBottom 204, band 25 and yTop 4. The 60 samples have 59 gaps, so xEnd is the place of the
// oldest when all are drawn.
WaveGeometry WaveGeometry::For(int w, int h) {
    WaveGeometry g;
    g.x0 = 25;
    g.step = (w - 8) / 59;
    g.xEnd = g.x0 + 59 * g.step;
    g.yBottom = h - 6;
    g.band = (h - 6) / 8;
    g.yTop = g.yBottom - 8 * g.band;
    return g;
}

// Zero lies 7 bands below yTop and the whole range spans 2 bands. With yTop 4, band 25 and -50 to
// 100, a value of 30 gives 179 - 10 = 169. On false, y is left unset.
bool WaveTempY(const WaveGeometry& g, float temp, int tempMin, int tempMax, int* y) {
    if (tempMax - tempMin <= 0) return false;
    *y = static_cast<int>(std::trunc(g.yTop + 7.0 * g.band - temp * 2.0 * g.band / (tempMax - tempMin)));
    return true;
}

// Runs from 6 bands below yTop at zero up to 4 bands at speedMax: with yTop 4, band 25 and a
// maximum of 250, 125 gives 154 - 25 = 129.
bool WaveSpeedY(const WaveGeometry& g, int speed, int speedMax, int* y) {
    if (speedMax <= 0) return false;
    *y = static_cast<int>(std::trunc(g.yTop + 6.0 * g.band - speed * 2.0 * g.band / speedMax));
    return true;
}

// Zero lies 2 bands below yTop and the range spans 4, so -2 to 2 fills the upper half. With yTop 4
// and band 25, a value of 1 gives 54 - 25 = 29.
bool WaveGY(const WaveGeometry& g, float value, int gMin, int gMax, int* y) {
    if (gMax - gMin <= 0) return false;
    *y = static_cast<int>(std::trunc(g.yTop + 2.0 * g.band - value * 4.0 * g.band / (gMax - gMin)));
    return true;
}

}  // namespace qpui

BEGIN_MESSAGE_MAP(CSkinWave, CStatic)
    ON_WM_PAINT()
END_MESSAGE_MAP()

void CSkinWave::StoreSamples(const WaveSample* samples, int count, int last) {
    std::lock_guard<std::mutex> lk(lock_);
    // samples must hold at least n entries; extra ones are ignored. The rest of the array is reset
    // below, and its cleared valid flags make OnPaint pass over it.
    const int n = std::clamp(count, 0, kWaveSamples);
    for (int i = 0; i < n; ++i) m_aSamples[i] = samples[i];
    for (int i = n; i < kWaveSamples; ++i) m_aSamples[i] = WaveSample{};
    m_nLast = std::clamp(last, 0, kWaveSamples - 1);
}

void CSkinWave::OnPaint() {
    CPaintDC dc(this);
    CRect c;
    GetClientRect(&c);
    const int W = c.Width(), H = c.Height();
    WaveSample samples[kWaveSamples];
    int last;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // Drawing works on a copy, so the lock is held only briefly and StoreSamples need not wait
        // for a whole paint.
        std::copy(std::begin(m_aSamples), std::end(m_aSamples), samples);
        last = std::clamp(m_nLast, 0, kWaveSamples - 1);
    }
    MemCanvas mem(&dc, W, H);
    CDC* m = mem.dc();
    m->FillSolidRect(0, 0, W, H, kPanelBack);
    const WaveGeometry g = WaveGeometry::For(W, H);
    const int b = g.band, Y0 = g.yTop, Yb = g.yBottom;

    {
        CPen grid(PS_SOLID, 1, kChartGrid);
        CPen* old = m->SelectObject(&grid);
        m->MoveTo(g.x0, Y0 - 5);
        m->LineTo(g.x0, Yb);
        // The lines at 2, 6 and 7 bands are the zero lines of the G values, speed and temperature;
        // the one at 4 parts the G traces from the speed.
        for (int y : {Y0, Y0 + 2 * b, Y0 + 4 * b, Y0 + 6 * b, Y0 + 7 * b, Yb}) {
            m->MoveTo(g.x0, y);
            m->LineTo(g.xEnd + 5, y);
        }
        m->SelectObject(old);
    }

    auto t = [b](double f) { return static_cast<int>(std::trunc(f * b)); };
    // The temperature maximum and the temperature 0 are centred 0.55 band
    // apart: in a font a band high their digits (about 0.6 of the font's
    // height) run into each other, so the labels take two thirds of a band
    // (their places stay).
    const int labelHeight = std::max(1, b * 2 / 3);
    // Labels that share a grid line sit on opposite sides of it. At 4 bands, with Y0 = 4 and b =
    // 25, m_nGMin takes rows 82 to 104 and m_nSpeedMax 104 to 126.
    struct Label { int value, top, bottom; } labels[] = {
        {m_nGMax, Y0, Y0 + t(0.8)},
        {0, Y0 + 2 * b - b / 2, Y0 + 2 * b + b / 2},
        {m_nGMin, Y0 + 4 * b - t(0.9), Y0 + 4 * b},
        {m_nSpeedMax, Y0 + 4 * b, Y0 + 4 * b + t(0.9)},
        {0, Y0 + 6 * b - t(0.9), Y0 + 6 * b},
        {m_nTempMax, Y0 + 6 * b, Y0 + 6 * b + t(0.9)},
        {0, Y0 + 7 * b - t(0.5), Y0 + 7 * b + t(0.5)},
        {m_nTempMin, Yb - t(0.5), Yb + t(0.5)},
    };
    for (const Label& l : labels) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", l.value);
        DrawArial(m, Ascii(buf), CRect(0, l.top, g.x0, l.bottom), DT_RIGHT | DT_VCENTER, labelHeight, 6,
                  kWhite);
    }

    // Traces: newest sample at the axis, older ones to its right; missing
    // samples are bridged.
    enum Kind { Temp, Speed, Gx, Gy, Gz };
    const struct { Kind kind; COLORREF colour; } traces[] = {
        {Temp, kWhite}, {Speed, kSpeedColour}, {Gx, kGxColour}, {Gy, kGyColour}, {Gz, kGzColour}};
    for (const auto& tr : traces) {
        CPen pen(PS_SOLID, 1, tr.colour);
        CPen* old = m->SelectObject(&pen);
        bool started = false;
        // Walks back from the newest index to 0 without wrapping, so the array must run from
        // oldest to newest. k also counts skipped samples, which keeps each point at its own
        // place: with last = 59, sample 57 is drawn at x0 + 2 * step.
        for (int i = last, k = 0; i >= 0; --i, ++k) {
            const WaveSample& s = samples[i];
            int y = 0;
            bool ok = false;
            switch (tr.kind) {
                case Temp: ok = s.bTempValid && WaveTempY(g, s.fTemp, m_nTempMin, m_nTempMax, &y); break;
                case Speed: ok = s.bSpeedValid && WaveSpeedY(g, s.nSpeed, m_nSpeedMax, &y); break;
                case Gx: ok = s.bGValid && WaveGY(g, s.fGx, m_nGMin, m_nGMax, &y); break;
                case Gy: ok = s.bGValid && WaveGY(g, s.fGy, m_nGMin, m_nGMax, &y); break;
                case Gz: ok = s.bGValid && WaveGY(g, s.fGz, m_nGMin, m_nGMax, &y); break;
            }
            if (!ok) continue;
            const int x = g.x0 + k * g.step;
            if (!started) {
                m->MoveTo(x, y);
                started = true;
            } else {
                m->LineTo(x, y);
            }
        }
        m->SelectObject(old);
    }
    mem.Blit();
}

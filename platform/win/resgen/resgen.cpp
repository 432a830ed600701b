// Draws the program's bitmap and icon resources (the table in
// resource_images.h) into <folder>/bitmaps/<id>.bmp and <folder>/icons/<id>.png.
// The toolbar and play-bar buttons show symbols of an icon theme (the SVGs of
// Adwaita's scalable symbolic icons, given as the second argument), rendered
// with Qt's SVG support onto the button faces. Shapes that meet the key
// colour are not antialiased, so key-colour pixels stay exact.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cstdio>
#include <cstdlib>

#include "platform/win/resource_images.h"

using qpwin::ImageRole;
using qpwin::ImageSpec;

namespace {

QColor C(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QColor Lighter(uint32_t c, int by) {
    QColor q = C(c);
    return QColor(std::min(255, q.red() + by), std::min(255, q.green() + by), std::min(255, q.blue() + by));
}

void Glyph(QPainter& p, const ImageSpec& s) {
    p.fillRect(0, 0, s.width, s.height, C(s.colour));
    p.setPen(QPen(Qt::white, 2));
    switch (s.param) {
        case qpwin::kGlyphClose:
            p.drawLine(4, 4, 11, 11);
            p.drawLine(11, 4, 4, 11);
            break;
        case qpwin::kGlyphMaximise:
            p.setPen(QPen(Qt::white, 1));
            p.drawRect(3, 3, 9, 9);
            p.drawLine(3, 4, 12, 4);
            break;
        case qpwin::kGlyphRestore:
            p.setPen(QPen(Qt::white, 1));
            p.drawRect(5, 3, 7, 6);
            p.fillRect(3, 6, 8, 7, C(s.colour));
            p.drawRect(3, 6, 7, 6);
            break;
        default:
            p.fillRect(4, 11, 8, 2, Qt::white);
            break;
    }
}

// What each button's picture shows: an icon of the theme (its path below the
// theme's scalable folder, without ".svg"), optionally with a smaller badge
// icon or a channel digit at the bottom right.
struct ButtonPicture {
    unsigned id;
    const char* icon;
    const char* badge;
    char digit;
};
constexpr ButtonPicture kButtonPictures[] = {
    // Toolbar.
    {1065, "actions/document-open-symbolic", nullptr, 0},                   // Open File
    {1066, "devices/drive-harddisk-symbolic", "actions/edit-find-symbolic", 0}, // Search HDD
    {1067, "devices/media-flash-symbolic", "actions/edit-find-symbolic", 0},    // Search SD
    {1068, "actions/process-stop-symbolic", nullptr, 0},                    // Close/Stop Search
    {1069, "actions/edit-find-symbolic", "actions/media-playback-start-symbolic", 0},  // Find and Play
    {1070, "devices/video-display-symbolic", "actions/media-record-symbolic", 0},      // Screen Record
    {1071, "devices/video-display-symbolic", "actions/media-playback-stop-symbolic", 0},  // stop screen record
    {1072, "devices/audio-input-microphone-symbolic", nullptr, 0},          // open talkback
    {1073, "status/microphone-disabled-symbolic", nullptr, 0},              // close talkback
    // Play bar.
    {1074, "actions/media-playback-start-symbolic", nullptr, 0},            // play
    {1075, "actions/media-playback-pause-symbolic", nullptr, 0},            // pause
    {1076, "actions/media-skip-backward-symbolic", nullptr, 0},             // step backward
    {1077, "actions/media-skip-forward-symbolic", nullptr, 0},              // step forward
    {1078, "actions/media-seek-backward-symbolic", nullptr, 0},             // fast backward
    {1079, "actions/media-seek-forward-symbolic", nullptr, 0},              // fast forward
    {1080, "actions/media-playback-stop-symbolic", nullptr, 0},             // stop
    {1081, "actions/document-save-as-symbolic", nullptr, 0},                // extract (export a range)
    {1082, "devices/camera-photo-symbolic", nullptr, 0},                    // capture picture
    {1083, "actions/view-grid-symbolic", nullptr, 0},                       // split-screen
    {1084, "status/audio-volume-muted-symbolic", nullptr, 0},               // close audio
    {1085, "status/audio-volume-high-symbolic", nullptr, 0},                // open audio
    {1122, "devices/audio-speakers-symbolic", nullptr, '2'},                // switch to audio ch2
    {1123, "devices/audio-speakers-symbolic", nullptr, '1'},                // switch to audio ch1
};

QString g_iconTheme;

const ButtonPicture* FindButtonPicture(unsigned id) {
    for (const ButtonPicture& b : kButtonPictures)
        if (b.id == id) return &b;
    return nullptr;
}

// One theme icon in one colour, `size` pixels square; null when the file is
// missing or not a picture.
QImage ThemeIcon(const char* name, int size, const QColor& colour) {
    const QString path = g_iconTheme + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".svg");
    QSvgRenderer svg(path);
    if (!svg.isValid()) {
        std::fprintf(stderr, "qp_resgen: cannot read the icon %s (Debian package adwaita-icon-theme)\n",
                     qPrintable(path));
        return {};
    }
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    svg.render(&p, QRectF(0, 0, size, size));
    // Symbolic icons are one colour plus transparency: keep the shape, take
    // our colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), colour);
    return img;
}

// The button's picture on its face: the icon centred, a badge or digit at the
// bottom right on a disc of the face colour. False when an icon is missing.
bool DrawButtonPicture(QPainter& p, const QRect& face, unsigned id, const QColor& ink, const QColor& faceColour) {
    const ButtonPicture* b = FindButtonPicture(id);
    if (!b) {
        std::fprintf(stderr, "qp_resgen: no picture is named for button bitmap %u\n", id);
        return false;
    }
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const int size = face.width() * 5 / 8;
    const QImage icon = ThemeIcon(b->icon, size, ink);
    if (icon.isNull()) {
        p.restore();
        return false;
    }
    const bool marked = b->badge || b->digit;
    QPoint at = face.center() - QPoint(size / 2, size / 2) + QPoint(1, 1);
    if (marked) at -= QPoint(size / 8, size / 8);
    p.drawImage(at, icon);
    if (marked) {
        const int bs = face.width() * 3 / 8;
        const QRect badge(face.right() - bs - face.width() / 16, face.bottom() - bs - face.width() / 16, bs, bs);
        p.setPen(Qt::NoPen);
        p.setBrush(faceColour);
        p.drawEllipse(badge.adjusted(-2, -2, 2, 2));
        if (b->badge) {
            const QImage small = ThemeIcon(b->badge, bs, ink);
            if (small.isNull()) {
                p.restore();
                return false;
            }
            p.drawImage(badge.topLeft(), small);
        } else {
            QFont f(QStringLiteral("DejaVu Sans"));
            f.setPixelSize(bs);
            f.setBold(true);
            p.setFont(f);
            p.setPen(ink);
            p.drawText(badge, Qt::AlignCenter, QString(QLatin1Char(b->digit)));
        }
    }
    p.restore();
    return true;
}

// Moves every pixel within 8 of the key (the key itself included) away from
// it, so that a picture never punches a hole into its button's shape.
void AwayFromKey(QImage& img, const QColor& k) {
    for (int y = 0; y < img.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            if (std::abs(qRed(row[x]) - k.red()) <= 8 && std::abs(qGreen(row[x]) - k.green()) <= 8 &&
                std::abs(qBlue(row[x]) - k.blue()) <= 8)
                row[x] = qRgb(std::min(255, k.red() + 24), std::min(255, k.green() + 24), std::min(255, k.blue() + 24));
        }
    }
}

// Four frames: normal, under the cursor, pressed, disabled. Each face is a
// rounded rectangle drawn without antialiasing on the key; its picture is
// drawn smooth on a layer of the face colour and clipped to the face.
bool Strip(QPainter& p, const ImageSpec& s) {
    p.fillRect(0, 0, s.width, s.height, C(s.key));
    const int fw = s.width / 4;
    const QColor forms[4] = {C(s.colour), Lighter(s.colour, 60), Lighter(s.colour, 30), QColor(110, 110, 110)};
    for (int f = 0; f < 4; ++f) {
        QRect r(f * fw, 0, fw, s.height);
        QRect face = r.adjusted(2, 2, -2, -2);
        if (f == 2) face.translate(1, 1);
        p.setPen(Qt::NoPen);
        p.setBrush(forms[f]);
        p.drawRoundedRect(face, 6, 6);
        QImage layer(face.size(), QImage::Format_RGB32);
        layer.fill(forms[f]);
        QPainter lp(&layer);
        const bool drawn = DrawButtonPicture(lp, layer.rect(), s.id,
                                             f == 3 ? QColor(170, 170, 170) : QColor(250, 250, 250), forms[f]);
        lp.end();
        if (!drawn) return false;
        AwayFromKey(layer, C(s.key));
        QPainterPath shape;
        shape.addRoundedRect(QRectF(face), 6, 6);
        p.save();
        p.setClipPath(shape);
        p.drawImage(face.topLeft(), layer);
        p.restore();
    }
    return true;
}

// The window icon: a video camera on its colour.
bool WindowIcon(QPainter& p, const ImageSpec& s) {
    p.fillRect(0, 0, s.width, s.height, QColor(40, 40, 40));
    p.setPen(Qt::NoPen);
    p.setBrush(C(s.colour));
    p.drawRoundedRect(QRect(1, 1, s.width - 2, s.height - 2), 5, 5);
    const int size = s.width * 3 / 4;
    const QImage icon = ThemeIcon("devices/camera-video-symbolic", size, QColor(255, 255, 255));
    if (icon.isNull()) return false;
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QPoint((s.width - size) / 2, (s.height - size) / 2), icon);
    return true;
}

void Alarm(QPainter& p, const ImageSpec& s) {
    p.fillRect(0, 0, s.width, s.height, C(s.key));
    QPolygon tri;
    tri << QPoint(s.width / 2, 6) << QPoint(s.width - 6, s.height - 6) << QPoint(6, s.height - 6);
    p.setPen(Qt::NoPen);
    p.setBrush(C(s.colour));
    p.drawPolygon(tri);
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(s.height / 2);
    f.setBold(true);
    f.setStyleStrategy(QFont::NoAntialias);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, s.height / 3, s.width, s.height * 2 / 3 - 8), Qt::AlignCenter, QString::number(s.param));
}

void Gauge(QPainter& p, const ImageSpec& s) {
    p.fillRect(0, 0, s.width, s.height, C(s.key));
    const int bars = 16, gap = 3;
    const int bw = (s.width - 8 - gap * (bars - 1)) / bars;
    for (int i = 0; i < bars; ++i) {
        const int h = 12 + (s.height - 20) * i / (bars - 1);
        QRect r(4 + i * (bw + gap), s.height - 4 - h, bw, h);
        p.fillRect(r, i < s.param ? C(s.colour) : QColor(60, 60, 60));
    }
}

void ScrollPart(QPainter& p, const ImageSpec& s) {
    p.fillRect(0, 0, s.width, s.height, C(s.colour));
    p.setPen(QColor(110, 110, 110));
    p.drawRect(0, 0, s.width - 1, s.height - 1);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 220, 220));
    const int cx = s.width / 2, cy = s.height / 2;
    QPolygon t;
    switch (s.param) {
        case qpwin::kPartUp: t << QPoint(cx, cy - 3) << QPoint(cx + 4, cy + 2) << QPoint(cx - 4, cy + 2); break;
        case qpwin::kPartDown: t << QPoint(cx, cy + 3) << QPoint(cx + 4, cy - 2) << QPoint(cx - 4, cy - 2); break;
        case qpwin::kPartLeft: t << QPoint(cx - 3, cy) << QPoint(cx + 2, cy - 4) << QPoint(cx + 2, cy + 4); break;
        case qpwin::kPartRight: t << QPoint(cx + 3, cy) << QPoint(cx - 2, cy - 4) << QPoint(cx - 2, cy + 4); break;
        default: break;
    }
    if (!t.isEmpty()) p.drawPolygon(t);
}

// Null when a picture could not be drawn.
QImage Draw(const ImageSpec& s) {
    QImage img(s.width, s.height, QImage::Format_RGB32);
    img.fill(C(s.keyed ? s.key : s.colour));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::TextAntialiasing, false);
    switch (s.role) {
        case ImageRole::Glyph: Glyph(p, s); break;
        case ImageRole::Border: case ImageRole::Background: case ImageRole::Line:
            p.fillRect(0, 0, s.width, s.height, C(s.colour));
            if (s.role == ImageRole::Background) {
                p.setPen(Lighter(s.colour, 20));
                p.drawLine(0, 0, s.width - 1, 0);
            }
            break;
        case ImageRole::Strip4:
            if (!Strip(p, s)) return {};
            break;
        case ImageRole::Dot:
            p.setPen(Qt::NoPen);
            p.setBrush(C(s.colour));
            p.drawEllipse(QRect(1, 1, s.width - 2, s.height - 2));
            break;
        case ImageRole::ScrollPart: ScrollPart(p, s); break;
        case ImageRole::Gauge: Gauge(p, s); break;
        case ImageRole::Alarm: Alarm(p, s); break;
        case ImageRole::Icon:
            if (!WindowIcon(p, s)) return {};
            break;
    }
    p.end();
    if (s.keyed) {
        // Only the key itself may be near the key: move near misses away.
        const QColor k = C(s.key);
        for (int y = 0; y < img.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                const int dr = std::abs(qRed(row[x]) - k.red()), dg = std::abs(qGreen(row[x]) - k.green()),
                          db = std::abs(qBlue(row[x]) - k.blue());
                if ((dr | dg | db) != 0 && dr <= 8 && dg <= 8 && db <= 8)
                    row[x] = qRgb(std::min(255, k.red() + 24), std::min(255, k.green() + 24), std::min(255, k.blue() + 24));
            }
        }
    }
    return img;
}

}  // namespace

// The car list's event icon (utilities/dep/status_alarm.png): the list
// draws it scaled to (width - 494) x (height - 494) pixels with black
// transparent, so 510 x 510 gives 16 x 16. A red warning triangle with a
// white mark, strokes wide enough to survive the scaling; nothing is
// antialiased against the black, so black stays exact.
bool DrawStatusAlarm(const QString& folder) {
    constexpr int kSide = 510;
    QImage img(kSide, kSide, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 20, 20));
    QPolygon tri;
    tri << QPoint(kSide / 2, 16) << QPoint(kSide - 16, kSide - 32) << QPoint(16, kSide - 32);
    p.drawPolygon(tri);
    p.setBrush(Qt::white);
    p.drawRect(kSide / 2 - 36, 150, 72, 190);
    p.drawRect(kSide / 2 - 36, 370, 72, 72);
    p.end();
    return QDir().mkpath(folder) && img.save(folder + QStringLiteral("/status_alarm.png"));
}

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: qp_resgen <resource folder> <icon theme's scalable folder> "
                             "[<folder of the event icon>]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    g_iconTheme = QString::fromLocal8Bit(argv[2]);
    if (!QDir().mkpath(root + QStringLiteral("/bitmaps")) || !QDir().mkpath(root + QStringLiteral("/icons"))) {
        std::fprintf(stderr, "qp_resgen: cannot create %s\n", argv[1]);
        return 1;
    }
    for (const ImageSpec& s : qpwin::ResourceImages()) {
        QImage img = Draw(s);
        if (img.isNull()) {
            std::fprintf(stderr, "qp_resgen: resource %u not drawn\n", s.id);
            return 1;
        }
        const bool icon = s.role == ImageRole::Icon;
        const QString path = root + (icon ? QStringLiteral("/icons/%1.png") : QStringLiteral("/bitmaps/%1.bmp")).arg(s.id);
        if (!img.save(path)) {
            std::fprintf(stderr, "qp_resgen: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    if (argc == 4 && !DrawStatusAlarm(QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "qp_resgen: cannot write the event icon into %s\n", argv[3]);
        return 1;
    }
    return 0;
}

// Draws the program's bitmap and icon resources (the table in
// resource_images.h) into <folder>/bitmaps/<id>.bmp and <folder>/icons/<id>.png.
// Nothing is antialiased, so key-colour pixels stay exact.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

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

// A recognisable symbol per button index, drawn in each of the four frames.
void Symbol(QPainter& p, const QRect& r, int index, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const QPoint m = r.center();
    const int u = r.width() / 5;
    switch (index % 7) {
        case 0: {  // triangle (play)
            QPolygon t;
            t << QPoint(m.x() - u, m.y() - u - u / 2) << QPoint(m.x() + u + u / 2, m.y()) << QPoint(m.x() - u, m.y() + u + u / 2);
            p.drawPolygon(t);
            break;
        }
        case 1: p.drawRect(m.x() - u, m.y() - u - u / 2, u * 2 / 3, 3 * u); p.drawRect(m.x() + u / 3, m.y() - u - u / 2, u * 2 / 3, 3 * u); break;
        case 2: p.drawRect(m.x() - u - u / 2, m.y() - u - u / 2, 3 * u, 3 * u); break;
        case 3: p.drawEllipse(m, u + u / 2, u + u / 2); break;
        case 4: { QPolygon t; t << QPoint(m.x(), m.y() - 2 * u) << QPoint(m.x() + 2 * u, m.y() + u) << QPoint(m.x() - 2 * u, m.y() + u); p.drawPolygon(t); break; }
        case 5: p.drawRect(m.x() - 2 * u, m.y() - u / 2, 4 * u, u); p.drawRect(m.x() - u / 2, m.y() - 2 * u, u, 4 * u); break;
        default: p.drawRect(m.x() - 2 * u, m.y() - u, 4 * u, 2 * u); break;
    }
}

void Strip(QPainter& p, const ImageSpec& s) {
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
        Symbol(p, face, s.param, f == 3 ? QColor(170, 170, 170) : QColor(240, 240, 240));
    }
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
        case ImageRole::Strip4: Strip(p, s); break;
        case ImageRole::Dot:
            p.setPen(Qt::NoPen);
            p.setBrush(C(s.colour));
            p.drawEllipse(QRect(1, 1, s.width - 2, s.height - 2));
            break;
        case ImageRole::ScrollPart: ScrollPart(p, s); break;
        case ImageRole::Gauge: Gauge(p, s); break;
        case ImageRole::Alarm: Alarm(p, s); break;
        case ImageRole::Icon:
            p.fillRect(0, 0, s.width, s.height, QColor(40, 40, 40));
            Symbol(p, QRect(0, 0, s.width, s.height), 0, C(s.colour));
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

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qp_resgen <resource folder>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(root + QStringLiteral("/bitmaps")) || !QDir().mkpath(root + QStringLiteral("/icons"))) {
        std::fprintf(stderr, "qp_resgen: cannot create %s\n", argv[1]);
        return 1;
    }
    for (const ImageSpec& s : qpwin::ResourceImages()) {
        QImage img = Draw(s);
        const bool icon = s.role == ImageRole::Icon;
        const QString path = root + (icon ? QStringLiteral("/icons/%1.png") : QStringLiteral("/bitmaps/%1.bmp")).arg(s.id);
        if (!img.save(path)) {
            std::fprintf(stderr, "qp_resgen: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
